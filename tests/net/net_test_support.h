// Shared pieces of the network layer's tests, used by the update tests too:
// Range request lists and the multipart/byteranges answers a server cuts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nettest {

// (first, last) of each range of a Range request's list "a-b,c-d,...".
std::vector<std::pair<std::uint64_t, std::uint64_t>> range_list(const std::string& text);

// The bytes first..last of `file`.
std::string cut(const std::string& file, std::pair<std::uint64_t, std::uint64_t> range);

// A multipart/byteranges answer, cut as nginx cuts it.
struct Multipart {
  std::string content_type;
  std::string body;
};

// The answer to a request for the ranges `text` ("a-b,c-d,...") of `file`.
Multipart byteranges(const std::string& file, const std::string& text,
                     const std::string& boundary = "00000000000000000001");

// One part of such an answer: delimiter, headers (Content-Range naming
// `range` of a resource of `complete` bytes) and `bytes`, without the CRLF
// that ends it.
std::string byterange_part(const std::string& boundary,
                           std::pair<std::uint64_t, std::uint64_t> range, std::uint64_t complete,
                           const std::string& bytes);

}  // namespace nettest
