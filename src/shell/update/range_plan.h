// Which records of a new archive can be copied from the archive kept on disk,
// and which byte ranges must be fetched, merged into few requests.
// Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/update/archive_index.h"

namespace shell::update {

// Ranges closer than this are fetched as one: a request costs a round trip,
// which on most links is worth more than a few kilobytes.
inline constexpr std::uint64_t MERGE_GAP = 16 * 1024;
// Upper bound on the range requests of one partial download.
inline constexpr std::size_t MAX_RANGE_REQUESTS = 32;

struct RangePlan {
  // (record of the new archive, offset of the same bytes in the kept archive)
  std::vector<std::pair<ByteRange, std::uint64_t>> reuse;
  // Ranges of the new archive to fetch, in offset order, disjoint; they cover
  // every record not reused and the central directory, and may also cover
  // reused records lying in a merged gap.
  std::vector<ByteRange> fetch;
  std::uint64_t fetch_bytes = 0;
};

// Plans the rebuild of the archive described by `index`. `kept` maps the
// SHA-256 of each record of the kept archive, as hashed from the bytes on
// disk, to where that record lies there; a record is reused when its digest
// and length both match. At most `max_requests` ranges are planned: beyond
// that the closest ranges are merged.
RangePlan plan_ranges(const ArchiveIndex& index, const std::map<std::string, ByteRange>& kept,
                      std::size_t max_requests = MAX_RANGE_REQUESTS,
                      std::uint64_t merge_gap = MERGE_GAP);

// "<first>-<last>", the form of a Range request's byte range, for `range`
// (non-empty).
std::string range_text(const ByteRange& range);

}  // namespace shell::update
