// JSON that comes from outside the shell (a server's answer, an index, a
// settings file anyone could have written): read with a bound on nesting, and
// quoted in messages only as short, escaped excerpts.
//
// nlohmann's parser and destructor keep their own stacks, but copying,
// comparing and dump() recurse once per level: a few megabytes of "[[[[..."
// would overflow a thread's stack in any of them. Readers of such documents
// therefore take fields by reference, and the depth bound keeps any
// recursion that remains (a copy of a small field, an excerpt) shallow.
// Any thread; no state.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell::text {

// Deeper nesting than this is refused. Nothing the shell reads nests beyond
// a few levels.
inline constexpr int MAX_JSON_DEPTH = 1000;

// Bytes of outside text a message quotes at most.
inline constexpr std::size_t EXCERPT_LIMIT = 64;

// A document that is no JSON, or nests deeper than MAX_JSON_DEPTH. The
// message quotes the input only as a short escaped excerpt.
class BadJson : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// At most `limit` bytes of `text` for a message: valid UTF-8 stays as it is,
// control characters, DEL and bytes that are no UTF-8 become \xNN, and "…"
// marks a cut.
std::string text_excerpt(std::string_view text, std::size_t limit = EXCERPT_LIMIT);

// `value` as compact JSON (what dump() gives) when that fits in `limit`
// bytes, otherwise its first `limit` bytes followed by "…". Never recurses
// and never reads further into the value than the excerpt needs; invalid
// UTF-8 in strings shows as U+FFFD.
std::string json_excerpt(const nlohmann::json& value, std::size_t limit = EXCERPT_LIMIT);

// nlohmann's message for a failed parse with the input it quotes ("last
// read: '...'") cut to an excerpt.
std::string parse_error_text(const std::exception& error);

// Parses `text` as one JSON document (nlohmann::json or ordered_json).
// Throws BadJson when it is no JSON or nests deeper than MAX_JSON_DEPTH.
template <class Json>
Json parse_outside_json(std::string_view text) {
  struct TooDeep {};
  try {
    return Json::parse(text, [](int depth, typename Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start ||
           event == Json::parse_event_t::array_start) &&
          depth > MAX_JSON_DEPTH) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const TooDeep&) {
    throw BadJson("巢狀超過 " + std::to_string(MAX_JSON_DEPTH) + " 層");
  } catch (const nlohmann::json::exception& e) {
    throw BadJson(parse_error_text(e));
  }
}

}  // namespace shell::text
