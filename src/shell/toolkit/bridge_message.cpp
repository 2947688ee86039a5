#include "shell/toolkit/bridge_message.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "shell/text/outside_json.h"

namespace shell::toolkit {
namespace {

using nlohmann::json;

constexpr std::string_view SECRET_OPENING = R"({"secret":")";
constexpr std::string_view SECRET_CLOSING = R"(",)";
// Installed in the top frame of the window's own documents before their own
// scripts. Its first statement ends it in any other document, so a document
// that reached the top frame by any other way gets no bridge. The secret
// lives only inside a string that the script writes by concatenation: it is
// never a property of an object, so nothing the page redefines later
// (Object.prototype.toJSON, getters, prototypes) ever sees it. Frames of other
// origins never receive this script and cannot produce a valid call.
constexpr const char* BRIDGE_SCRIPT = R"js((() => {
  if (location.href !== "about:blank" && !location.href.startsWith("app://bundle/")) return;
  const post = @POST@;
  if (!post) return;
  const stringify = JSON.stringify, parse = JSON.parse, ErrorType = Error;
  const call = (name, args) => post('{"secret":"@SECRET@","name":' + stringify(name) +
      ',"args":' + stringify(args) + "}").then((text) => {
    const answer = parse(text);
    if (answer.ok) return answer.value;
    throw new ErrorType(answer.error);
  });
  const api = new Proxy(Object.create(null), {
    get: (_, name) => (typeof name === "string" && name !== "then")
        ? (...args) => call(name, args) : undefined,
  });
  // A script's a.click() on a link to elsewhere is refused by the shell's
  // navigation policy anyway, but the engine would already have opened a
  // connection to the link's host by then; stopping it here opens none.
  const own = (href) => href.startsWith("app://bundle/") || href.startsWith("about:") ||
      href.startsWith("data:") || href.startsWith("blob:") || href.startsWith("javascript:");
  window.addEventListener("click", (event) => {
    if (event.isTrusted) return;
    const link = event.target && event.target.closest && event.target.closest("a[href], area[href]");
    if (link && !own(link.href)) event.preventDefault();
  }, true);
  Object.defineProperty(window, "korvalin", {
    value: Object.freeze({ api }), writable: false, configurable: false, enumerable: false,
  });
})();)js";

void replace_marker(std::string& text, std::string_view marker, const std::string& with) {
  text.replace(text.find(marker), marker.size(), with);
}

bool starts_with_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return false;
  const std::size_t length = SECRET_OPENING.size() + secret.size() + SECRET_CLOSING.size();
  if (text.size() < length || !text.starts_with(SECRET_OPENING)) return false;
  const std::string_view given = text.substr(SECRET_OPENING.size(), secret.size());
  return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0 &&
         text.substr(SECRET_OPENING.size() + secret.size()).starts_with(SECRET_CLOSING);
}

}  // namespace

std::optional<BridgeCall> read_bridge_message(std::string_view text, std::string_view secret) {
  if (text.size() > MAX_BRIDGE_MESSAGE || !starts_with_secret(text, secret)) return std::nullopt;
  json message;
  try {
    message = shell::text::parse_outside_json<json>(text);
  } catch (const shell::text::BadJson&) {
    return std::nullopt;
  }
  if (!message.is_object() || message.size() != 3) return std::nullopt;
  const auto name = message.find("name");
  const auto args = message.find("args");
  if (name == message.end() || !name->is_string() || args == message.end() || !args->is_array()) {
    return std::nullopt;
  }
  return BridgeCall{name->get<std::string>(),
                    args->dump(-1, ' ', false, json::error_handler_t::replace)};
}

std::string new_bridge_secret() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("no random bytes for the bridge");
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string bridge_script(const std::string& post_function, const std::string& secret) {
  std::string source = BRIDGE_SCRIPT;
  replace_marker(source, "@POST@", post_function);
  replace_marker(source, "@SECRET@", secret);
  return source;
}

std::string bridge_answer(bool ok, const std::string& json_or_message) {
  if (ok) {
    return "{\"ok\":true,\"value\":" +
           (json_or_message.empty() ? std::string("null") : json_or_message) + "}";
  }
  return json{{"ok", false}, {"error", json_or_message}}.dump(-1, ' ', false,
                                                              json::error_handler_t::replace);
}

}  // namespace shell::toolkit
