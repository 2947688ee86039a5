// The plan of a partial download: reuse what matches, fetch the rest in as
// few ranges as the limits allow.
#include "shell/update/range_plan.h"

#include "shell/net/net.h"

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
  shell::net::merge_closest(plan.fetch, max_ranges);
  for (const ByteRange& r : plan.fetch) plan.fetch_bytes += r.length;
  return plan;
}

}  // namespace shell::update
