// The plan of a partial download: reuse what matches, fetch the rest in as
// few ranges as the limits allow.
#include "shell/update/range_plan.h"

#include <algorithm>

namespace shell::update {

RangePlan plan_ranges(const ArchiveIndex& index, const std::map<std::string, ByteRange>& kept,
                      std::size_t max_requests, std::uint64_t merge_gap) {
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
  // Too many requests: close the smallest gaps first, which adds the fewest
  // bytes. Quadratic in the number of ranges, which the index's record count
  // bounds; a plan is made once per start.
  const std::size_t limit = std::max<std::size_t>(max_requests, 1);
  while (plan.fetch.size() > limit) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < plan.fetch.size(); ++i) {
      const auto gap = [&](std::size_t k) { return plan.fetch[k + 1].offset - plan.fetch[k].end(); };
      if (gap(i) < gap(best)) best = i;
    }
    plan.fetch[best].length = plan.fetch[best + 1].end() - plan.fetch[best].offset;
    plan.fetch.erase(plan.fetch.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  for (const ByteRange& r : plan.fetch) plan.fetch_bytes += r.length;
  return plan;
}

std::string range_text(const ByteRange& range) {
  return std::to_string(range.offset) + "-" + std::to_string(range.end() - 1);
}

}  // namespace shell::update
