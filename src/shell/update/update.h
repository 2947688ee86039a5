// The update check: which server to ask, a bounded HTTP(S) fetch, and the
// version-query and download protocol. Runs on the start-up worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/bundles/store.h"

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
// The whole update step of a start (the query, the index, the ranges and the
// download, every redirect and retry included) is abandoned this many
// seconds after it began: a server that keeps just above the minimum rate
// must not hold the start for hours.
inline constexpr double UPDATE_TOTAL_TIMEOUT = 60.0;
// Bytes of a redirect's body that are read at most; the rest is left unread
// and the connection dropped. Nobody looks at such a body.
inline constexpr std::uint64_t REDIRECT_BODY_LIMIT = 65'536;

// The update server named by "server_url" in <data folder>/settings.json,
// without trailing slashes, or DEFAULT_SERVER. Never throws.
std::string server_url(const std::filesystem::path& data_folder);

// Bounds of one fetch beyond the per-read time-out, so that a server that
// trickles its answer cannot hold the start for hours.
struct FetchBounds {
  // Seconds for the whole fetch, redirects included; 0 for no bound.
  double total = 0;
  // The fetch is abandoned when fewer than `min_rate` bytes per second
  // arrive on average over `rate_window` seconds; 0 for no bound.
  std::uint64_t min_rate = 0;
  long rate_window = 0;
  // Asked several times a second; the fetch is abandoned ("已取消") once it
  // answers true. Empty: never.
  std::function<bool()> cancelled;
  // The deadline of the whole update step, shared by all its fetches; past
  // it a fetch is abandoned, or not begun, with UpdateOverdue. None: no such
  // deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Told the bytes of the wanted body received so far and the length the
  // server announced (none when it announced none), on the fetching thread,
  // after every piece that arrives. A redirect's body is not reported. Must
  // not throw. Empty: nobody is told.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
  // Where the wanted body goes, piece by piece as it arrives, on the
  // fetching thread: a fetch that has one hands it every piece instead of
  // keeping the body, and returns an empty body (http_get does; a stand-in
  // in a test may return the body instead, and the caller then takes that).
  // A redirect's body never reaches it. When it throws, the fetch stops
  // and throws that error. Empty: the body is returned.
  std::function<void(std::string_view piece)> sink;
  // The server may compress the body in transit (Accept-Encoding). The
  // limit and the progress count the decoded bytes, and no total is
  // announced for an encoded body. For text that compresses well, such as
  // an archive's index; never for archives or ranges.
  bool compressed = false;
};

// A fetch abandoned because its FetchBounds::cancelled answered true: the
// user closed the splash, or the process is ending. Nobody waits for it, so
// it is no fault to warn about.
class FetchCancelled : public std::runtime_error {
 public:
  FetchCancelled() : std::runtime_error("已取消") {}
};

// A fetch abandoned because the update step's deadline (FetchBounds::
// deadline) passed. Distinct from other failures: the step is over, and
// nothing else of it may be fetched.
class UpdateOverdue : public std::runtime_error {
 public:
  UpdateOverdue() : std::runtime_error("已超過更新的期限") {}
};

// Fetches `url` and returns the body. `timeout` (seconds) bounds connecting and
// each read; `bounds` adds overall bounds; at most `limit` bytes are accepted
// ("回覆太大" beyond). Follows redirects (at most 10 in a row, 4 to the same
// URL, never from https to anything else; of a redirect's body at most
// REDIRECT_BODY_LIMIT bytes are read), verifies TLS against the shell's
// CA bundle, honours the proxy variables. Throws std::runtime_error with a
// readable message on any problem, UpdateOverdue once bounds.deadline has
// passed (also before anything is sent); a body cut short is returned as it
// arrived. Connections are reused between calls on the same thread (one
// client per thread), so a query and the download that follows it cost one
// TLS handshake. Any thread.
std::string http_get(const std::string& url, double timeout, std::uint64_t limit,
                     const FetchBounds& bounds = {});

// The answer to a request for byte ranges: the status (206 when the server
// sent ranges, 200 when it ignored the request and sent the whole body), the
// body, and the answer's Content-Type and Content-Range ("" when it had
// none). Several ranges come as one multipart/byteranges body, each part
// with its own Content-Range.
struct RangeAnswer {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string content_range;
};

// http_get() with a "Range: bytes=<range>" header, `range` being
// "<first>-<last>" or several such, separated by commas. Same time-outs,
// limit, redirects and errors; any 2xx status is returned for the caller to
// judge. Any thread.
RangeAnswer http_get_range(const std::string& url, double timeout, std::uint64_t limit,
                           const std::string& range, const FetchBounds& bounds);

// The CA bundle the shell carries: `cacert.pem` in `folder` (the executable's
// folder in the shell) when it exists and at least one certificate in it
// loads; nothing otherwise, and http_get then trusts the platform's default
// store (OpenSSL's default paths, which honour SSL_CERT_FILE/SSL_CERT_DIR).
// Never throws; any thread.
std::optional<std::filesystem::path> carried_ca_bundle(const std::filesystem::path& folder);

// The fetch operation, replaceable in tests; same contract as http_get.
using Fetch = std::function<std::string(const std::string& url, double timeout, std::uint64_t limit,
                                        const FetchBounds& bounds)>;

// The range fetch, replaceable in tests; same contract as http_get_range.
using RangeFetch =
    std::function<RangeAnswer(const std::string& url, double timeout, std::uint64_t limit,
                              const std::string& range, const FetchBounds& bounds)>;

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
  Fetch get;
  RangeFetch get_range;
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
