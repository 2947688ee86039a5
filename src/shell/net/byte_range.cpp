// Byte ranges as a Range request names them, and fewer of them where a
// request may carry only so many.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "shell/net/net.h"

namespace shell::net {

void merge_closest(std::vector<ByteRange>& ranges, std::size_t limit) {
  // Quadratic in the number of ranges, which the index's record count
  // bounds; a plan is made once per start.
  limit = std::max<std::size_t>(limit, 1);
  while (ranges.size() > limit) {
    std::size_t best = 0;
    const auto gap = [&](std::size_t k) { return ranges[k + 1].offset - ranges[k].end(); };
    for (std::size_t i = 1; i + 1 < ranges.size(); ++i) {
      if (gap(i) < gap(best)) best = i;
    }
    ranges[best].length = ranges[best + 1].end() - ranges[best].offset;
    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
}

std::string range_text(const std::vector<ByteRange>& ranges) {
  std::string text;
  for (const ByteRange& r : ranges) {
    if (!text.empty()) text += ',';
    text += range_text(r);
  }
  return text;
}

std::string range_text(const ByteRange& range) {
  return std::to_string(range.offset) + "-" + std::to_string(range.end() - 1);
}

}  // namespace shell::net
