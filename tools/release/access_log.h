// The update server's access logs read back into an adoption count: per UTC
// day and per version the shells said they run, how many version queries
// the server answered. Lines in nginx's "combined" format (the reference
// server's) or the common log format it extends. No client identity is
// read or kept: the address, the user and the user agent are skipped.
// Pure functions and plain values, no I/O; single-threaded use.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/versions/versions.h"

namespace release {

// Lines longer than this (the newline excluded) are skipped unread: a
// version query's line is a few hundred bytes.
inline constexpr std::size_t MAX_LOG_LINE = 16 * 1024;

// One answered version query: the UTC day of the request ("YYYY-MM-DD") and
// the version in its `current` argument, or nothing when the argument is
// missing or not a valid version once percent-decoded.
struct VersionQuery {
  std::string day;
  std::optional<shell::versions::Triple> current;
};

// What a log line is.
enum class LineKind {
  query,      // an answered version query (the result holds it)
  other,      // a well-formed line of any other request, or an unanswered query
  malformed,  // not a log line this reader understands
};

struct ParsedLine {
  LineKind kind = LineKind::malformed;
  VersionQuery query;  // set for LineKind::query
};

// Reads one line (without its newline). A version query is
// "GET /api/app/latest?..." or "GET /api/app/latest-<os>?..." answered with
// 200 or 304; its time stamp "[18/Dec/2026:06:21:47 +0100]" is converted to
// UTC before the day is taken.
ParsedLine parse_log_line(std::string_view line);

// The counts of many lines.
class AdoptionTally {
 public:
  // Counts one line (without its newline); empty lines are ignored.
  void add_line(std::string_view line);
  // Counts a line that was too long to be read.
  void add_skipped() { ++_skipped; }

  // Queries per (day, version); the version nothing stands for "other".
  // Ordered by day, then by version numerically, "other" last.
  using Key = std::pair<std::string, std::optional<shell::versions::Triple>>;
  struct KeyOrder {
    bool operator()(const Key& a, const Key& b) const;
  };
  const std::map<Key, std::size_t, KeyOrder>& counts() const { return _counts; }
  // Lines that were malformed or too long.
  std::size_t skipped() const { return _skipped; }

 private:
  std::map<Key, std::size_t, KeyOrder> _counts;
  std::size_t _skipped = 0;
};

// Cuts a stream of bytes, handed over in chunks of any size, into lines,
// each at most MAX_LOG_LINE bytes; a longer line is dropped as a whole and
// reported to `on_too_long`, so memory stays bounded whatever the input.
// A carriage return before the newline is removed.
class LineSplitter {
 public:
  LineSplitter(std::function<void(std::string_view)> on_line, std::function<void()> on_too_long)
      : _on_line(std::move(on_line)), _on_too_long(std::move(on_too_long)) {}
  void feed(std::string_view bytes);
  // The last line, when the stream does not end with a newline.
  void finish();

 private:
  void take(std::string_view line);
  std::function<void(std::string_view)> _on_line;
  std::function<void()> _on_too_long;
  std::string _pending;
  bool _dropping = false;
};

}  // namespace release
