/*
 * Plays an update server in memory, so that network code can run against fixed answers and its
 * requests can be checked afterwards. A request comes in as a whole fetch, a range fetch, or
 * through a handler behind a loopback server. Each way logs the request and looks up its answer
 * under the site's mutex, then releases the mutex before the body is made, since an answer may
 * block on the test. The callables handed out hold a pointer to the site, so the site must outlive
 * them. The log is read back as URLs, range lists or byte totals.
 */
#include "net_test_support.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

namespace nettest {

// The last item ends at the end of the text. "0-3,8-9" gives (0,3), then `at` is 4 and the second
// item runs to 7, giving (8,9); `at` becomes 8, past the size, and the loop ends. A number without
// a dash, "5", gives (5,5). An open range such as "5-", or an empty list, makes std::stoull throw.
std::vector<std::pair<std::uint64_t, std::uint64_t>> range_list(const std::string& text) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string one = text.substr(at, comma - at);
    const std::size_t dash = one.find('-');
    out.emplace_back(std::stoull(one.substr(0, dash)), std::stoull(one.substr(dash + 1)));
    at = comma + 1;
  }
  return out;
}

// Both ends are included, hence the + 1: (8,9) takes two bytes from offset 8. A last byte past the
// end is clipped by substr, but a first byte beyond the size throws std::out_of_range.
std::string cut(const std::string& file, std::pair<std::uint64_t, std::uint64_t> range) {
  return file.substr(range.first, range.second - range.first + 1);
}

std::string byterange_part(const std::string& boundary,
                           std::pair<std::uint64_t, std::uint64_t> range, std::uint64_t complete,
                           const std::string& bytes) {
  // The leading CRLF belongs to the delimiter and ends the part before it, so parts can be joined
  // with nothing between them.
  return "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
         std::to_string(range.first) + "-" + std::to_string(range.second) + "/" +
         std::to_string(complete) + "\r\n\r\n" + bytes;
}

Multipart byteranges(const std::string& file, const std::string& text,
                     const std::string& boundary) {
  Multipart out{"multipart/byteranges; boundary=" + boundary, ""};
  for (const auto& range : range_list(text)) {
    out.body += byterange_part(boundary, range, file.size(), cut(file, range));
  }
  out.body += "\r\n--" + boundary + "--\r\n";
  return out;
}

// The members start from their defaults and the assignment fills them under both locks. A mutex
// cannot be copied, so the new site has its own.
FakeSite::FakeSite(const FakeSite& other) { *this = other; }

FakeSite& FakeSite::operator=(const FakeSite& other) {
  // Self-assignment must leave before the lock, since locking one std::mutex twice in a thread is
  // undefined. The scoped_lock takes two different mutexes without deadlock, even when two threads
  // assign a pair of sites to each other.
  if (this == &other) return *this;
  std::scoped_lock lock(_mutex, other._mutex);
  answers = other.answers;
  files = other.files;
  calls = other.calls;
  range_answer = other.range_answer;
  trickling = other.trickling;
  return *this;
}

namespace {

// A fetch that trickles lasts until its deadline and then ends as the real
// one ends there.
void trickle(const shell::net::FetchBounds& bounds) {
  if (!bounds.deadline) throw std::runtime_error("a trickle with no deadline would never end");
  std::this_thread::sleep_until(*bounds.deadline);
  throw shell::net::DeadlinePassed();
}

// A body of exactly `limit` bytes passes; one byte more throws.
void refuse_over(std::uint64_t limit, std::size_t size) {
  if (size > limit) throw std::runtime_error("回覆太大");
}

}  // namespace

// The caller must hold _mutex. "/a.zip?v=2" is looked up in both tables as it stands, then as
// "/a.zip". A file's bytes are copied into the returned answer, so it can run after the lock is
// released and the tables have changed.
SiteAnswer FakeSite::find(const std::string& url) const {
  for (const std::string& key : {url, url.substr(0, url.find('?'))}) {
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    if (auto it = files.find(key); it != files.end()) return [bytes = it->second] { return bytes; };
  }
  throw std::runtime_error("伺服器回覆 HTTP 404");
}

shell::net::Fetch as_transfer(shell::net::Fetch stand_in) {
  return
      [stand_in = std::move(stand_in)](const std::string& url, double timeout, std::uint64_t limit,
                                       const shell::net::FetchBounds& bounds) {
        if (bounds.cancelled && bounds.cancelled()) throw shell::net::FetchCancelled();
        shell::net::FetchBounds watched = bounds;
        bool told = false;
        if (bounds.progress) {
          watched.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
            told = true;
            bounds.progress(received, total);
          };
        }
        std::string body = stand_in(url, timeout, limit, watched);
        if (body.empty()) return body;
        // Told as one finished step: a 10-byte body gives (10, 10).
        if (bounds.progress && !told) bounds.progress(body.size(), body.size());
        if (!bounds.sink) return body;
        bounds.sink(body);
        return std::string();
      };
}

