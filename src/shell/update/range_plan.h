// Which records of a new archive can be copied from the archive kept on disk,
// and which byte ranges must be fetched, merged where that is cheaper.
// Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/update/archive_index.h"

namespace shell::update {

// Ranges closer than this are fetched as one. All ranges go out in one
// request, so a range of its own costs no round trip, only its part's
// headers in the answer (about 100 bytes) and its text in the request; a
// gap costs its bytes.
inline constexpr std::uint64_t MERGE_GAP = 128;
// Upper bound on the ranges of one request, beyond which the closest are
// merged. It keeps the Range header near 2.5 KB for archives of up to
// MAX_SIZE (about 20 characters a range), well within what servers accept
// in one header line (nginx: 8 KB), and the reference server's max_ranges
// matches it.
inline constexpr std::size_t MAX_RANGES = 128;
// Upper bound on the requests for a server that answers one range per
// request: each request costs a round trip.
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
// and length both match. At most `max_ranges` ranges are planned: beyond
// that the closest ranges are merged.
RangePlan plan_ranges(const ArchiveIndex& index, const std::map<std::string, ByteRange>& kept,
                      std::size_t max_ranges = MAX_RANGES, std::uint64_t merge_gap = MERGE_GAP);

}  // namespace shell::update
