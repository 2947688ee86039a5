#include "shell/toolkit/bridge_message.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "shell/bundles/outside_json.h"

namespace shell::toolkit {
namespace {

using nlohmann::json;

constexpr std::string_view SECRET_OPENING = R"({"secret":")";
constexpr std::string_view SECRET_CLOSING = R"(",)";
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
    message = shell::bundles::parse_outside_json<json>(text);
  } catch (const shell::bundles::BadJson&) {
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

}  // namespace shell::toolkit
