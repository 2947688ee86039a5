// The plan of a partial download: reuse what matches, fetch the rest in as
// few ranges as the limits allow.
#include "shell/update/range_plan.h"

#include <algorithm>

namespace shell::update {

RangePlan plan_ranges(const ArchiveIndex& index, const std::map<std::string, ByteRange>& kept,
                      std::size_t max_ranges, std::uint64_t merge_gap) {
  RangePlan plan;
  std::vector<ByteRange> needed;
  for (const IndexRecord& r : index.records) {
    const auto it = kept.find(r.sha256);
    if (it != kept.end() && it->second.length == r.range.length) {
      plan.reuse.emplace_back(r.range, it->second.offset);
    } else {
      needed.push_back(r.range);
    }
  }
  needed.push_back(index.central_directory);

  // Adjacent and nearby ranges become one.
  for (const ByteRange& r : needed) {
    if (!plan.fetch.empty() && r.offset - plan.fetch.back().end() <= merge_gap) {
      plan.fetch.back().length = r.end() - plan.fetch.back().offset;
    } else {
      plan.fetch.push_back(r);
    }
  }
  merge_closest(plan.fetch, max_ranges);
  for (const ByteRange& r : plan.fetch) plan.fetch_bytes += r.length;
  return plan;
}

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

}  // namespace shell::update
