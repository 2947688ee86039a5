// What the libcurl files of shell/net share: option errors as the shell's
// messages, and the trust store handed to a transfer. Internal to the
// *_curl.cpp files; any thread.
#pragma once

#include <curl/curl.h>

namespace shell::net::detail {

// Throws std::runtime_error naming `option` unless `code` is CURLE_OK.
void check(const char* option, CURLcode code);

// Makes `easy` verify peers against the shell's carried CA bundle, or the
// platform's store when there is none. Throws std::runtime_error when
// libcurl refuses an option.
void use_trust_store(CURL* easy);

}  // namespace shell::net::detail
