// The installation's rollout bucket: drawn once at random, kept in the data
// folder, never sent anywhere.
#include <chrono>
#include <random>
#include <string_view>

#include "shell/log/log.h"
#include "shell/platform/folder.h"
#include "shell/update/update.h"

namespace shell::update {
namespace {

constexpr std::size_t MAX_BUCKET_BYTES = 16;

// One or two ASCII digits, optionally followed by a line end a person may
// have added; the value within the buckets.
std::optional<int> parse_bucket(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value >= ROLLOUT_BUCKETS) return std::nullopt;
  return value;
}

}  // namespace

int rollout_bucket(const std::filesystem::path& data_folder) {
  const std::filesystem::path file = data_folder / ROLLOUT_BUCKET_FILE;
  try {
    if (const auto data = platform::read_regular_file(file, MAX_BUCKET_BYTES)) {
      if (const auto bucket = parse_bucket(*data)) return *bucket;
    }
  } catch (...) {
    // Unreadable counts as missing: a new bucket is drawn.
  }
  int bucket = 0;
  try {
    std::random_device device;
    bucket = std::uniform_int_distribution<int>(0, ROLLOUT_BUCKETS - 1)(device);
  } catch (...) {
    // No entropy source: a bucket derived from the clock still spreads
    // installations over the range.
    bucket = static_cast<int>(std::random_device::result_type(
                                  std::chrono::steady_clock::now().time_since_epoch().count()) %
                              ROLLOUT_BUCKETS);
  }
  try {
    std::filesystem::create_directories(data_folder);
    platform::write_file_atomic(file, std::to_string(bucket));
  } catch (const std::exception& e) {
    log::warning(std::string("無法保存分批更新的組別：") + e.what());
  } catch (...) {
    log::warning("無法保存分批更新的組別：未知錯誤");
  }
  return bucket;
}

}  // namespace shell::update
