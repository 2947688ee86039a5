// The update check: which server to ask, and the version-query and download
// protocol over the network layer's bounded fetch (shell/net). The start's
// check runs on a thread of its own ("check", begun before the GUI); a
// background update's on the updater's thread. One check at a time per
// thread; the functions below say where they may be called.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/bundles/store.h"
#include "shell/net/net.h"

namespace shell::update {

// Base URL of the hosted update service (build setting KORVALIN_DEFAULT_SERVER).
extern const char* const DEFAULT_SERVER;
// The retired local server; a settings file that still names it counts as
// not configured.
inline constexpr const char* OLD_LOCAL_URL = "http://127.0.0.1:8765";

inline constexpr double CHECK_TIMEOUT = 2.0;
inline constexpr std::uint64_t LATEST_LIMIT = 65'536;
inline constexpr double DOWNLOAD_TIMEOUT = 20.0;
// The version query is given up after this many seconds in all.
inline constexpr double CHECK_TOTAL_TIMEOUT = 10.0;
// A download is given up when it averages under DOWNLOAD_MIN_RATE bytes per
// second over DOWNLOAD_RATE_WINDOW seconds.
inline constexpr std::uint64_t DOWNLOAD_MIN_RATE = 1024;
inline constexpr long DOWNLOAD_RATE_WINDOW = 20;
// The bounds of every fetch of an archive, whole or in pieces (its index and
// ranges too): the minimum rate above, and the step's `deadline`.
inline net::FetchBounds download_bounds(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  net::FetchBounds bounds;
  bounds.min_rate = DOWNLOAD_MIN_RATE;
  bounds.rate_window = DOWNLOAD_RATE_WINDOW;
  bounds.deadline = deadline;
  return bounds;
}
// The whole update step of a start (the query, the index, the ranges and the
// download, every redirect and retry included) is abandoned this many
// seconds after it began: a server that keeps just above the minimum rate
// must not hold the start for hours.
inline constexpr double UPDATE_TOTAL_TIMEOUT = 60.0;
// The update server named by "server_url" in <data folder>/settings.json,
// without trailing slashes, or DEFAULT_SERVER. Never throws.
std::string server_url(const std::filesystem::path& data_folder);

// What one update check came to.
struct CheckOutcome {
  enum class Kind {
    // The version named is newer than the current one and is in the store:
    // installed by this check or an earlier one.
    UPDATED,
    // Nothing newer: the server named the current version, or a newer one
    // that the watcher did not want fetched.
    CURRENT,
    // The server named a version older than the current one: the newer
    // ones were withdrawn. It is in the store unless the watcher did not
    // want it fetched.
    WITHDRAWN,
    // The version named needs a newer shell than this one.
    NEEDS_NEWER_SHELL,
    // Anything else: `category` and `message` say what went wrong.
    FAILED,
  };
  // Where a failed check went wrong.
  enum class Category {
    NONE,
    // The query got no answer.
    NETWORK,
    // The answer was no usable release: no JSON, no valid version, a bad
    // field or an address outside the bundle path.
    ANSWER,
    // The release's certificate or signature, or the archive's digest,
    // refused it.
    SIGNATURE,
    // The archive's transfer failed, was cancelled or ran out of time.
    DOWNLOAD,
    // The archive could not be installed, or the version is marked bad.
    INSTALL,
  };

  Kind kind = Kind::FAILED;
  Category category = Category::NONE;
  // The version to run: the one the server named when it was valid and
  // this shell can run it, even when fetching it failed (the start then
  // runs what the store holds). None for NEEDS_NEWER_SHELL.
  std::optional<std::string> target;
  // Where a newer shell can be had, when the answer said.
  std::optional<std::string> shell_update_url;
  // FAILED: the shell's own text of what went wrong, the one the check
  // logged when it logged one. Empty otherwise.
  std::string message;
  // NEEDS_NEWER_SHELL: the version named and the shell version it needs.
  std::optional<std::string> refused_version;
  long long min_shell = 0;
  // The step's deadline ended it before it was done (the query unanswered,
  // or `target` not installed), so the transfer may be worth finishing
  // later.
  bool overdue = false;

