// The update protocol's names, in one place for the shell that asks and the
// release tool that publishes: the server's paths and the answer's fields.
// A name changed on one side only would make every published release
// unreadable, so neither side spells them itself.
#pragma once

#include <string>
#include <string_view>

namespace shell::update::protocol {

// The version query: GET LATEST_PATH?shell=<n>&os=<name>&current=<version>.
// A static site serves it as the file "latest", or "latest-<os>" where a
// release was announced for one OS only.
inline constexpr std::string_view LATEST_PATH = "/api/app/latest";
inline constexpr const char* QUERY_SHELL = "shell";
inline constexpr const char* QUERY_OS = "os";
inline constexpr const char* QUERY_CURRENT = "current";

// Archives and their indexes live under BUNDLE_PATH, named by version; the
// shell fetches nothing else from the server.
inline constexpr std::string_view BUNDLE_PATH = "/api/app/bundle/";
inline constexpr std::string_view ARCHIVE_SUFFIX = ".zip";
inline constexpr std::string_view INDEX_SUFFIX = ".index";

// "/api/app/bundle/<version>.zip"
inline std::string archive_path(std::string_view version) {
  return std::string(BUNDLE_PATH) + std::string(version) + std::string(ARCHIVE_SUFFIX);
}

// The answer's fields. A release (the answer itself, or its "staged" object)
// holds VERSION, MIN_SHELL, URL, SHA256, SIGNATURE, and optionally INDEX
// and SIGNING_KEY; STAGED holds a release plus PERCENT.
inline constexpr const char* VERSION = "version";
inline constexpr const char* MIN_SHELL = "min_shell";
inline constexpr const char* URL = "url";
inline constexpr const char* SHA256 = "sha256";
inline constexpr const char* SIGNATURE = "signature";
inline constexpr const char* INDEX = "index";
inline constexpr const char* SIGNING_KEY = "signing_key";
inline constexpr const char* STAGED = "staged";
inline constexpr const char* PERCENT = "percent";
inline constexpr const char* SHELL_UPDATE_URL = "shell_update_url";

// The fields of a SIGNING_KEY certificate: the certified key, its version,
// and the root key's signature over both.
inline constexpr const char* CERTIFIED_KEY = "key";
inline constexpr const char* KEY_VERSION = "key_version";
inline constexpr const char* CERTIFICATE_SIGNATURE = "signature";

}  // namespace shell::update::protocol
