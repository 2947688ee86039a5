// The record of the highest accepted signing-key version: key-version in the
// bundles folder, replaced atomically and durably like state.json.
#include <charconv>
#include <mutex>
#include <string_view>
#include <system_error>

#include "shell/bundles/store.h"
#include "shell/log/log.h"
#include "shell/platform/folder.h"

namespace shell::bundles {
namespace fs = std::filesystem;

namespace {

// Ten digits hold any version; a little room for a line end a person added.
constexpr std::size_t MAX_RECORD_BYTES = 32;

// The start's check and a background check must not both read the old value
// and write: the lower could land last.
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Decimal digits, optionally followed by white space; nothing otherwise.
std::optional<long long> parse_record(std::string_view text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  text = text.substr(0, end + 1);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

long long Store::accepted_key_version() const {
  const fs::path file = _root / KEY_VERSION_FILE;
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (status.type() == fs::file_type::not_found) return 0;
  if (const auto data = platform::read_regular_file(file, MAX_RECORD_BYTES)) {
    if (const auto value = parse_record(*data)) return *value;
  }
  log::warning("無法讀取已接受的簽署金鑰版本（" + file.string() + "），視為 0");
  return 0;
}

void Store::accept_key_version(long long key_version) const {
  std::lock_guard lock(record_mutex());
  if (key_version <= accepted_key_version()) return;
  fs::create_directories(_root);
  platform::write_file_atomic(_root / KEY_VERSION_FILE, std::to_string(key_version), 0666);
}

}  // namespace shell::bundles
