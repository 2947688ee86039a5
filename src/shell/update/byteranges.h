// Reading a server's answer to a request for byte ranges: the Content-Range
// of a single range, and the multipart/byteranges body that answers several
// ranges asked for at once. The answer is outside input: anything but
// exactly the ranges asked for, of the resource asked for, is refused.
// Any thread; no state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "shell/update/archive_index.h"

namespace shell::update {

// A Content-Range value: the range sent and the complete length of the
// resource it was cut from.
struct ContentRange {
  ByteRange range;
  std::uint64_t complete = 0;
  bool operator==(const ContentRange&) const = default;
};

// Reads "bytes <first>-<last>/<complete>" (the unit in any case, no
// whitespace inside the numbers, first <= last < complete). Throws
// std::runtime_error on anything else, "*" for the complete length included.
ContentRange parse_content_range(std::string_view value);

// Whether `content_type` names multipart/byteranges (any case, with or
// without parameters).
bool is_byteranges(std::string_view content_type);

// Splits `body`, sent with `content_type`, as the answer to a request for
// `asked` (non-empty ranges in offset order, disjoint) of a resource of
// `size` bytes: the bytes of each range, in the order asked, viewing into
// `body`. Throws std::runtime_error unless the content type is
// multipart/byteranges with a boundary, and the body is exactly one part per
// range asked for, in that order, each with one Content-Range naming that
// range and `size`, and holding exactly that many bytes, between the
// boundary's delimiters. Only CRLF may precede the first delimiter or follow
// the last.
std::vector<std::string_view> split_byteranges(std::string_view content_type, std::string_view body,
                                               const std::vector<ByteRange>& asked,
                                               std::uint64_t size);

}  // namespace shell::update
