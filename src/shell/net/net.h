// The shell's network layer: one bounded GET over HTTP(S) with the shell's
// proxies and trust store, byte ranges and the multipart answer to several,
// and the wrappers that add cancellation or byte counting to a fetch. It
// knows nothing of updates; the update check builds its protocol on it.
// Every function may be called from any thread unless it says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::net {

// Bytes of a redirect's body that are read at most; the rest is left unread
// and the connection dropped. Nobody looks at such a body.
inline constexpr std::uint64_t REDIRECT_BODY_LIMIT = 65'536;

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
  // The deadline of a step of several fetches (the update step of a start),
  // shared by all of them; past it a fetch is abandoned, or not begun, with
  // DeadlinePassed. None: no such deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Told the bytes of the wanted body received so far and the length the
  // server announced (none when it announced none), on the fetching thread,
  // after every piece that arrives. A redirect's body is not reported. Must
  // not throw. Empty: nobody is told.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
  // Where the wanted body goes, piece by piece as it arrives, on the
  // fetching thread: a fetch that has one hands it every piece instead of
  // keeping the body, and returns an empty body. A redirect's body never
  // reaches it. When it throws, the fetch stops and throws that error.
  // Empty: the body is returned.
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

// A fetch abandoned, or not begun, because the step's deadline (FetchBounds::
// deadline) passed. Distinct from other failures: the step is over, and
// nothing else of it may be fetched.
class DeadlinePassed : public std::runtime_error {
 public:
  DeadlinePassed() : std::runtime_error("已超過更新的期限") {}
};

// Fetches `url` and returns the body. `timeout` (seconds) bounds connecting and
// each read; `bounds` adds overall bounds; at most `limit` bytes are accepted
// ("回覆太大" beyond). Follows redirects (at most 10 in a row, 4 to the same
// URL, never from https to anything else; of a redirect's body at most
// REDIRECT_BODY_LIMIT bytes are read), verifies TLS against the shell's
// CA bundle, honours the proxy variables. Throws std::runtime_error with a
// readable message on any problem, DeadlinePassed once bounds.deadline has
// passed (also before anything is sent); a body cut short is returned as it
// arrived. Connections are reused between calls on the same thread (one
// client per thread), so a query and the download that follows it cost one
// TLS handshake.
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
// judge.
RangeAnswer http_get_range(const std::string& url, double timeout, std::uint64_t limit,
                           const std::string& range, const FetchBounds& bounds);

// The CA bundle the shell carries: shell::layout::CA_BUNDLE under `folder`
// (the executable's folder in the shell) when it exists and at least one
// certificate in it loads; nothing otherwise, and http_get then trusts the
// platform's default store (OpenSSL's default paths, which honour
// SSL_CERT_FILE/SSL_CERT_DIR).
// Never throws.
std::optional<std::filesystem::path> carried_ca_bundle(const std::filesystem::path& folder);

// `text` with every byte but the unreserved ones (letters, digits, "-._~")
// percent-encoded, for a query's value. Throws std::bad_alloc when the
// network library cannot.
std::string url_escape(std::string_view text);

// The fetch operation, replaceable in tests; same contract as http_get.
using Fetch = std::function<std::string(const std::string& url, double timeout, std::uint64_t limit,
                                        const FetchBounds& bounds)>;

// The range fetch, replaceable in tests; same contract as http_get_range.
using RangeFetch =
    std::function<RangeAnswer(const std::string& url, double timeout, std::uint64_t limit,
                              const std::string& range, const FetchBounds& bounds)>;

// `fetch` abandoned ("已取消", FetchCancelled) once `cancelled` answers true:
// every call's bounds get `cancelled` in place of their own. The wrapper
// keeps both; `cancelled` is asked on the fetching thread. An empty fetch
// stays empty.
Fetch cancellable(Fetch fetch, std::function<bool()> cancelled);
RangeFetch cancellable(RangeFetch fetch, std::function<bool()> cancelled);