shell::net::Fetch FakeSite::fetch() {
  return as_transfer([this](const std::string& url, double timeout, std::uint64_t limit,
                            const shell::net::FetchBounds& bounds) {
    SiteAnswer answer;
    bool trickles = false;
    {
      std::lock_guard lock(_mutex);
      // Logged before the lookup, so a URL that ends in a 404 is in `calls` too. A trickling URL
      // skips the lookup and needs no entry in the tables.
      calls.push_back({url, timeout, limit, bounds, ""});
      trickles = trickling.contains(url);
      if (!trickles) answer = find(url);
    }
    if (trickles) trickle(bounds);
    std::string body = answer(bounds);  // unlocked: it may wait on the test
    refuse_over(limit, body.size());
    return body;
  });
}

shell::net::RangeFetch FakeSite::fetch_range() {
  return [this](const std::string& url, double timeout, std::uint64_t limit,
                const std::string& range, const shell::net::FetchBounds& bounds) {
    std::string file;
    bool trickles = false;
    decltype(range_answer) answer_with;
    {
      std::lock_guard lock(_mutex);
      calls.push_back({url, timeout, limit, bounds, range});
      trickles = trickling.contains(RANGES);
      // Ranges look in `files` alone and by the whole URL, with no second try without the query.
      // The file and range_answer are copied under the lock, so the cutting below does not touch
      // the shared tables.
      auto it = files.find(url);
      if (!trickles && it == files.end()) throw std::runtime_error("伺服器回覆 HTTP 404");
      if (!trickles) file = it->second;
      answer_with = range_answer;
    }
    if (trickles) trickle(bounds);
    shell::net::RangeAnswer answer = answer_with ? answer_with(file, range) : ranged(file, range);
    refuse_over(limit, answer.body.size());
    return answer;
  };
}

testserver::Handler FakeSite::serve() {
  return [this](const testserver::Request& request, testserver::Connection& conn) {
    const std::string header = request.header("Range");
    // "bytes=0-3" becomes "0-3". A Range header in another form leaves `range` empty, and the
    // request counts as a whole fetch.
    const std::string range = header.starts_with("bytes=") ? header.substr(6) : "";
    bool found = true;
    SiteAnswer answer;
    std::string file;
    decltype(range_answer) answer_with;
    {
      std::lock_guard lock(_mutex);
      calls.push_back({request.target, 0, 0, {}, range});
      if (range.empty()) {
        // An unknown URL makes find throw; here that becomes a 404, sent once the lock is
        // released.
        try {
          answer = find(request.target);
        } catch (const std::runtime_error&) {
          found = false;
        }
      } else if (auto it = files.find(request.target); it != files.end()) {
        file = it->second;
      } else {
        found = false;
      }
      answer_with = range_answer;
    }
    if (!found) return conn.send(testserver::response(404, "not found"));
    if (range.empty()) return conn.send(testserver::response(200, answer({})));
    const shell::net::RangeAnswer cut = answer_with ? answer_with(file, range)
                                                    : ranged(file, range);
    std::string headers;
    if (!cut.content_type.empty()) headers += "Content-Type: " + cut.content_type + "\r\n";
    if (!cut.content_range.empty()) headers += "Content-Range: " + cut.content_range + "\r\n";
    return conn.send(testserver::response(static_cast<int>(cut.status), cut.body, headers));
  };
}

shell::net::RangeAnswer FakeSite::ranged(const std::string& file, const std::string& range) {
  // For several ranges Content-Range stays empty, because each part names its own. The single
  // range "0-3" of a 10-byte file gives "bytes 0-3/10".
  if (range.find(',') != std::string::npos) {
    auto [type, body] = byteranges(file, range);
    return {206, std::move(body), std::move(type), ""};
  }
  return {206, cut(file, range_list(range).front()), "application/zip",
          "bytes " + range + "/" + std::to_string(file.size())};
}

std::vector<std::string> FakeSite::gets() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const SiteRequest& call : calls) {
    if (call.range.empty()) out.push_back(call.url);
  }
  return out;
}

std::vector<std::string> FakeSite::ranges() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const SiteRequest& call : calls) {
    if (!call.range.empty()) out.push_back(call.range);
  }
  return out;
}

// Takes no lock itself because ranges() does, and a std::mutex cannot be locked twice by one
// thread.
std::vector<std::pair<std::uint64_t, std::uint64_t>> FakeSite::each_range() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const std::string& text : ranges()) {
    for (const auto& r : range_list(text)) out.push_back(r);
  }
  return out;
}

std::uint64_t FakeSite::range_bytes() const {
  std::uint64_t total = 0;
  // "0-3,8-9" adds 4 and 2. Bytes asked for twice are counted twice.
  for (const auto& [first, last] : each_range()) total += last - first + 1;
  return total;
}

std::size_t FakeSite::count(const std::string& part) const {
  std::lock_guard lock(_mutex);
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(),
      [&](const SiteRequest& call) { return call.url.find(part) != std::string::npos; }));
}

void FakeSite::clear() {
  std::lock_guard lock(_mutex);
  // range_answer and trickling stay as they were set.
  answers.clear();
  files.clear();
  calls.clear();
}

}  // namespace nettest
