#include "net_test_support.h"

#include <algorithm>
#include <string>

namespace nettest {

std::vector<std::pair<std::uint64_t, std::uint64_t>> range_list(const std::string& text) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string one = text.substr(at, comma - at);
    const std::size_t dash = one.find('-');
    out.emplace_back(std::stoull(one.substr(0, dash)), std::stoull(one.substr(dash + 1)));
    at = comma + 1;
  }
  return out;
}

std::string cut(const std::string& file, std::pair<std::uint64_t, std::uint64_t> range) {
  return file.substr(range.first, range.second - range.first + 1);
}

std::string byterange_part(const std::string& boundary,
                           std::pair<std::uint64_t, std::uint64_t> range, std::uint64_t complete,
                           const std::string& bytes) {
  return "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
         std::to_string(range.first) + "-" + std::to_string(range.second) + "/" +
         std::to_string(complete) + "\r\n\r\n" + bytes;
}

Multipart byteranges(const std::string& file, const std::string& text,
                     const std::string& boundary) {
  Multipart out{"multipart/byteranges; boundary=" + boundary, ""};
  for (const auto& range : range_list(text)) {
    out.body += byterange_part(boundary, range, file.size(), cut(file, range));
  }
  out.body += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace nettest
