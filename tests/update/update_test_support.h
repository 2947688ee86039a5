// Shared pieces of the update tests: a temporary folder, the log file read
// back without time stamps, a throw-away release key, small signed bundle
// archives, and the update server in memory.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bundles/store.h"
#include "shell/signing/signing.h"
#include "shell/net/net.h"
#include "shell/update/update.h"
#include "tests/net/net_test_support.h"
#include "tests/support/temp_folder.h"

namespace updatetest {

// A fresh folder, removed with everything in it.
using TempDir = testing_support::TempFolder;

// Attaches the process log to <folder>/launcher.log for the guard's lifetime.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& folder);
  ~LogCapture();
  // The records written so far, each as "LEVEL name: message" (the time
  // stamp removed).
  std::vector<std::string> records() const;

 private:
  std::filesystem::path _file;
};

// A data folder of its own, for one row of a table: the log attached to it
// and a store of bundles in it, for shell 1.0.0.
struct RowData {
  TempDir dir;
  LogCapture log{dir.path()};
  shell::bundles::Store store{dir.path() / "bundles", "1.0.0"};
};

// A throw-away Ed25519 release key.
struct ReleaseKey {
  std::string private_pem;
  std::string public_b64;
  static const ReleaseKey& get();
  static ReleaseKey make();
};

using shell::signing::sha256_hex;

// A small bundle archive (ZIP) holding `files` (name → content).
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& files);

// A bundle archive for `version` whose only module says so.
std::string bundle_archive(const std::string& version);

// The server's answer for `archive` announced as `version` under `url`,
// signed with `key` for `min_shell`.
nlohmann::json release_answer(const std::string& version, const std::string& archive,
                              const std::string& url, long long min_shell = 1,
                              const ReleaseKey& key = ReleaseKey::get());

// The "signing_key" object by which `root` (the key the shell is built with)
// certifies `key` as signing-key version `key_version`.
nlohmann::json signing_key(const ReleaseKey& key, long long key_version,
                           const ReleaseKey& root = ReleaseKey::get());

// Makes <root>/<version>/.verified, an installed bundle folder.
void make_installed(const std::filesystem::path& root, const std::string& version);

// The stack of a secondary thread on macOS; Linux's 8 MiB default hides
// recursion that overflows there.
inline constexpr std::size_t SMALL_STACK = 512 * 1024;

// Runs `body` on a thread of its own with a stack of `stack_bytes` and waits
// for it; an exception it throws is rethrown here.
void run_on_stack(std::size_t stack_bytes, const std::function<void()>& body);

// "[[[...]]]", `depth` levels deep.
std::string nested_arrays(std::size_t depth);

// The in-memory update server: one fake site for every update test.
using nettest::byterange_part;
using nettest::byteranges;
using nettest::cut;
using nettest::FakeSite;
using nettest::range_list;
using nettest::SiteAnswer;
using nettest::SiteRequest;

using nettest::as_transfer;

// The check the tests send: shell version 1 asking as "mac", with the given
// current version, key and fetches; `get` is held to the fetch contract
// (as_transfer).
shell::update::CheckRequest mac_request(const std::string& server,
                                        const shell::bundles::Store& store,
                                        const std::string& current, const std::string& public_key,
                                        shell::net::Fetch get,
                                        shell::net::RangeFetch get_range = {});

// Outcomes of the check as the tests expect them.
using Kind = shell::update::CheckOutcome::Kind;
using Category = shell::update::CheckOutcome::Category;
using shell::update::CheckOutcome;
using MaybeText = std::optional<std::string>;

// An end with the version `target` to run.
CheckOutcome ended(Kind kind, MaybeText target, MaybeText shell_url = std::nullopt);
// A failure with `message`: a record may be passed as it was logged, its
// "WARNING launcher: " or "INFO launcher: " is dropped, for the outcome
// carries the text the check logged.
CheckOutcome failed(Category category, std::string_view message, MaybeText target = std::nullopt,
                    MaybeText shell_url = std::nullopt);
// The failure of an answer that names no valid version.
CheckOutcome unnamed(MaybeText shell_url = std::nullopt);
// `version` refused, for it needs shell version `min_shell`.
CheckOutcome needs_newer_shell(const std::string& version, long long min_shell,
                               MaybeText shell_url = std::nullopt);

}  // namespace updatetest

namespace shell::update {
// How a test failure shows an outcome.
void PrintTo(const CheckOutcome& outcome, std::ostream* out);
}  // namespace shell::update
