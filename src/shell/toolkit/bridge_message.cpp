#include "shell/toolkit/bridge_message.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/text/outside_json.h"

namespace shell::toolkit {
namespace {

using nlohmann::json;

constexpr std::string_view SECRET_OPENING = R"({"secret":")";
constexpr std::string_view SECRET_CLOSING = R"(",)";
// The bridge runs in two halves, both installed in the top frame of the
// window's own documents before their own scripts; the first statement of
// each ends it in any other document, so a document that reached the top
// frame by any other way gets no bridge.
//
// BRIDGE_SCRIPT runs in a script world of its own, the only world in which
// the engine's bridge channel exists: the page's scripts and every frame's
// never see the channel, so the engine copies no message of theirs into the
// shell. It holds the window's secret, only inside a string that it writes by
// concatenation, and the page cannot reach that world's objects at all. It
// takes calls from the page's half as CALL_EVENT events on the document whose
// detail is "<number> {"name":...,"args":...}", refuses at once one that is
// longer than the shell would read (a UTF-16 unit is at least one byte), and
// answers each, in order or not, with an ANSWER_EVENT whose detail is
// "<number> <the shell's answer>". The shell still checks everything itself.
constexpr const char* BRIDGE_SCRIPT = R"js((() => {
  if (location.href !== "about:blank" && !location.href.startsWith("app://bundle/")) return;
  const post = @POST@;
  if (!post) return;
  const answer = (id, text) =>
      document.dispatchEvent(new CustomEvent("@ANSWER@", { detail: id + " " + text }));
  const refuse = (id, error) => answer(id, JSON.stringify({ ok: false,
      error: typeof error === "string" ? error : String(error && error.message) }));
  document.addEventListener("@CALL@", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    const id = detail.slice(0, space);
    if (space < 1 || !/^[0-9]{1,15}$/.test(id)) return;
    const call = detail.slice(space + 1);
    if (detail.length > @MAX@ || !call.startsWith('{"name":')) {
      refuse(id, "@REFUSED@");
      return;
    }
    post('{"secret":"@SECRET@",' + call.slice(1)).then((text) => answer(id, text),
        (error) => refuse(id, error));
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
})();)js";

// PAGE_SCRIPT runs in the page's own world and gives it window.korvalin.api:
// each call goes to BRIDGE_SCRIPT through the document and its promise
// settles with the answer. It also gives it korvalin.on(name, handler) and
// korvalin.off(name, handler) for the program's events, which come as
// EVENT_EVENTs on the document whose detail is page_event()'s text; a
// handler that throws is reported to the console as an uncaught error would
// be, and the other handlers and later events still run. It carries no
// secret. What it uses is taken before the page's scripts run, so a page
// that later redefines a built-in does not break its own calls or events.
constexpr const char* PAGE_SCRIPT = R"js((() => {
  if (location.href !== "about:blank" && !location.href.startsWith("app://bundle/")) return;
  const apply = Reflect.apply, stringify = JSON.stringify, parse = JSON.parse;
  const indexOf = String.prototype.indexOf, slice = String.prototype.slice;
  const dispatch = EventTarget.prototype.dispatchEvent, doc = document;
  const CustomEventType = CustomEvent, PromiseType = Promise, ErrorType = Error;
  const waiting = Object.create(null);
  let last = 0;
  apply(EventTarget.prototype.addEventListener, doc, ["@ANSWER@", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = apply(indexOf, detail, [" "]);
    const id = apply(slice, detail, [0, space]);
    const settle = waiting[id];
    if (space < 1 || !settle) return;
    delete waiting[id];
    settle(apply(slice, detail, [space + 1]));
  }]);
  const call = (name, args) => {
    const text = '{"name":' + stringify(name) + ',"args":' + stringify(args) + "}";
    const id = "" + ++last;
    return new PromiseType((resolve, reject) => {
      waiting[id] = (reply) => {
        const answer = parse(reply);
        if (answer.ok) resolve(answer.value);
        else reject(new ErrorType(answer.error));
      };
      apply(dispatch, doc, [new CustomEventType("@CALL@", { detail: id + " " + text })]);
    });
  };
  const api = new Proxy(Object.create(null), {
    get: (_, name) => (typeof name === "string" && name !== "then")
        ? (...args) => call(name, args) : undefined,
  });
  const push = Array.prototype.push, find = Array.prototype.indexOf;
  const cut = Array.prototype.splice, copy = Array.prototype.slice;
  const TypeErrorType = TypeError, report = window.reportError, logged = console.error;
  const logger = console;
  const handlers = Object.create(null);
  const check = (name, handler) => {
    if (typeof name !== "string" || name === "") {
      throw new TypeErrorType("korvalin: an event name is a non-empty string");
    }
    if (typeof handler !== "function") {
      throw new TypeErrorType("korvalin: an event handler is a function");
    }
  };
  const on = (name, handler) => {
    check(name, handler);
    const list = handlers[name] || (handlers[name] = []);
    if (apply(find, list, [handler]) < 0) apply(push, list, [handler]);
  };
  const off = (name, handler) => {
    check(name, handler);
    const list = handlers[name];
    const at = list ? apply(find, list, [handler]) : -1;
    if (at >= 0) apply(cut, list, [at, 1]);
  };
  apply(EventTarget.prototype.addEventListener, doc, ["@EVENT@", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    let message;
    try {
      message = parse(detail);
    } catch (_) {
      return;
    }
    const list = message && typeof message.name === "string" && handlers[message.name];
    if (!list) return;
    // The handlers on at the event's arrival, each on its own.
    const now = apply(copy, list, []);
    for (let i = 0; i < now.length; ++i) {
      try {
        apply(now[i], undefined, [message.payload]);
      } catch (error) {
        try {
          if (typeof report === "function") apply(report, window, [error]);
          else apply(logged, logger, [error]);
        } catch (_) {}
      }
    }
  }]);
  Object.defineProperty(window, "korvalin", {
    value: Object.freeze({ api, on, off }), writable: false, configurable: false,
    enumerable: false,
  });
})();)js";

