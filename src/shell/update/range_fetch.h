// Fetching the byte ranges of a partial download: all of them in one
// request, answered as one multipart/byteranges body, or, from a server that
// answers one range per request, one request per range. Internal to the
// update check; any thread, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shell/update/archive_index.h"
#include "shell/update/update.h"

namespace shell::update {

// Bytes allowed per part of a multipart answer beyond the range itself: its
// delimiter and headers (about 100 bytes from nginx), with room for a longer
// Content-Type.
inline constexpr std::uint64_t PART_HEADER_ALLOWANCE = 512;

struct FetchedRanges {
  // The bytes fetched, in offset order, disjoint; together they cover every
  // range asked for (a range may have been merged with its neighbours).
  std::vector<std::pair<ByteRange, std::string>> ranges;
  std::size_t requests = 0;
  std::uint64_t received = 0;  // bodies as received, part headers included
};

// Fetches `ranges` (non-empty, in offset order, disjoint) of the archive at
// `url`, whose index gives it `size` bytes, with `get_range`
// (DOWNLOAD_TIMEOUT, `bounds`). Several ranges go out as one request; its
// answer must be exactly those ranges, as split_byteranges checks, within
// their length plus PART_HEADER_ALLOWANCE per part (so for every request). When it is a single
// range instead, or cannot be read, the ranges are fetched one per request,
// merged down to MAX_RANGE_REQUESTS; that costs a round trip each and their
// bytes must stay within `budget`. A single range's answer must be a 206
// of exactly that range (its Content-Range, when sent, naming it and
// `size`). Throws std::runtime_error when the server answers other than
// 206 (a 200 with the whole archive included: the caller's ordinary
// download then follows) or a single range's answer is wrong;
// UpdateOverdue when bounds.deadline has passed before a request.
FetchedRanges fetch_ranges(const std::string& url, const std::vector<ByteRange>& ranges,
                           std::uint64_t size, std::uint64_t budget, const RangeFetch& get_range,
                           const FetchBounds& bounds);

}  // namespace shell::update
