// Shared pieces of the network layer's tests, used by the update tests too:
// Range request lists, the multipart/byteranges answers a server cuts, and
// the update server in memory behind the fetch's contract, or behind a
// loopback server for the real fetch.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/net/net.h"
#include "tests/net/test_server.h"

namespace nettest {

// (first, last) of each range of a Range request's list "a-b,c-d,...".
std::vector<std::pair<std::uint64_t, std::uint64_t>> range_list(const std::string& text);

// The bytes first..last of `file`.
std::string cut(const std::string& file, std::pair<std::uint64_t, std::uint64_t> range);

// A multipart/byteranges answer, cut as nginx cuts it.
struct Multipart {
  std::string content_type;
  std::string body;
};

// The answer to a request for the ranges `text` ("a-b,c-d,...") of `file`.
Multipart byteranges(const std::string& file, const std::string& text,
                     const std::string& boundary = "00000000000000000001");

// One part of such an answer: delimiter, headers (Content-Range naming
// `range` of a resource of `complete` bytes) and `bytes`, without the CRLF
// that ends it.
std::string byterange_part(const std::string& boundary,
                           std::pair<std::uint64_t, std::uint64_t> range, std::uint64_t complete,
                           const std::string& bytes);

// `stand_in` held to the fetch contract, as http_get keeps it: refused once
// its bounds say cancelled, and a body it returns told as progress (unless
// it told its own) and handed to the sink when the bounds have one, the
// fetch then returning nothing. A stand-in that feeds the sink itself and
// returns nothing is left to do so.
shell::net::Fetch as_transfer(shell::net::Fetch stand_in);

// What one request to a FakeSite asked for.
struct SiteRequest {
  std::string url;
  double timeout = 0;
  std::uint64_t limit = 0;
  shell::net::FetchBounds bounds;
  std::string range;  // "a-b,c-d,..." of a range request; "" for a whole fetch
};

// A FakeSite's answer to a whole fetch, made when the request comes: from
// nothing, or from the fetch's bounds (to report progress, or to trickle
// until the deadline).
class SiteAnswer {
 public:
  SiteAnswer() = default;
  template <typename F>
  requires std::invocable<F&> SiteAnswer(F make)  // NOLINT: converts like std::function
      : _make([make = std::move(make)](const shell::net::FetchBounds&) mutable {
          return std::string(make());
        }) {}
  template <typename F>
  requires(!std::invocable<F&> && std::invocable<F&, const shell::net::FetchBounds&>)
      SiteAnswer(F make)  // NOLINT: converts like std::function
      : _make(std::move(make)) {}
  std::string operator()(const shell::net::FetchBounds& bounds) const { return _make(bounds); }

 private:
  std::function<std::string(const shell::net::FetchBounds&)> _make;
};

// The update server in memory, as the shell's fetch and range fetch see it.
// A URL is answered from `answers`, else from `files`, by the whole URL and
// then by the URL without its query; an unknown URL fails as a 404 does, and
// an answer over the fetch's limit as the real fetch fails. Ranges are cut
// from `files` as nginx cuts them, unless `range_answer` says otherwise.
// Every request is kept in `calls`. The fetches may run on any thread; read
// and change the tables only while none runs, or through the members that
// say they lock.
class FakeSite {
 public:
  std::map<std::string, SiteAnswer> answers;
  std::map<std::string, std::string> files;
  std::vector<SiteRequest> calls;
  // Replaces the answer to every range request when set.
  std::function<shell::net::RangeAnswer(const std::string& file, const std::string& range)>
      range_answer;
  // URLs, or RANGES for every range request, that trickle: the fetch lasts
  // until the deadline in its bounds and then fails as the real one does.
  static constexpr const char* RANGES = "ranges";
  std::set<std::string> trickling;

  FakeSite() = default;
  FakeSite(const FakeSite& other);
  FakeSite& operator=(const FakeSite& other);

  shell::net::Fetch fetch();
  shell::net::RangeFetch fetch_range();
  // The same site behind a loopback testserver::Server, for the real fetch:
  // a request's target (its path and query) stands for the URL. A request
  // with "Range: bytes=..." is a range request, answered with the status and
  // headers of its RangeAnswer; any other is a whole fetch, answered 200. An
  // unknown URL gets a 404. Nothing trickles here, and the fetch's limit and
  // bounds are not known (0 and none in `calls`).
  testserver::Handler serve();

  // The URLs of the whole fetches, in order.
  std::vector<std::string> gets() const;
  // The range lists of the range requests, in order.
  std::vector<std::string> ranges() const;
  // Every range asked for, of every range request, and their bytes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> each_range() const;
  std::uint64_t range_bytes() const;
  // How many requests went to a URL holding `part`. Locks: may be asked
  // while a fetch runs.
  std::size_t count(const std::string& part) const;
  // Forgets every answer, file and request. Locks.
  void clear();

  // The answer nginx gives to a request for `range` of `file`: the bytes
  // with a Content-Range, or a multipart/byteranges body for several.
  static shell::net::RangeAnswer ranged(const std::string& file, const std::string& range);

 private:
  // The answer to `url`, found as the class comment says; throws the 404.
  SiteAnswer find(const std::string& url) const;

  mutable std::mutex _mutex;
};

}  // namespace nettest
