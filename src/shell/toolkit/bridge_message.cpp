#include "shell/toolkit/bridge_message.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

namespace shell::toolkit {
namespace {

using nlohmann::json;

constexpr std::string_view SECRET_OPENING = R"({"secret":")";
constexpr std::string_view SECRET_CLOSING = R"(",)";
// Deeper arguments are refused: copying or writing a parsed document recurses
// once per level, and a page's call has no business nesting this deep.
constexpr int MAX_DEPTH = 1000;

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
  struct TooDeep {};
  json message;
  try {
    message = json::parse(text, [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start ||
           event == json::parse_event_t::array_start) && depth > MAX_DEPTH) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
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
