// Excerpts of outside JSON for messages.
#include "shell/text/outside_json.h"

#include <vector>

namespace shell::text {
namespace {

using nlohmann::json;

constexpr std::string_view ELLIPSIS = "…";

// The length of the UTF-8 sequence at the start of `text`, 0 when it is
// not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence,
// and marked as cut.
void cut(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += ELLIPSIS;
}

// A scalar, or a string key, as dump() writes it. Shallow, so dump() does
// not recurse here; a long string is cut before it is escaped.
void append_string(std::string& out, const std::string& text, std::size_t limit) {
  const json shown = text.size() > limit ? json(text.substr(0, limit + 4)) : json(text);
  out += shown.dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_scalar(std::string& out, const json& value, std::size_t limit) {
  if (value.is_string()) {
    append_string(out, value.get_ref<const std::string&>(), limit);
  } else {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

std::string text_excerpt(std::string_view text, std::size_t limit) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  while (!text.empty()) {
    const std::size_t length = utf8_sequence(text);
    const auto byte = static_cast<unsigned char>(text.front());
    const bool escaped = length == 0 || byte < 0x20 || byte == 0x7F;
    // Whole characters and whole escapes only, so the excerpt stays UTF-8.
    if (out.size() + (escaped ? 4 : length) > limit) {
      out += ELLIPSIS;
      break;
    }
    if (escaped) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string json_excerpt(const json& value, std::size_t limit) {
  struct Open {
    const json* container;
    json::const_iterator next;
  };
  std::vector<Open> open;
  std::string out;
  // Writes `v`, or for a container its opening bracket, to be continued
  // from the loop below.
  const auto start = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      open.push_back({&v, v.cbegin()});
    } else {
      append_scalar(out, v, limit);
    }
  };
  start(value);
  while (!open.empty() && out.size() <= limit) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    const json& child = *top.next;
    if (top.container->is_object()) {
      append_string(out, top.next.key(), limit);
      out += ':';
    }
    ++top.next;
    start(child);  // may grow `open`: `top` is not used after this
  }
  cut(out, limit);
  return out;
}

std::string parse_error_text(const std::exception& error) {
  const std::string_view what = error.what();
  constexpr std::string_view QUOTE = "last read: '";
  // The part of nlohmann's message before the quote is its own fixed text.
  if (const auto at = what.find(QUOTE); at != std::string_view::npos) {
    std::string_view quoted = what.substr(at + QUOTE.size());
    if (quoted.ends_with('\'')) quoted.remove_suffix(1);
    return std::string(what.substr(0, at + QUOTE.size())) + text_excerpt(quoted) + "'";
  }
  return text_excerpt(what, 4 * EXCERPT_LIMIT);
}

}  // namespace shell::text
