// What app://bundle/<path> serves: files of the folder of the bundle being
// started or running, never anything outside it. Internal to the toolkit
// except set_bundle_folder(), which the bundle loader calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace shell::toolkit {

// The URL prefix of the running bundle's files.
inline constexpr const char* BUNDLE_URL_PREFIX = "app://bundle/";

// Every response from app://bundle/ carries this policy: the bundle's own
// files, inline scripts and styles, and nothing from anywhere else. A page
// may tighten it with a meta tag of its own.
inline constexpr const char* BUNDLE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
    "media-src 'self' blob:; connect-src 'self'; frame-src 'self' data:; object-src 'none'; "
    "base-uri 'self'; form-action 'self'";

// Makes `folder` the one app://bundle/ serves from (the folder launch() is
// called for). Any thread.
void set_bundle_folder(const std::filesystem::path& folder);

// The folder set last; nullopt before the first. Any thread.
std::optional<std::filesystem::path> bundle_folder();

// The file that `url_path` (the part after "app://bundle/", still
// percent-encoded, query and fragment already removed) names inside `root`:
// a regular file reached without leaving `root`, with no ".." or dot-file
// component, once decoded. nullopt otherwise. Reads the file system.
std::optional<std::filesystem::path> resolve_bundle_file(const std::filesystem::path& root,
                                                         const std::string& url_path);

// The file an app://bundle/ request for `uri` serves, from the current
// bundle folder; nullopt for a path resolve_bundle_file() refuses, a missing
// file, any other URL and before a folder is set. A page must not tell these
// apart: every engine answers all of them with the same 404. Reads the file
// system; any thread.
std::optional<std::filesystem::path> bundle_file_for_url(const std::string& uri);

// The Content-Type of a served file, and of the 404's body.
inline constexpr const char* NOT_FOUND_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr const char* NOT_FOUND_BODY = "not found";

// The MIME type for a file name by its extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string mime_type_for(const std::filesystem::path& file);

}  // namespace shell::toolkit
