// Rebuilding a release's archive from the kept archive plus fetched ranges.
#include "shell/update/partial_download.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "shell/log/trace.h"
#include "shell/net/net.h"
#include "shell/signing/signing.h"
#include "shell/update/archive_index.h"
#include "shell/update/range_plan.h"

namespace shell::update {
namespace {

// What a record must share with a record of the kept archive to stand for
// it: its length and the CRC-32 in its local header.
using Fingerprint = std::pair<std::uint64_t, std::uint32_t>;

// The fingerprint of each of the kept archive's records, in layout order.
std::vector<Fingerprint> fingerprints(std::string_view kept, const ArchiveLayout& layout) {
  std::vector<Fingerprint> out;
  out.reserve(layout.records.size());
  for (const ByteRange& r : layout.records) out.emplace_back(r.length, local_header_crc(kept, r));
  return out;
}

// The kept archive's records that may stand for records of the new archive,
// by the SHA-256 the index gives them. Only a record with the fingerprint
// of some new record can match. With `hash_every_record`, each such record
// is hashed from the bytes on disk (a damaged one simply does not match).
// Without it, a fingerprint held by exactly one kept and one new record
// pairs the two unhashed: that is nearly always the same file, and the
// digest of the rebuilt archive, computed by the install anyway, catches the
// rare exception, after which the caller asks again with every record
// hashed. Ambiguous fingerprints are always hashed.
struct KeptRecords {
  std::map<std::string, ByteRange> by_digest;
  bool unhashed = false;  // some pair rests on the fingerprint alone
};

KeptRecords kept_records(std::string_view kept, const ArchiveLayout& layout,
                         const std::vector<Fingerprint>& prints, const ArchiveIndex& index,
                         bool hash_every_record) {
  std::map<Fingerprint, std::vector<const IndexRecord*>> wanted;
  for (const auto& r : index.records) wanted[{r.range.length, r.crc32}].push_back(&r);
  std::map<Fingerprint, int> held;
  std::vector<std::pair<Fingerprint, ByteRange>> candidates;
  for (std::size_t i = 0; i < layout.records.size(); ++i) {
    if (!wanted.contains(prints[i])) continue;
    ++held[prints[i]];
    candidates.emplace_back(prints[i], layout.records[i]);
  }
  KeptRecords out;
  for (const auto& [print, r] : candidates) {
    const auto& news = wanted.at(print);
    if (!hash_every_record && held.at(print) == 1 && news.size() == 1) {
      out.by_digest.emplace(news.front()->sha256, r);
      out.unhashed = true;
    } else {
      out.by_digest.emplace(shell::signing::sha256_hex(kept.substr(r.offset, r.length)), r);
    }
  }
  return out;
}

// Upper bound of what can be reused, from the fingerprints alone: decides
// early and cheaply, before any record is hashed, that a release in which
// nearly everything changed is fetched whole.
std::uint64_t reusable_at_most(const std::vector<Fingerprint>& prints, const ArchiveIndex& index) {
  std::multiset<Fingerprint> have(prints.begin(), prints.end());
  std::uint64_t total = 0;
  for (const auto& r : index.records) {
    if (auto it = have.find({r.range.length, r.crc32}); it != have.end()) {
      total += r.range.length;
      have.erase(it);
    }
  }
  return total;
}

bool worth_it(std::uint64_t fetch_bytes, std::uint64_t size) {
  return static_cast<double>(fetch_bytes) <= MAX_FETCH_SHARE * static_cast<double>(size);
}

// What of the kept archive is reused, and the ranges that fetch the rest.
struct Reuse {
  RangePlan plan;
  bool unhashed = false;  // some pair rests on the fingerprint alone
};

// The reuse for `index`, or nothing when too little of `kept` can be reused
// for a partial download to be worth it.
std::optional<Reuse> plan_reuse(std::string_view kept, const ArchiveIndex& index,
                                bool hash_every_record) {
  ArchiveLayout layout;
  try {
    layout = archive_layout(kept);
  } catch (const std::exception&) {
    // A kept archive damaged beyond reading offers nothing to reuse.
  }
  const std::vector<Fingerprint> prints = fingerprints(kept, layout);
  if (!worth_it(index.size - std::min(index.size, reusable_at_most(prints, index)), index.size)) {
    return std::nullopt;
  }
  const KeptRecords reusable = kept_records(kept, layout, prints, index, hash_every_record);
  Reuse out{plan_ranges(index, reusable.by_digest), reusable.unhashed};
  if (!worth_it(out.plan.fetch_bytes, index.size)) return std::nullopt;
  return out;
}

// The bytes of `piece` from the fetched range that holds it; `fetched` is in
// offset order, disjoint.
std::string_view fetched_bytes(const std::vector<std::pair<ByteRange, std::string>>& fetched,
                               const ByteRange& piece) {
  auto it =
      std::upper_bound(fetched.begin(), fetched.end(), piece.offset,
                       [](std::uint64_t offset, const auto& f) { return offset < f.first.offset; });
  if (it == fetched.begin() || std::prev(it)->first.end() < piece.end()) {
    throw std::logic_error("range plan leaves bytes of the archive uncovered");
  }
  const auto& [range, body] = *std::prev(it);
  return std::string_view(body).substr(piece.offset - range.offset, piece.length);
}

// Writes the records that were fetched, and the central directory, into
// `archive`. Every fetched record is checked against the index on the way,
// so that a range with wrong bytes is named here rather than as a failed
// digest later.
void place_fetched(shell::bundles::StagedArchive& archive, const ArchiveIndex& index,
                   const RangePlan& plan, const net::FetchedRanges& got) {
  std::set<std::uint64_t> reused;
  for (const auto& [range, from] : plan.reuse) reused.insert(range.offset);
  for (const IndexRecord& r : index.records) {
    if (reused.contains(r.range.offset)) continue;
    const std::string_view bytes = fetched_bytes(got.ranges, r.range);
    if (shell::signing::sha256_hex(bytes) != r.sha256) {
      throw std::runtime_error("範圍 " + net::range_text(r.range) + " 的內容與索引不符");
    }
    archive.place(r.range.offset, bytes);
  }
  archive.place(index.central_directory.offset, fetched_bytes(got.ranges, index.central_directory));
}

}  // namespace

std::optional<PartialDownload> partial_download(
    const std::string& archive_url, const std::string& index_url, std::string_view kept,
    const shell::bundles::Store& store, const net::Fetch& get, const net::RangeFetch& get_range,
    bool hash_every_record, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::uint64_t max_size = store.max_size();
  PartialDownload out;
  // The same bounds as the full download, so that a slow server cannot hold
  // the start any longer through the index or the ranges.
  const net::FetchBounds bounds = download_bounds(deadline);
  // An index is mostly hex digests: compressed in transit it costs about
  // half, which a start over a slow link waits for.
  net::FetchBounds index_bounds = bounds;
  index_bounds.compressed = true;
  const std::string text =
      get(index_url, DOWNLOAD_TIMEOUT, std::min(INDEX_LIMIT, max_size), index_bounds);
  out.fetched_bytes = text.size();
  out.requests = 1;
  shell::log::trace("index");
  const ArchiveIndex index = parse_index(text, max_size);
  out.records = index.records.size();

  const std::optional<Reuse> reuse = plan_reuse(kept, index, hash_every_record);
  if (!reuse) return std::nullopt;
  const RangePlan& plan = reuse->plan;
  if (plan.fetch_bytes > max_size - out.fetched_bytes) {
    throw std::runtime_error("部分下載超過大小上限");
  }

  // The records lie end to end, followed by the central directory, and
  // the index gives each its offset in the new archive: the reused ones are
  // written from the kept archive on a thread of their own while the
  // changed ones are in transit, with their write-back started on the way,
  // so that neither the writing nor the flush before the new folder counts
  // waits for most of the archive's bytes. A reused record takes the kept
  // bytes even where a merged range also fetched it: those are the ones
  // matched to the index.
  shell::log::trace("planned");
  out.archive.emplace(store.stage());
  shell::bundles::StagedArchive& archive = *out.archive;
  std::exception_ptr placing_failed;
  std::jthread placing([&] {
    try {
      for (const auto& [range, from] : plan.reuse)
        archive.place(range.offset, kept.substr(from, range.length));
    } catch (...) {
      placing_failed = std::current_exception();
    }
  });
  // Should the fetch throw, `placing` joins as it is destroyed, before the
  // archive it writes to.
  const net::RangeAllowance allowance{.timeout = DOWNLOAD_TIMEOUT,
                                      .max_requests = MAX_RANGE_REQUESTS,
                                      .budget = max_size - out.fetched_bytes};
  const net::FetchedRanges got =
      net::fetch_ranges(archive_url, plan.fetch, index.size, allowance, get_range, bounds);
  shell::log::trace("ranges");
  placing.join();
  shell::log::trace("placed");
  if (placing_failed) std::rethrow_exception(placing_failed);
  out.requests += got.requests;
  out.fetched_bytes += got.received;
  place_fetched(archive, index, plan, got);
  out.reused_records = plan.reuse.size();
  out.unhashed_reuse = reuse->unhashed && !plan.reuse.empty();
  return out;
}

}  // namespace shell::update
