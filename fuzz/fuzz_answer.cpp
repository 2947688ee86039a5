// An arbitrary answer to the version query. Reading it (byte-order mark,
// JSON, nesting, every field of any type, min_shell's forms, certificates,
// excerpts in messages) may refuse it only with "回覆不是有效的 JSON：…";
// every other fault stays with its field. The update check on it must then
// end in a usable result without crashing, leaking or throwing. The
// download the answer may name is refused, so the store never installs
// anything and every run starts alike.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/bundles/store.h"
#include "shell/update/answer.h"
#include "shell/update/protocol.h"
#include "shell/net/net.h"
#include "shell/update/update.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvalin-fuzz-answer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const shell::bundles::Store store(folder() / "bundles", "1.0.0");
  const std::string answer(reinterpret_cast<const char*>(data), size);
  if (answer.size() > shell::update::LATEST_LIMIT) return -1;
  try {
    const auto parsed = shell::update::parse_answer(answer);
    if (parsed && parsed->staged && (parsed->staged_percent < 0 || parsed->staged_percent > 100))
      std::abort();
  } catch (const std::runtime_error& e) {
    if (!std::string_view(e.what()).starts_with("回覆不是有效的 JSON：")) std::abort();
  }
  const shell::net::Fetch fetch = [&answer](const std::string& url, double, std::uint64_t,
                                            const shell::net::FetchBounds&) -> std::string {
    if (url.find(std::string(shell::update::protocol::LATEST_PATH) + "?") != std::string::npos)
      return answer;
    throw std::runtime_error("伺服器回覆 HTTP 404");
  };
  const shell::net::RangeFetch no_ranges =
      [](const std::string&, double, std::uint64_t, const std::string&,
         const shell::net::FetchBounds&) -> shell::net::RangeAnswer {
    throw std::runtime_error("伺服器回覆 HTTP 404");
  };
  // A key nobody holds: no signature verifies.
  const auto result =
      shell::update::check_update({.server = "https://updates.test",
                                   .store = store,
                                   .shell_version = 1,
                                   .os_name = "linux",
                                   .current = "1.0.0",
                                   .public_key = "Ykt1NKXVKjfGwDje7eW+F9QrSyvbpxtOu/NCj1XKXRY=",
                                   .get = fetch,
                                   .get_range = no_ranges});
  if (result.overdue) std::abort();  // nothing here waits for a minute
  return 0;
}
