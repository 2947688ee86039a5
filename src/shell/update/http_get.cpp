// The bounded fetch: one GET over HTTP(S) that follows redirects itself,
// counting them, and never from https to anything else. The transfer of each
// request, the proxy policy and the trust store live beside it (fetch.h).
#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/update/fetch.h"
#include "shell/update/update.h"

namespace shell::update {
namespace {

using fetch::Clock;

constexpr int MAX_REDIRECTS = 10;
constexpr int MAX_REPEATS = 4;

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against `base`, as a browser would.
std::string resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  char* text = nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    throw std::runtime_error("重新導向的位址無效：" + location);
  }
  std::unique_ptr<char, CurlFree> owned(text);
  return owned.get();
}

// The GET of http_get, with an optional byte range; returns the final status.
RangeAnswer get_following(const std::string& url, double timeout, std::uint64_t limit,
                          const FetchBounds& bounds, const std::string& range) {
  fetch::Allowed allowed;
  allowed.bounds = &bounds;
  allowed.range = range;
  if (fetch::starts_with_nocase(url, "https:")) allowed.protocols = "https";
  if (bounds.total > 0) {
    allowed.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(bounds.total));
  }
  // The step's deadline is shared with the fetches before and after this
  // one, so it is an instant, not a duration.
  if (bounds.deadline && (!allowed.deadline || *bounds.deadline < *allowed.deadline)) {
    allowed.deadline = bounds.deadline;
  }
  std::map<std::string, int> visited;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    if (bounds.deadline && Clock::now() >= *bounds.deadline) throw UpdateOverdue();
    fetch::Response response = fetch::perform(current, timeout, limit, allowed);
    if (is_redirect(response.status) && response.location) {
      std::string next = resolve(current, *response.location);
      if (std::string_view(allowed.protocols) == "https" &&
          !fetch::starts_with_nocase(next, "https:")) {
        throw std::runtime_error("拒絕從 HTTPS 重新導向到不加密的位址：" + next);
      }
      if (redirects >= MAX_REDIRECTS) {
        throw std::runtime_error("重新導向太多次（超過 " + std::to_string(MAX_REDIRECTS) +
                                 " 次）：" + next);
      }
      if (visited[next] >= MAX_REPEATS) throw std::runtime_error("重新導向形成迴圈：" + next);
      ++visited[next];
      current = std::move(next);
      continue;
    }
    if (response.status < 200 || response.status > 299) {
      throw std::runtime_error("伺服器回覆 HTTP " + std::to_string(response.status));
    }
    return {response.status, std::move(response.body), std::move(response.content_type),
            std::move(response.content_range)};
  }
}

}  // namespace

std::string http_get(const std::string& url, double timeout, std::uint64_t limit,
                     const FetchBounds& bounds) {
  return get_following(url, timeout, limit, bounds, {}).body;
}

RangeAnswer http_get_range(const std::string& url, double timeout, std::uint64_t limit,
                           const std::string& range, const FetchBounds& bounds) {
  return get_following(url, timeout, limit, bounds, range);
}

}  // namespace shell::update
