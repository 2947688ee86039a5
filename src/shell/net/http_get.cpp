// The bounded fetch: one GET over HTTP(S) that follows redirects itself,
// counting them, and never from https to anything else. The transfer of each
// request, the proxy policy and the trust store live beside it (transfer.h).
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/net/net.h"
#include "shell/net/transfer.h"
#include "shell/text/url.h"

namespace shell::net {
namespace {

using detail::Clock;

constexpr int MAX_REDIRECTS = 10;
constexpr int MAX_REPEATS = 4;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What every request of one fetch allows: the protocols its first URL
// permits, and the nearer of its own bound and the step's deadline.
detail::Allowed allowed_for(const std::string& url, const FetchBounds& bounds,
                            const std::string& range) {
  detail::Allowed allowed;
  allowed.bounds = &bounds;
  allowed.range = range;
  if (text::url_scheme(url) == "https") allowed.protocols = "https";
  if (bounds.total > 0) {
    allowed.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(bounds.total));
  }
  // The step's deadline is shared with the fetches before and after this
  // one, so it is an instant, not a duration.
  if (bounds.deadline && (!allowed.deadline || *bounds.deadline < *allowed.deadline)) {
    allowed.deadline = bounds.deadline;
  }
  return allowed;
}

// The GET of http_get, with an optional byte range; returns the final status.
RangeAnswer get_following(const std::string& url, double timeout, std::uint64_t limit,
                          const FetchBounds& bounds, const std::string& range) {
  const detail::Allowed allowed = allowed_for(url, bounds, range);
  std::map<std::string, int> visited;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    if (bounds.deadline && Clock::now() >= *bounds.deadline) throw DeadlinePassed();
    detail::Response response = detail::perform(current, timeout, limit, allowed);
    if (is_redirect(response.status) && response.location) {
      std::string next = detail::resolve_location(current, *response.location);
      if (std::string_view(allowed.protocols) == "https" && text::url_scheme(next) != "https") {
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

}  // namespace shell::net
