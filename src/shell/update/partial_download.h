// Partial download: rebuild a release's archive from the archive of an older
// release kept on disk plus the byte ranges that changed, guided by the
// index published beside the archive. The result is not trusted any more
// than a full download: the caller hands it to Store::install, whose size,
// digest and signature checks decide. Runs on the start-up worker thread
// (any thread; no state).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/net/net.h"
#include "shell/update/update.h"

namespace shell::update {

// Byte limit of an index. A bundle of 20 MB with a few thousand files has an
// index of a few hundred kilobytes.
inline constexpr std::uint64_t INDEX_LIMIT = 4'000'000;

// A partial download is only worth it when at most this share of the
// archive has to be fetched; beyond it the ordinary download is simpler and
// hardly slower.
inline constexpr double MAX_FETCH_SHARE = 0.5;

struct PartialDownload {
  // The rebuilt archive, not yet verified, staged in the store.
  std::optional<shell::bundles::StagedArchive> archive;
  std::uint64_t fetched_bytes = 0;  // index and ranges, as received
  std::size_t requests = 0;         // index and range requests
  std::size_t reused_records = 0;
  std::size_t records = 0;
  // Some reused record was matched by its length and CRC-32 alone, not by
  // its digest: a failed digest of the archive may then be a damaged kept
  // record, and an attempt with `hash_every_record` can mend it.
  bool unhashed_reuse = false;
};

// Fetches the index at `index_url` (DOWNLOAD_TIMEOUT, INDEX_LIMIT), matches
// its records against the records of `kept`, fetches the rest of
// `archive_url` with `get_range` (all in one request where the server
// allows) and assembles the archive in a file staged in `store`
// (Store::stage). Everything fetched together stays within the store's
// max_size. Every fetched record is checked
// against the index. A kept record is reused when its SHA-256, hashed from
// the bytes given, is the index's; without `hash_every_record`, a record
// whose length and CRC-32 pair it with exactly one new record is reused
// unhashed, and the archive's digest checks it (see unhashed_reuse).
// Returns nothing when too little of the kept archive can be reused (a
// decision, not a fault). Throws std::runtime_error when the index is
// missing or invalid, the server does not answer the ranges with exactly
// those ranges (206; see fetch_ranges for the server that answers one range
// per request), or fetched bytes do not match the index; DeadlinePassed once
// `deadline` (passed to every fetch) has passed.
std::optional<PartialDownload> partial_download(
    const std::string& archive_url, const std::string& index_url, std::string_view kept,
    const shell::bundles::Store& store, const shell::net::Fetch& get,
    const shell::net::RangeFetch& get_range, bool hash_every_record = false,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace shell::update
