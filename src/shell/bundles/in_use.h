// The paths of the bundles folder that a download or an install of this
// process is using. The clean-up after a start runs while a bundle's
// background update may be downloading and installing in the same process:
// it consults this record, under the same mutex, before it moves anything
// out of the way, and so never deletes what such an update has claimed.
// Internal to the bundle store. Any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace shell::bundles {

// Holds the record's one process-wide mutex for as long as it lives. Whoever
// needs "not claimed" to stay true while it acts (a rename that makes a
// folder go) acts while holding it. Never held across a deletion, a flush
// or anything else that may take long.
class InUseLock {
 public:
  InUseLock();
  InUseLock(const InUseLock&) = delete;
  InUseLock& operator=(const InUseLock&) = delete;

  // Whether a live PathClaim, or an install of this process that finished,
  // holds `path`.
  bool in_use(const std::filesystem::path& path) const;

 private:
  std::unique_lock<std::mutex> _lock;
};

// A claim on paths of the bundles folder: while it lives, InUseLock::in_use()
// is true for each of them. Several claims may hold the same path. Claim a
// path before creating it, so that nothing can find it unclaimed while it is
// in use. Move-only; one thread at a time.
class PathClaim {
 public:
  PathClaim() = default;
  PathClaim(const InUseLock& lock, std::vector<std::filesystem::path> paths);
  PathClaim(PathClaim&& other) noexcept;
  PathClaim& operator=(PathClaim&&) = delete;
  PathClaim(const PathClaim&) = delete;
  // Releases what is still held; takes the lock, so never destroy one while
  // this thread holds an InUseLock: release(lock) first.
  ~PathClaim();

  void add(const InUseLock& lock, std::filesystem::path path);
  // Lets go of every path.
  void release(const InUseLock& lock);
  // Turns the claim on `path` into one that lasts as long as the process:
  // a version this process installed stays, whatever a later clean-up is
  // told to keep.
  void keep_for_good(const InUseLock& lock, const std::filesystem::path& path);

 private:
  std::vector<std::filesystem::path> _paths;  // as registered (normalised)
};

}  // namespace shell::bundles
