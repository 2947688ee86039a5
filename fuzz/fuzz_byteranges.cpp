// A server's answer to a request for several byte ranges: the first line is
// the Content-Type, the rest the body. split_byteranges must accept it or
// refuse it with std::runtime_error, never crash or read outside the body;
// what it accepts is exactly one view per range asked for, of that range's
// length, inside the body. The first line is also read as a Content-Range.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "shell/net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return -1;
  const std::string_view type = input.substr(0, newline);
  const std::string_view body = input.substr(newline + 1);
  try {
    const auto range = shell::net::parse_content_range(type);
    if (range.range.length == 0 || range.range.end() > range.complete ||
        range.range.end() < range.range.offset) {
      std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  // The ranges a shell might have asked for, of a resource of 1,000 bytes.
  using shell::net::ByteRange;
  const std::vector<ByteRange> asked_sets[] = {
      {{0, 10}, {100, 100}, {990, 10}}, {{5, 1}}, {{0, 1000}}};
  for (const auto& asked : asked_sets) {
    std::vector<std::string_view> parts;
    try {
      parts = shell::net::split_byteranges(type, body, asked, 1000);
    } catch (const std::runtime_error&) {
      continue;
    }
    if (parts.size() != asked.size()) std::abort();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].size() != asked[i].length || parts[i].data() < body.data() ||
          parts[i].data() + parts[i].size() > body.data() + body.size()) {
        std::abort();
      }
    }
  }
  return 0;
}