// Bytes fetched over several fetches in a row, as one transfer: `report` is
// told, after every piece, what the finished fetches received plus what the
// one under way has, and the sum of the lengths announced (a finished fetch
// that announced none counts what it received; none at all until one is
// known). A fetch that throws counts for nothing once it has ended. An empty
// fetch stays empty. The wrappers share the count; it lives as long as the last of them. One fetch
// at a time; `report` runs on the fetching thread and must not throw.
class ByteCount {
 public:
  using Report = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
  // An empty `report`: nobody is told.
  explicit ByteCount(Report report);
  Fetch counted(Fetch fetch) const;
  RangeFetch counted(RangeFetch fetch) const;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

// A range of bytes of a resource: `length` bytes from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return offset + length; }
  bool operator==(const ByteRange&) const = default;
};

// "<first>-<last>", the form of a Range request's byte range, for `range`
// (non-empty).
std::string range_text(const ByteRange& range);

// The ranges (non-empty) as one Range request's list: "<first>-<last>,...".
std::string range_text(const std::vector<ByteRange>& ranges);

// Merges the closest of `ranges` (in offset order, disjoint) until at most
// `limit` (taken as at least 1) are left: the smallest gaps close first,
// which adds the fewest bytes.
void merge_closest(std::vector<ByteRange>& ranges, std::size_t limit);

// A Content-Range value: the range sent and the complete length of the
// resource it was cut from.
struct ContentRange {
  ByteRange range;
  std::uint64_t complete = 0;
  bool operator==(const ContentRange&) const = default;
};

// Reads "bytes <first>-<last>/<complete>" (the unit in any case, no
// whitespace inside the numbers, first <= last < complete). Throws
// std::runtime_error on anything else, "*" for the complete length included.
ContentRange parse_content_range(std::string_view value);

// Whether `content_type` names multipart/byteranges (any case, with or
// without parameters).
bool is_byteranges(std::string_view content_type);

// Splits `body`, sent with `content_type`, as the answer to a request for
// `asked` (non-empty ranges in offset order, disjoint) of a resource of
// `size` bytes: the bytes of each range, in the order asked, viewing into
// `body`. The answer is outside input: throws std::runtime_error unless the
// content type is multipart/byteranges with a boundary, and the body is
// exactly one part per range asked for, in that order, each with one
// Content-Range naming that range and `size`, and holding exactly that many
// bytes, between the boundary's delimiters. Only CRLF may precede the first
// delimiter or follow the last.
std::vector<std::string_view> split_byteranges(std::string_view content_type, std::string_view body,
                                               const std::vector<ByteRange>& asked,
                                               std::uint64_t size);

// Bytes allowed per part of a multipart answer beyond the range itself: its
// delimiter and headers (about 100 bytes from nginx), with room for a longer
// Content-Type.
inline constexpr std::uint64_t PART_HEADER_ALLOWANCE = 512;

// What fetch_ranges may spend: the per-read time-out of each request, and,
// for a server that answers one range per request, how many requests at
// most and how many bytes of ranges in all.
struct RangeAllowance {
  double timeout = 0;
  std::size_t max_requests = 1;
  std::uint64_t budget = 0;
};

struct FetchedRanges {
  // The bytes fetched, in offset order, disjoint; together they cover every
  // range asked for (a range may have been merged with its neighbours).
  std::vector<std::pair<ByteRange, std::string>> ranges;
  std::size_t requests = 0;
  std::uint64_t received = 0;  // bodies as received, part headers included
};

// Fetches `ranges` (non-empty, in offset order, disjoint) of the resource at
// `url`, of `size` bytes, with `get_range` (allowance.timeout, `bounds`).
// Several ranges go out as one request; its answer must be exactly those
// ranges, as split_byteranges checks, within their length plus
// PART_HEADER_ALLOWANCE per part (so for every request). When it is a single
// range instead, or cannot be read, the ranges are fetched one per request,
// merged down to allowance.max_requests; that costs a round trip each and
// their bytes must stay within allowance.budget. A single range's answer must
// be a 206 of exactly that range (its Content-Range, when sent, naming it
// and `size`). Throws std::runtime_error when the server answers other than
// 206 (a 200 with the whole resource included: the caller's ordinary
// download then follows) or a single range's answer is wrong;
// DeadlinePassed when bounds.deadline has passed before a request.
FetchedRanges fetch_ranges(const std::string& url, const std::vector<ByteRange>& ranges,
                           std::uint64_t size, const RangeAllowance& allowance,
                           const RangeFetch& get_range, const FetchBounds& bounds);

}  // namespace shell::net
