// Which update server to ask: the bundle's "server_url" setting, or the
// built-in default.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/text/outside_json.h"
#include "shell/text/url.h"
#include "shell/text/utf8.h"
#include "shell/platform/folder.h"
#include "shell/update/update.h"

namespace shell::update {
namespace {

// The bundle writes a few settings; a larger file is not its own, and reading
// it whole would only cost memory.
constexpr std::size_t MAX_SETTINGS_BYTES = 1024 * 1024;

// The text of "server_url", or nothing when the settings file is missing,
// unreadable, not a regular file of at most 1 MiB (a FIFO or a link to a
// device must not hold the start), not a JSON object (nesting too deep
// included), or "server_url" is no text.
std::optional<std::string> configured_value(const std::filesystem::path& data_folder) {
  const auto read =
      shell::platform::read_regular_file(data_folder / "settings.json", MAX_SETTINGS_BYTES);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // The bundle writes the file with a plain UTF-8 encoder; a byte-order mark
  // means someone else wrote it, and the JSON reader would skip it silently.
  if (std::string_view(text).starts_with(shell::text::UTF8_BOM)) return std::nullopt;
  // The JSON reader rejects ill-formed UTF-8 inside strings, and outside
  // strings only ASCII is valid JSON, so this also covers invalid UTF-8.
  nlohmann::json settings;
  try {
    settings = shell::text::parse_outside_json<nlohmann::json>(text);
  } catch (const shell::text::BadJson&) {
    return std::nullopt;
  }
  if (!settings.is_object()) return std::nullopt;
  // Only a text is taken out: copying another value would recurse through
  // whatever nesting the file holds.
  auto it = settings.find("server_url");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string server_url(const std::filesystem::path& data_folder) {
  try {
    const auto value = configured_value(data_folder);
    if (!value) return DEFAULT_SERVER;
    std::string url = *value;
    if (!shell::text::is_web_url(url, shell::text::SchemeCase::LOWER)) return DEFAULT_SERVER;
    if (url == OLD_LOCAL_URL) return DEFAULT_SERVER;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  } catch (...) {
    // Start-up goes on with the default whatever is wrong with the settings.
    return DEFAULT_SERVER;
  }
}

}  // namespace shell::update