// The document's "complete" state and its load event come in one task, so a
// check that finds the state has missed nothing; one that does not waits for
// the event.
constexpr const char* LOAD_EVENT_WAIT = R"js(
  if (document.readyState === "complete") return true;
  return await new Promise((resolve) => {
    addEventListener("load", () => resolve(true), { once: true });
    addEventListener("pagehide", () => resolve(false), { once: true });
  });)js";

// EVENT_DELIVERY runs in BRIDGE_SCRIPT's world of the top document with the
// event's text as its argument: it reaches the page's half as data, never as
// script, and only in the window's own documents.
constexpr const char* EVENT_DELIVERY = R"js(
  if (location.href !== "about:blank" && !location.href.startsWith("app://bundle/")) return;
  document.dispatchEvent(new CustomEvent("@EVENT@", { detail: event }));)js";

// The events that carry calls and answers between the two halves.
constexpr std::string_view CALL_EVENT = "korvalin-call";
constexpr std::string_view ANSWER_EVENT = "korvalin-answer";
// The event that carries the program's events from one half to the other.
constexpr std::string_view EVENT_EVENT = "korvalin-event";

void replace_marker(std::string& text, std::string_view marker, std::string_view with) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), with);
    at += with.size();
  }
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
  replace_marker(source, "@MAX@", std::to_string(MAX_BRIDGE_MESSAGE));
  replace_marker(source, "@REFUSED@", CALL_REFUSED);
  replace_marker(source, "@CALL@", CALL_EVENT);
  replace_marker(source, "@ANSWER@", ANSWER_EVENT);
  return source;
}

std::string page_script() {
  std::string source = PAGE_SCRIPT;
  replace_marker(source, "@CALL@", CALL_EVENT);
  replace_marker(source, "@ANSWER@", ANSWER_EVENT);
  replace_marker(source, "@EVENT@", EVENT_EVENT);
  return source;
}

std::string load_event_wait() { return LOAD_EVENT_WAIT; }

std::string event_delivery() {
  std::string source = EVENT_DELIVERY;
  replace_marker(source, "@EVENT@", EVENT_EVENT);
  return source;
}

std::string page_event(const std::string& name, const std::string& payload_json) {
  if (name.empty()) throw std::invalid_argument("an event needs a name");
  json payload;
  try {
    payload = shell::text::parse_outside_json<json>(payload_json);
  } catch (const shell::text::BadJson& error) {
    throw std::invalid_argument(std::string("an event's payload must be JSON text: ") +
                                error.what());
  }
  try {
    return json{{"name", name}, {"payload", std::move(payload)}}.dump();
  } catch (const json::type_error&) {
    throw std::invalid_argument("an event's name and payload must be UTF-8 text");
  }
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
