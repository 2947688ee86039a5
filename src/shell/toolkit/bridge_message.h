// The bridge's wire format: what the page's bridge script posts, and how the
// shell reads it. Internal to the toolkit; pure, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell::toolkit {

// A message larger than this is refused unread: a page must not be able to
// make the shell parse (and hold) an arbitrarily large document.
inline constexpr std::size_t MAX_BRIDGE_MESSAGE = 1 << 20;

// One call from the page: the method's name and its arguments as the text of
// a JSON array.
struct BridgeCall {
  std::string name;
  std::string args;
};

// Reads one message, `{"secret":"<secret>","name":<text>,"args":<array>}`
// with the keys in that order and nothing before the secret, as the bridge
// script writes it. Refuses (nullopt) a message over MAX_BRIDGE_MESSAGE
// bytes or without the exact secret before parsing anything, then any
// message that is not such an object or nests deeper than the JSON depth
// limit. The secret is compared in constant time.
std::optional<BridgeCall> read_bridge_message(std::string_view text, std::string_view secret);

}  // namespace shell::toolkit
