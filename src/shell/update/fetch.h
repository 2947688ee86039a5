// Pieces of the bounded fetch (http_get) that live in files of their own:
// the proxy policy, the trust store and the transfer of one request.
// Internal to the update check; any thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/update/update.h"

namespace shell::update::fetch {

using Clock = std::chrono::steady_clock;

// Whether `text` begins with the lower-case `prefix`, ignoring case.
bool starts_with_nocase(const std::string& text, std::string_view prefix);

// The proxy for `url`, "" for none, and the hosts that bypass proxies, from
// the proxy variables in either case.
std::string proxy_for(const std::string& url);
std::string no_proxy();

// Makes `easy` verify peers against the shell's carried CA bundle, or the
// platform's store when there is none. Throws std::runtime_error when
// libcurl refuses an option.
void use_trust_store(CURL* easy);

// Throws std::runtime_error naming `option` unless `code` is CURLE_OK.
void check(const char* option, CURLcode code);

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

}  // namespace shell::update::fetch
