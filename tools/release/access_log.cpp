#include "access_log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "shell/text/url.h"

namespace release {
namespace {

constexpr std::string_view LATEST = "/api/app/latest";

// The value of `count` decimal digits at the start of `text`, or -1.
int digits(std::string_view text, std::size_t count) {
  if (text.size() < count) return -1;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "18/Dec/2026:06:21:47 +0100" (exactly this shape, as nginx's $time_local
// and the common log format write it) as the UTC day "2026-12-18".
std::optional<std::string> utc_day(std::string_view stamp) {
  static constexpr std::array<std::string_view, 12> MONTHS = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (stamp.size() != 26 || stamp[2] != '/' || stamp[6] != '/' || stamp[11] != ':' ||
      stamp[14] != ':' || stamp[17] != ':' || stamp[20] != ' ' ||
      (stamp[21] != '+' && stamp[21] != '-')) {
    return std::nullopt;
  }
  unsigned month = 0;
  while (month < MONTHS.size() && MONTHS[month] != stamp.substr(3, 3)) ++month;
  const int day = digits(stamp, 2), year = digits(stamp.substr(7), 4);
  const int hour = digits(stamp.substr(12), 2), minute = digits(stamp.substr(15), 2);
  const int second = digits(stamp.substr(18), 2);
  const int offset_hours = digits(stamp.substr(22), 2),
            offset_minutes = digits(stamp.substr(24), 2);
  if (month == MONTHS.size() || day < 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || offset_hours < 0 || offset_hours > 23 ||
      offset_minutes < 0 || offset_minutes > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day local{std::chrono::year{year}, std::chrono::month{month + 1},
                             std::chrono::day{static_cast<unsigned>(day)}};
  if (!local.ok()) return std::nullopt;
  // The stamp is local time at the offset: UTC is local time minus it.
  const minutes offset = hours{offset_hours} + minutes{offset_minutes};
  const sys_seconds at = sys_days{local} + hours{hour} + minutes{minute} + seconds{second} -
                         (stamp[21] == '+' ? offset : -offset);
  const year_month_day utc{floor<days>(at)};
  const int utc_year = static_cast<int>(utc.year());
  if (utc_year < 0 || utc_year > 9999) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", utc_year, static_cast<unsigned>(utc.month()),
                static_cast<unsigned>(utc.day()));
  return std::string(text);
}

// The version in the first `current` argument of a query string, or nothing.
std::optional<shell::versions::Triple> current_version(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view argument = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = argument.find('=');
    // Strict decoding: a malformed escape makes the whole value unreadable.
    if (shell::text::percent_decode(argument.substr(0, equals)) != "current") continue;
    if (equals == std::string_view::npos) return std::nullopt;
    const std::optional<std::string> value =
        shell::text::percent_decode(argument.substr(equals + 1));
    return value ? shell::versions::parse(*value) : std::nullopt;
  }
  return std::nullopt;
}

// Whether `path` is the version query's: latest, or latest-<os> with an OS
// name the server maps (1 to 16 lower-case letters and digits).
bool is_latest(std::string_view path) {
  if (!path.starts_with(LATEST)) return false;
  path.remove_prefix(LATEST.size());
  if (path.empty()) return true;
  if (path[0] != '-' || path.size() < 2 || path.size() > 17) return false;
  for (const char c : path.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

ParsedLine parse_log_line(std::string_view line) {
  ParsedLine parsed;
  // host ident user [stamp] "request" status bytes ...; the first three are
  // never read (nor is the rest of the line).
  const std::size_t open = line.find(" [");
  if (open == std::string_view::npos || open == 0) return parsed;
  line.remove_prefix(open + 2);
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return parsed;
  std::optional<std::string> day = utc_day(line.substr(0, close));
  line.remove_prefix(close + 1);
  if (!day || !line.starts_with(" \"")) return parsed;
  line.remove_prefix(2);
  // nginx writes a '"' inside the request as \x22; the common log format's
  // other writers escape it with a backslash, so a backslash skips one byte.
  std::size_t end = 0;
  while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  if (end >= line.size()) return parsed;
  const std::string_view request = line.substr(0, end);
  line.remove_prefix(end + 1);
  if (!line.starts_with(' ')) return parsed;
  const int status = digits(line.substr(1), 3);
  line.remove_prefix(std::min<std::size_t>(line.size(), 4));
  if (status < 100 || !line.starts_with(' ')) return parsed;
  line.remove_prefix(1);
  const std::size_t bytes_end = std::min(line.find(' '), line.size());
  const std::string_view bytes = line.substr(0, bytes_end);
  if (bytes.empty() || (bytes != "-" && bytes.find_first_not_of("0123456789") != bytes.npos)) {
    return parsed;
  }

  parsed.kind = LineKind::other;
  // "GET /api/app/latest?shell=1&os=mac&current=1.4.0 HTTP/1.1"
  const std::size_t first = request.find(' '), last = request.rfind(' ');
  if (first == std::string_view::npos || first == last) return parsed;
  const std::string_view method = request.substr(0, first);
  const std::string_view target = request.substr(first + 1, last - first - 1);
  const std::size_t question = target.find('?');
  if (method != "GET" || !is_latest(target.substr(0, question)) ||
      (status != 200 && status != 304)) {
    return parsed;
  }
  parsed.kind = LineKind::query;
  parsed.query.day = std::move(*day);
  if (question != std::string_view::npos) {
    parsed.query.current = current_version(target.substr(question + 1));
  }
  return parsed;
}

bool AdoptionTally::KeyOrder::operator()(const Key& a, const Key& b) const {
  if (a.first != b.first) return a.first < b.first;
  if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
  return a.second < b.second;
}

void AdoptionTally::add_line(std::string_view line) {
  if (line.empty()) return;
  ParsedLine parsed = parse_log_line(line);
  if (parsed.kind == LineKind::malformed) {
    ++_skipped;
  } else if (parsed.kind == LineKind::query) {
    ++_counts[{std::move(parsed.query.day), parsed.query.current}];
  }
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!_dropping) {
      // One byte over the limit is kept so that a carriage return before the
      // newline still fits.
      if (_pending.size() + piece.size() > MAX_LOG_LINE + 1) {
        _pending.clear();
        _dropping = true;
      } else {
        _pending.append(piece);
      }
    }
    if (newline == std::string_view::npos) return;
    bytes.remove_prefix(newline + 1);
    take(_pending);
  }
}

void LineSplitter::finish() {
  if (!_pending.empty() || _dropping) take(_pending);
}

void LineSplitter::take(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (_dropping || line.size() > MAX_LOG_LINE) {
    _on_too_long();
  } else {
    _on_line(line);
  }
  _pending.clear();
  _dropping = false;
}

}  // namespace release
