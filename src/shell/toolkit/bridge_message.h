// The bridge's wire format: the two scripts that give a page
// window.korvalin.api, what they post, how the shell reads it and how it
// answers.
// Internal to the toolkit; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell::toolkit {

// A message larger than this is refused unread: a page must not be able to
// make the shell parse (and hold) an arbitrarily large document.
inline constexpr std::size_t MAX_BRIDGE_MESSAGE = 1 << 20;

// The error a refused call rejects with, whether the bridge script or the
// shell refused it: the page learns no more than that.
inline constexpr std::string_view CALL_REFUSED = "korvalin: call refused";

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

// A fresh secret for one document: 32 hex digits from OpenSSL's generator.
// Throws std::runtime_error when it has no random bytes.
std::string new_bridge_secret();

// The bridge script for one document, carrying `secret`: the half that talks
// to the shell. It must run in a script world of its own, the only one with
// the bridge channel, which neither the page's scripts nor any frame's reach.
// `post_function` is the engine's JavaScript expression, valid in that world,
// for a function that posts a string on the bridge channel and returns a
// promise of the answer's text. Pure.
std::string bridge_script(const std::string& post_function, const std::string& secret);

// The page's half, the same for every document: it runs in the page's own
// world, defines window.korvalin.api and hands each call to the bridge
// script through the shared document. It carries no secret. Pure.
std::string page_script();

// The body of an async function, run in the bridge's world of the top
// document, that settles true once the document has fired its load event
// (by then its classic, deferred and module scripts have all run), or false
// when the document goes away first. Pure.
std::string load_event_wait();

// One event for the page's half: `{"name":<name>,"payload":<payload>}` as
// JSON text, written anew from the parsed payload so that only well-formed
// JSON ever reaches a page. Throws std::invalid_argument for an empty name, a
// payload that is no JSON text or nests deeper than the JSON depth limit,
// and text that is not UTF-8. Pure.
std::string page_event(const std::string& name, const std::string& payload_json);

// The body of an async function, run in the bridge's world of the top
// document with one string argument `event` (page_event()'s text), that
// hands the event to the page's half, which calls its handlers. Pure.
std::string event_delivery();

// The answer's text for the page: `{"ok":true,"value":<json_or_message>}`
// (an empty value is null), or `{"ok":false,"error":"<message>"}`. Pure.
std::string bridge_answer(bool ok, const std::string& json_or_message);

}  // namespace shell::toolkit
