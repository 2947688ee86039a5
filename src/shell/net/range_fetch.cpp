// Byte ranges of one resource in as few round trips as the server allows:
// one request for all of them, one per range when it must.
#include <chrono>
#include <stdexcept>

#include "shell/net/net.h"

namespace shell::net {
namespace {

void check_deadline(const FetchBounds& bounds) {
  // A fetch that ignores its bounds must not start the next request late.
  if (bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline)
    throw DeadlinePassed();
}

void check_status(const RangeAnswer& answer) {
  if (answer.status != 206) {
    throw std::runtime_error("伺服器沒有回覆所要求的範圍（HTTP " + std::to_string(answer.status) +
                             "）");
  }
}

// The bytes of `range` in a 206 answer to a request for it alone.
std::string_view single_range(const RangeAnswer& answer, const ByteRange& range,
                              std::uint64_t size) {
  check_status(answer);
  if (is_byteranges(answer.content_type)) {
    return split_byteranges(answer.content_type, answer.body, {range}, size).front();
  }
  if (!answer.content_range.empty()) {
    ContentRange sent;
    try {
      sent = parse_content_range(answer.content_range);
    } catch (const std::runtime_error&) {
      throw std::runtime_error("範圍 " + range_text(range) + " 的回覆無效：" +
                               answer.content_range);
    }
    if (sent != ContentRange{range, size}) {
      throw std::runtime_error("範圍 " + range_text(range) + " 的回覆不符：" +
                               answer.content_range);
    }
  }
  if (answer.body.size() != range.length) {
    throw std::runtime_error("範圍 " + range_text(range) + " 的長度不符：收到 " +
                             std::to_string(answer.body.size()) + " 位元組");
  }
  return answer.body;
}

}  // namespace

FetchedRanges fetch_ranges(const std::string& url, const std::vector<ByteRange>& ranges,
                           std::uint64_t size, const RangeAllowance& allowance,
                           const RangeFetch& get_range, const FetchBounds& bounds) {
  FetchedRanges out;
  if (ranges.size() > 1) {
    std::uint64_t limit = 0;
    for (const ByteRange& r : ranges) limit += r.length + PART_HEADER_ALLOWANCE;
    check_deadline(bounds);
    const RangeAnswer answer = get_range(url, allowance.timeout, limit, range_text(ranges), bounds);
    ++out.requests;
    out.received += answer.body.size();
    check_status(answer);
    if (is_byteranges(answer.content_type)) {
      try {
        const auto parts = split_byteranges(answer.content_type, answer.body, ranges, size);
        for (std::size_t i = 0; i < ranges.size(); ++i)
          out.ranges.emplace_back(ranges[i], parts[i]);
        return out;
      } catch (const std::runtime_error&) {
        // Whatever the server did wrong, the ranges asked one at a time
        // are each checked again below.
      }
    }
  }
  // One request per range: a server that sends a single range, or a
  // multipart answer that cannot be read, for several.
  std::vector<ByteRange> singles = ranges;
  merge_closest(singles, allowance.max_requests);
  std::uint64_t total = 0;
  for (const ByteRange& r : singles) total += r.length;
  if (total > allowance.budget) throw std::runtime_error("部分下載超過大小上限");
  for (const ByteRange& r : singles) {
    check_deadline(bounds);
    // The allowance lets a server answer one range as a multipart body too.
    RangeAnswer answer =
        get_range(url, allowance.timeout, r.length + PART_HEADER_ALLOWANCE, range_text(r), bounds);
    ++out.requests;
    out.received += answer.body.size();
    const std::string_view bytes = single_range(answer, r, size);
    if (bytes.size() == answer.body.size()) {
      out.ranges.emplace_back(r, std::move(answer.body));
    } else {
      out.ranges.emplace_back(r, std::string(bytes));
    }
  }
  return out;
}

}  // namespace shell::net
