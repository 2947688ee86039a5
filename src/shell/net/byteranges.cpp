// Range answers read strictly: the shell knows exactly which ranges it asked
// for, so every part is checked against them instead of searched for.
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell/net/net.h"

namespace shell::net {
namespace {

// Longest boundary a multipart body may have.
constexpr std::size_t MAX_BOUNDARY = 70;

// Throws std::runtime_error, the type fetch_ranges catches after a multi-range request to fall
// back to one request per range.
[[noreturn]] void refuse(const std::string& why) {
  throw std::runtime_error("多段範圍的回覆無效：" + why);
}

// ASCII only, so the result does not depend on the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Removes `prefix` from the front of `text`; false when it is not there.
bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// An unsigned decimal number, digits only, that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // The loop above has already turned away signs and spaces. A value past 18446744073709551615
  // sets `error`, so overflow gives nullopt instead of a wrapped number.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The boundary parameter of a multipart/byteranges content type.
std::string_view boundary_of(std::string_view content_type) {
  if (!is_byteranges(content_type)) refuse("不是 multipart/byteranges");
  std::optional<std::string_view> boundary;
  std::string_view rest = content_type;
  // Each pass drops everything through the next semicolon, so the media type goes first:
  // "multipart/byteranges; boundary=abc" leaves "boundary=abc" as the parameter.
  for (std::size_t semicolon = rest.find(';'); semicolon != std::string_view::npos;
       semicolon = rest.find(';')) {
    rest.remove_prefix(semicolon + 1);
    const std::string_view parameter = trim(rest.substr(0, rest.find(';')));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equal_nocase(trim(parameter.substr(0, equals)), "boundary")) continue;
    if (boundary) refuse("分隔字串重複");
    std::string_view value = trim(parameter.substr(equals + 1));
    // A lone quote is both front and back; without the size test, size() - 2 would wrap around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      // A quoted boundary with an escape, or a semicolon cut by the split
      // above, is more than a server needs; it is refused, not decoded.
      if (value.find_first_of("\\\"") != std::string_view::npos) refuse("分隔字串格式錯誤");
    }
    // Measured after the quotes are off, so boundary="" is refused too; an empty one would reduce
    // the delimiter to a bare "--".
    if (value.empty() || value.size() > MAX_BOUNDARY) refuse("分隔字串長度不符");
    boundary = value;
  }
  if (!boundary) refuse("沒有分隔字串");
  return *boundary;
}

// Reads one part's header lines up to and including the empty line that
// ends them; returns its Content-Range.
ContentRange part_headers(std::string_view& rest) {
  std::optional<ContentRange> range;
  while (true) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) refuse("段落標頭沒有結束");
    const std::string_view line = rest.substr(0, end);
    // Dropped before the test for an empty line, so that on return `rest` starts at the part's
    // first data byte.
    rest.remove_prefix(end + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) refuse("段落標頭格式錯誤");
    // Other headers are skipped unread, but each must still have a colon. The name is not trimmed:
    // "Content-Range :" does not match.
    if (!equal_nocase(line.substr(0, colon), "content-range")) continue;
    if (range) refuse("段落有兩個 Content-Range");
    try {
      range = parse_content_range(trim(line.substr(colon + 1)));
    } catch (const std::runtime_error&) {
      refuse("段落的 Content-Range 格式錯誤");
    }
  }
  if (!range) refuse("段落沒有 Content-Range");
  return *range;
}

}  // namespace

ContentRange parse_content_range(std::string_view value) {
  // Declared to return a ContentRange only so that `return bad()` fits the function; it always
  // throws.
  auto bad = [&]() -> ContentRange { throw std::runtime_error("Content-Range 格式錯誤"); };
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos || !equal_nocase(value.substr(0, space), "bytes"))
    return bad();
  value.remove_prefix(space);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  // With the slash before the dash, the length slash - dash - 1 below would wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return bad();
  const auto first = number(value.substr(0, dash));
  const auto last = number(value.substr(dash + 1, slash - dash - 1));
  const auto complete = number(value.substr(slash + 1));
  // "bytes 100-199/1000" gives offset 100, length 100, complete 1000. Since last < complete,
  // neither last - first + 1 nor the range's end() can overflow.
  if (!first || !last || !complete || *first > *last || *last >= *complete) return bad();
  return {{*first, *last - *first + 1}, *complete};
}

bool is_byteranges(std::string_view content_type) {
  // Without a semicolon find() returns npos, and substr() then takes the whole value.
  return equal_nocase(trim(content_type.substr(0, content_type.find(';'))), "multipart/byteranges");
}

// Walks `body` once, front to back, with `rest` as the cursor. Data is taken by the length asked
// for, never by looking for the next delimiter, so data that happens to contain the boundary
// cannot split a part. The views returned are valid only as long as the storage behind `body`.
std::vector<std::string_view> split_byteranges(std::string_view content_type, std::string_view body,
                                               const std::vector<ByteRange>& asked,
                                               std::uint64_t size) {
  const std::string boundary = "--" + std::string(boundary_of(content_type));
  std::string_view rest = body;
  while (consume(rest, "\r\n")) {
  }
  std::vector<std::string_view> parts;
  parts.reserve(asked.size());
  for (const ByteRange& wanted : asked) {
    if (!consume(rest, boundary)) refuse("找不到分隔字串");
    // "--" right after the boundary marks the closing delimiter: the answer ended before this
    // range came.
    if (rest.starts_with("--")) refuse("少了範圍 " + range_text(wanted));
    if (!consume(rest, "\r\n")) refuse("分隔字串後格式錯誤");
    const ContentRange got = part_headers(rest);
    if (got.complete != size) {
      refuse("段落來自另一個檔案（全長 " + std::to_string(got.complete) + " 位元組）");
    }
    // Equality, not overlap: a server that merges or reorders ranges is refused, which keeps
    // parts[i] matched to asked[i].
    if (got.range != wanted) {
      refuse("收到範圍 " + range_text(got.range) + "，要求的是 " + range_text(wanted));
    }
    // Must come before the cut: substr() would quietly shorten the part, and remove_prefix() past
    // the end is undefined.
    if (rest.size() < wanted.length) refuse("範圍 " + range_text(wanted) + " 的內容不完整");
    parts.push_back(rest.substr(0, wanted.length));
    rest.remove_prefix(wanted.length);
    // This CRLF belongs to the following delimiter, not to the data. If the part holds more bytes
    // than its Content-Range claims, the cursor stops inside the data and the test normally fails
    // here.
    if (!consume(rest, "\r\n")) refuse("範圍 " + range_text(wanted) + " 的長度不符");
  }
  // One part too many shows up here, as its boundary is followed by CRLF instead of "--".
  if (!consume(rest, boundary) || !consume(rest, "--")) refuse("多出範圍或沒有結尾");
  while (consume(rest, "\r\n")) {
  }
  if (!rest.empty()) refuse("結尾之後還有資料");
  return parts;
}

}  // namespace shell::net
