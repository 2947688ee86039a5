// An access log as the adoption report reads it. The first byte sets the size
// of the chunks the rest is handed over in; cutting into lines must not
// depend on it, every line handed on must be whole and within the limit, and
// a line read as a version query must carry a well-formed UTC day.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "access_log.h"

namespace {

void check_line(std::string_view line) {
  if (line.size() > release::MAX_LOG_LINE || line.find('\n') != std::string_view::npos)
    std::abort();
  const release::ParsedLine parsed = release::parse_log_line(line);
  if (parsed.kind != release::LineKind::query) return;
  const std::string& day = parsed.query.day;
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') std::abort();
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') std::abort();
  }
  if (parsed.query.current) {
    for (const long part : *parsed.query.current) {
      if (part < 0) std::abort();
    }
  }
}

// The lines of `text` handed over `chunk` bytes at a time; a line too long
// to read is recorded as "\n", which no real line can be.
std::vector<std::string> split(std::string_view text, std::size_t chunk) {
  std::vector<std::string> lines;
  release::LineSplitter splitter(
      [&](std::string_view line) {
        check_line(line);
        lines.emplace_back(line);
      },
      [&] { lines.emplace_back("\n"); });
  for (std::size_t at = 0; at < text.size(); at += chunk) splitter.feed(text.substr(at, chunk));
  splitter.finish();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const std::size_t chunk = 1 + data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (split(text, chunk) != split(text, text.size() + 1)) std::abort();
  return 0;
}
