// Inside the bounded fetch: what the portable part (the redirects, the
// proxy policy) asks of the transfer that the platform's library does, one
// request at a time. Internal to shell/net; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/net/net.h"

namespace shell::net::detail {

using Clock = std::chrono::steady_clock;

// The proxy for `url`, "" for none, and the hosts that bypass proxies, from
// the proxy variables in either case.
std::string proxy_for(const std::string& url);
std::string no_proxy();

// The CA bundle the running shell carries (carried_ca_bundle of the
// executable's folder), looked up once per process.
const std::optional<std::filesystem::path>& shell_ca_bundle();

// `location` (a redirect's Location) resolved against `base`, as a browser
// would. Throws std::runtime_error "重新導向的位址無效：…" when either is no
// URL.
std::string resolve_location(const std::string& base, const std::string& location);

// What one fetch allows each of its requests.
struct Allowed {
  // "http,https", or "https" once the fetch began on https: a redirect must
  // never move it to plain HTTP, where anyone on the path could answer.
  const char* protocols = "http,https";
  std::optional<Clock::time_point> deadline;
  const FetchBounds* bounds = nullptr;
  // "<first>-<last>[,<first>-<last>...]" for byte ranges, "" for the whole
  // body.
  std::string range;
};

struct Response {
  long status = 0;
  std::optional<std::string> location;
  std::string body;
  std::string content_type;   // "" when the answer had none
  std::string content_range;  // "" when the answer had none
};

// One GET of `url` on this thread's client, no redirects followed. Throws
// std::runtime_error on every failure of the transfer itself; any status is
// returned.
Response perform(const std::string& url, double timeout, std::uint64_t limit,
                 const Allowed& allowed);

}  // namespace shell::net::detail