  bool operator==(const CheckOutcome&) const = default;
};

// "updated", "current", "withdrawn", "needs-newer-shell" or "failed".
const char* kind_name(CheckOutcome::Kind kind);

// What check_update tells a watcher while it works, on its own thread. Every
// member may be empty; none may throw. How it ended is the outcome.
struct CheckObserver {
  // Whether the named version, missing from the store, is to be fetched at
  // all. Empty: always, as at start.
  std::function<bool(const std::string& version)> wanted;
  // The named version is missing and its transfer begins (partial or whole).
  std::function<void(const std::string& version)> downloading;
  // Bytes of the update's transfers so far, and the sum of their announced
  // lengths (none until one is known). For a partial update both count only
  // what is actually fetched: the index and the ranges.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
  // The transfer is complete; the archive is being verified and installed.
  std::function<void()> installing;
};

// The file in the data folder that holds this installation's rollout bucket.
inline constexpr const char* ROLLOUT_BUCKET_FILE = "rollout-bucket";
// Buckets run from 0 to ROLLOUT_BUCKETS - 1; a staged release published at
// p percent reaches the buckets below p.
inline constexpr int ROLLOUT_BUCKETS = 100;

// This installation's rollout bucket, read from <data_folder>/rollout-bucket
// (an integer from 0 to 99 in ASCII digits). When the file is missing or does
// not hold such a number, a bucket is drawn at random and written there
// atomically, so it is drawn once and kept. It never leaves the machine. A
// failed write is one WARNING and the drawn bucket serves this check. Never
// throws; any thread, but not two at once.
int rollout_bucket(const std::filesystem::path& data_folder);

// What one update check asks, and of whom: the server's base URL, the store
// to install into (its data folder holds the rollout bucket), the shell's
// own version, the OS name and the current bundle version sent in the
// query, the public key releases (or their certificates) verify with, and
// the fetches. Without `get_range` no partial update is tried.
struct CheckRequest {
  std::string server;
  shell::bundles::Store store;
  int shell_version = 0;
  std::string os_name;
  std::string current;
  std::string public_key;
  shell::net::Fetch get;
  shell::net::RangeFetch get_range;
};

// `request` with each of its fetches also abandoned ("已取消") once
// `cancelled` answers true: whoever waits for the check is gone.
CheckRequest with_cancellation(CheckRequest request, std::function<bool()> cancelled);

// Asks `request.server` which version to run and installs it into
// `request.store` when it is missing. Network, protocol and verification
// problems are logged and end in an outcome of their own (FAILED, with the
// text logged); errors reading the bundles folder or the launch state are
// not caught. With `request.get_range`, and
// when the answer names an index and the store kept an older archive, the
// release is first rebuilt from the kept archive plus the ranges that
// changed; any failure of that attempt is one
// WARNING and the ordinary download follows. All of it ends `total_timeout`
// seconds after the call: every fetch gets that deadline in its bounds, no
// fetch begins after it, and when it passes the check logs one WARNING
// ("更新逾時，已放棄：…"), installs nothing and fails with `overdue` set.
//
// Signing keys: a release that carries a "signing_key" certificate is
// verified with the certified key, never with `request.public_key`, which
// verifies the certificate instead; a certificate that is malformed, not
// signed by that key, or older than the highest key version the store
// accepted refuses the release (one WARNING, as for a bad signature). After such a
// release is installed the store's record is raised to its key version.
//
// Staged rollouts: when the answer holds a well-formed "staged" release and
// this installation's bucket (rollout_bucket() of the store's data folder,
// the parent of its bundles folder) is below its "percent", that release is
// the answer, with every rule above; a malformed "staged" is one WARNING and
// the top-level release is used.
CheckOutcome check_update(const CheckRequest& request, double total_timeout = UPDATE_TOTAL_TIMEOUT,
                          const CheckObserver& observer = {});

// What every update check of the shell works with besides the server's
// answer: the start's check and a running bundle's alike. The request's
// `current` is filled in at each check (check_newest).
struct CheckSetup {
  CheckRequest request;
  shell::bundles::Bundle builtin;
};

// check_update() as the shell asks it: the current version sent is the
// newest candidate of `setup.store`. Same results, records and errors.
CheckOutcome check_newest(const CheckSetup& setup, double total_timeout = UPDATE_TOTAL_TIMEOUT,
                          const CheckObserver& observer = {});

}  // namespace shell::update
