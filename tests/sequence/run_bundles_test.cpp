/*
 * Tests the launch sequence, which tries bundles from newest to oldest until one starts, with
 * FakeStart in place of real bundle loading. Each attempt is recorded in state.json as "trying"; a
 * failure marks an installed version bad, and mark_good on the LauncherInfo turns the attempt into
 * the last good version. The fixture sets up bundle folders and state on disk, runs run_bundles,
 * then compares the calls, folders, state text and log. The last tests call mark_good from other
 * threads while the sequence or other callers are at work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"
#include "shell/bundles/store.h"
#include "shell/sequence/launcher_info.h"
#include "shell/sequence/run_bundles.h"
#include "shell/log/log.h"

namespace {

namespace fs = std::filesystem;
using shell::bundles::Bundle;
using shell::bundles::serialize_state;
using shell::bundles::Store;
using shell::sequence::LauncherInfo;
using shell::sequence::LaunchError;
using shell::sequence::run_bundles;
using shell::sequence::ShutdownAction;
using shell::sequence::StartFunction;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// Compared with the whole text of the LaunchError, so a change of wording in the sequence must be
// repeated here.
const std::string ALL_FAILED = "所有內容包都無法啟動";
const std::string CANCELLED = "使用者在啟動畫面關閉了 App";

// Stands in for loading a bundle: records each start, fails the versions
// named in `failing`, and hands out shutdown actions that count their calls.
class FakeStart {
 public:
  std::set<std::string> failing;
  // Runs inside the start, after the call is recorded and before the failure is decided, so a test
  // can act while a bundle is "launching". The mutex is held meanwhile: calling the start function
  // again from here would deadlock.
  std::function<void(const std::string&, const std::shared_ptr<LauncherInfo>&)> during;

  // The function and the shutdown actions it returns capture this object by pointer, so the
  // FakeStart must outlive both.
  StartFunction function() {
    return [this](const std::string& version, const fs::path& folder,
                  const std::shared_ptr<LauncherInfo>& info) -> ShutdownAction {
      std::lock_guard lock(_mutex);
      // Recorded before the possible throw, so failed attempts appear in the lists as well.
      calls.push_back(version);
      folders.push_back(folder);
      infos.push_back(info);
      if (during) during(version, info);
      if (failing.contains(version)) throw std::runtime_error("bundle " + version + " broke");
      return [this] { ++shutdowns; };
    };
  }

  std::vector<std::string> calls;
  std::vector<fs::path> folders;
  std::vector<std::shared_ptr<LauncherInfo>> infos;
  std::atomic<int> shutdowns{0};

 private:
  std::mutex _mutex;
};

class LaunchSequence : public testing::Test {
 protected:
  void SetUp() override { shell::log::attach_file(log_file()); }
  void TearDown() override { shell::log::detach(); }

  fs::path root() const { return _folder.path() / "bundles"; }
  fs::path log_file() const { return _folder.path() / "launcher.log"; }
  // Makes a new Store each time. Tests can read through one what the sequence wrote through
  // another because the state lives in the files under root().
  Store store() const { return Store(root(), "1.1.0"); }
  // This folder lies outside root() and is never created; FakeStart only records the path.
  Bundle builtin() const { return {"1.1.0", _folder.path() / "builtin"}; }

  // A folder named after the version with an empty .verified file in it is enough for the sequence
  // to treat that version as installed.
  void install(std::initializer_list<std::string> versions) const {
    for (const auto& v : versions) write_bytes(root() / v / ".verified", "");
  }
  void given_state(const std::string& json) const { write_bytes(root() / "state.json", json); }
  std::string state_file() const { return read_bytes(root() / "state.json"); }
  // Folders only, so state.json does not show up in the comparison.
  std::set<std::string> folders() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.is_directory()) out.insert(e.path().filename().string());
    }
    return out;
  }
  // Removes state.json along with the folders, so bad marks do not carry over into the next case.
  // The log file lies outside root() and is kept.
  void reset() const {
    fs::remove_all(root());
    fs::create_directories(root());
  }

  // The log's records without their time stamps; detail lines as they are.
  std::vector<std::string> log_lines() const {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(log_file()) ? read_bytes(log_file()) : "");
    for (std::string line; std::getline(in, line);)
      lines.push_back(std::regex_replace(line, stamp, ""));
    return lines;
  }
  // Builds the expected record by describing an exception with the same text as the one FakeStart
  // throws, so the test does not fix the layout of the description itself.
  static std::vector<std::string> failure_record(const std::string& version) {
    std::vector<std::string> lines = {"ERROR launcher: 內容包 " + version + " 啟動失敗"};
    std::istringstream details(shell::log::describe(
        std::make_exception_ptr(std::runtime_error("bundle " + version + " broke"))));
    // Every detail line is indented, so none can pass for a record.
    for (std::string line; std::getline(details, line);) lines.push_back("  " + line);
    return lines;
  }

  // Catches LaunchError only; another exception escapes and fails the test. When nothing is
  // thrown, the fixed text returned matches neither expected message.
  static std::string launch_error(const std::function<void()>& run) {
    try {
      run();
    } catch (const LaunchError& e) {
      return e.what();
    }
    return "no LaunchError";
  }

 private:
  TempFolder _folder;
};

TEST_F(LaunchSequence, FallsBackToOlderBundleAndMarksTheFailureBad) {
  install({"1.3.0", "1.2.0"});
  FakeStart start;
  start.failing = {"1.3.0"};

  auto [version, shutdown] =
      run_bundles(store(), builtin(), start.function(), "https://example.invalid/shell.dmg");

  EXPECT_EQ(version, "1.2.0");
  ASSERT_TRUE(shutdown);
  shutdown();
  EXPECT_EQ(start.shutdowns, 1);
  EXPECT_EQ(start.calls, (std::vector<std::string>{"1.3.0", "1.2.0"}));
  EXPECT_EQ(start.folders, (std::vector<fs::path>{root() / "1.3.0", root() / "1.2.0"}));
  for (size_t i = 0; i < start.infos.size(); ++i) {
    EXPECT_EQ(start.infos[i]->shell_version, 1);
    EXPECT_EQ(start.infos[i]->bundle_version, start.calls[i]);
    EXPECT_EQ(start.infos[i]->shell_update_url, "https://example.invalid/shell.dmg");
  }
  // Started but not yet confirmed: 1.2.0 stays "trying" until mark_good.
  EXPECT_EQ(state_file(), R"({"bad": ["1.3.0"], "good": null, "trying": "1.2.0", "strikes": {}})");
  // Version 1.3.0 was removed because it is bad. The built-in 1.1.0 does not appear since it was
  // never installed under root().
  EXPECT_EQ(folders(), (std::set<std::string>{"1.2.0"}));

  auto expected = failure_record("1.3.0");
  // The failed release's folder is cleaned away before the fallback runs.
  expected.push_back("INFO launcher: 已清除不再需要的內容包 1.3.0（" + (root() / "1.3.0").string() +
                     "）");
  expected.push_back("INFO launcher: 內容包 1.2.0 已啟動（外殼 1）");
  EXPECT_EQ(log_lines(), expected);

  // The last info belongs to 1.2.0, the version that started. Marking it good moves it from
  // "trying" to "good" and leaves the bad list alone.
  start.infos.back()->mark_good();
  EXPECT_EQ(state_file(), R"({"bad": ["1.3.0"], "good": "1.2.0", "trying": null, "strikes": {}})");
}

// The built-in 1.1.0 is newer than the installed 1.0.0, so it goes first and fails. The bad list
// stays empty, and "trying" simply moves on to 1.0.0.
TEST_F(LaunchSequence, BuiltInBundleIsNeverMarkedBad) {
  install({"1.0.0"});
  FakeStart start;
  start.failing = {"1.1.0"};
  EXPECT_EQ(run_bundles(store(), builtin(), start.function(), std::nullopt).first, "1.0.0");
  EXPECT_EQ(start.calls, (std::vector<std::string>{"1.1.0", "1.0.0"}));
  EXPECT_EQ(start.folders.front(), builtin().folder);
  EXPECT_EQ(state_file(), R"({"bad": [], "good": null, "trying": "1.0.0", "strikes": {}})");
}

TEST_F(LaunchSequence, EveryCandidateFailing) {
  install({"1.3.0", "1.2.0"});
  FakeStart start;
  start.failing = {"1.3.0", "1.2.0", "1.1.0"};
  EXPECT_EQ(launch_error([&] { run_bundles(store(), builtin(), start.function(), std::nullopt); }),
            ALL_FAILED);
  EXPECT_EQ(start.calls, (std::vector<std::string>{"1.3.0", "1.2.0", "1.1.0"}));
  // The built-in bundle's failed attempt stays "trying" and is not bad.
  EXPECT_EQ(state_file(),
            R"({"bad": ["1.3.0", "1.2.0"], "good": null, "trying": "1.1.0", "strikes": {}})");
  // Nothing started, so nothing was cleaned up.
  EXPECT_EQ(folders(), (std::set<std::string>{"1.3.0", "1.2.0"}));
  std::vector<std::string> expected;
  // The log holds the three failures in the order tried and nothing else: no cleanup record and no
  // record of a start.
  for (const char* v : {"1.3.0", "1.2.0", "1.1.0"}) {
    for (auto& line : failure_record(v)) expected.push_back(line);
  }
  EXPECT_EQ(log_lines(), expected);
}

// A target drops every candidate above it, the built-in one included. With 1.2.5, 1.3.0 goes and
// 1.2.0 and 1.1.0 remain. With 1.0.0 nothing would remain, so the cap is ignored and all three are
// tried, as they are for a target that is not a version.
TEST_F(LaunchSequence, TargetCapsTheCandidates) {
  struct Case {
    std::optional<std::string> target;
    std::vector<std::string> tried;
  };
  const std::vector<std::string> all = {"1.3.0", "1.2.0", "1.1.0"};
  const Case cases[] = {
      {std::nullopt, all},
      {"", all},                      // empty: no target
      {"1.2.0", {"1.2.0", "1.1.0"}},  // 1.3.0 withdrawn
      {"1.2.5", {"1.2.0", "1.1.0"}},
      {"01.02.0", {"1.2.0", "1.1.0"}},  // compared by number
      {"1.1.0", {"1.1.0"}},
      {"1.0.0", all},  // none that old: everything
      {"0.9.0", all},
      {"not a version", all},
      {"9.0.0", all},
  };
  for (const auto& c : cases) {
    // Needed for each case: the failures of the previous one are marked bad in state.json and
    // would shorten the list of candidates.
    reset();
    install({"1.3.0", "1.2.0"});
    FakeStart start;
    start.failing = {"1.3.0", "1.2.0", "1.1.0"};
    EXPECT_EQ(launch_error([&] {
                run_bundles(store(), builtin(), start.function(), std::nullopt, c.target);
              }),
              ALL_FAILED);
    EXPECT_EQ(start.calls, c.tried) << "target " << c.target.value_or("(none)");
  }
}

TEST_F(LaunchSequence, BuiltInNewerThanTargetIsDroppedToo) {
  // Run 1: the server names 1.0.0, which fails; the newer built-in bundle is
  // not an option. Run 2: 1.0.0 is bad, nothing is left below the target, so
  // the full list is used and the built-in bundle starts.
  install({"1.0.0"});
  FakeStart first;
  first.failing = {"1.0.0"};
  EXPECT_EQ(launch_error(
                [&] { run_bundles(store(), builtin(), first.function(), std::nullopt, "1.0.0"); }),
            ALL_FAILED);
  // The built-in 1.1.0 is above the target and was not tried, although it was the only other
  // bundle.
  EXPECT_EQ(first.calls, std::vector<std::string>{"1.0.0"});

  // No reset in between: the second run depends on the bad mark the first one left in state.json.
  FakeStart second;
  EXPECT_EQ(run_bundles(store(), builtin(), second.function(), std::nullopt, "1.0.0").first,
            "1.1.0");
  EXPECT_EQ(second.calls, std::vector<std::string>{"1.1.0"});
}

// In each case 1.2.0 is the version that starts, either because 1.3.0 fails or because the target
// excludes it. What varies is which other folders survive the cleanup; 0.9.0 never does.
TEST_F(LaunchSequence, KeepsTheStartedTheBuiltInAndTheLastGoodVersion) {
  struct Case {
    const char* name;
    std::string good;  // the JSON value of "good"
    std::set<std::string> failing;
    std::optional<std::string> target;
    std::set<std::string> left;
  };
  // In the first case 1.3.0 is bad and 0.9.0 has no claim, so both go; 1.2.0 stays as started,
  // 1.1.0 as the built-in version and 1.0.0 as last good. A "good" that is null, empty or not a
  // string protects nothing, so 1.0.0 goes as well.
  const Case cases[] = {
      {"last good kept", R"("1.0.0")", {"1.3.0"}, std::nullopt, {"1.2.0", "1.1.0", "1.0.0"}},
      {"a failed last good version is kept although bad",
       R"("1.3.0")",
       {"1.3.0"},
       std::nullopt,
       {"1.3.0", "1.2.0", "1.1.0"}},
      {"no good version", "null", {"1.3.0"}, std::nullopt, {"1.2.0", "1.1.0"}},
      {"empty good", R"("")", {"1.3.0"}, std::nullopt, {"1.2.0", "1.1.0"}},
      {"good that is not text", "[\"1.0.0\"]", {"1.3.0"}, std::nullopt, {"1.2.0", "1.1.0"}},
      {"withdrawn release removed, not bad", "null", {}, "1.2.0", {"1.2.0", "1.1.0"}},
  };
  for (const auto& c : cases) {
    reset();
    install({"1.3.0", "1.2.0", "1.1.0", "1.0.0", "0.9.0"});
    // A leftover folder whose name is not a plain version; it is in none of the expected sets, so
    // the cleanup must remove it.
    fs::create_directories(root() / "1.4.0.tmp");
    // Only "good" is written; reading the state has to cope with the other keys being absent.
    given_state(R"({"good": )" + c.good + "}");
    FakeStart start;
    start.failing = c.failing;
    EXPECT_EQ(run_bundles(store(), builtin(), start.function(), std::nullopt, c.target).first,
              "1.2.0")
        << c.name;
    EXPECT_EQ(folders(), c.left) << c.name;
    const auto bad = store().state().bad;
    // A version counts as bad only if it failed. In the withdrawn case 1.3.0 was never tried, so
    // the list must be empty although its folder is gone.
    EXPECT_EQ(bad.size(), c.failing.size()) << c.name;
  }
}

TEST_F(LaunchSequence, CancellationStopsBeforeTheNextAttempt) {
  install({"1.3.0", "1.2.0"});
  std::atomic<bool> cancelled{true};
  FakeStart start;
  EXPECT_EQ(launch_error([&] {
              run_bundles(store(), builtin(), start.function(), std::nullopt, std::nullopt,
                          [&] { return cancelled.load(); });
            }),
            CANCELLED);
  EXPECT_TRUE(start.calls.empty());
  EXPECT_FALSE(fs::exists(root() / "state.json"));  // no attempt was recorded

  // The user closes the splash while 1.3.0 is starting and 1.3.0 fails.
  cancelled = false;
  start.failing = {"1.3.0"};
  // Sets the flag from inside the start, after the check that precedes this attempt; it can only
  // take effect before the next one.
  start.during = [&](const std::string&, const auto&) { cancelled = true; };
  EXPECT_EQ(launch_error([&] {
              run_bundles(store(), builtin(), start.function(), std::nullopt, std::nullopt,
                          [&] { return cancelled.load(); });
            }),
            CANCELLED);
  EXPECT_EQ(start.calls, std::vector<std::string>{"1.3.0"});
  // The failure of 1.3.0 is still recorded, which clears "trying". Since 1.2.0 is not named there,
  // the sequence stopped before beginning it.
  EXPECT_EQ(state_file(), R"({"bad": ["1.3.0"], "good": null, "trying": null, "strikes": {}})");
}

// The flag is set while 1.3.0 starts, yet the start succeeds, so the version and its shutdown
// action are returned rather than dropped.
TEST_F(LaunchSequence, CancellationDoesNotInterruptASuccessfulStart) {
  install({"1.3.0"});
  std::atomic<bool> cancelled{false};
  FakeStart start;
  start.during = [&](const std::string&, const auto&) { cancelled = true; };
  auto [version, shutdown] = run_bundles(store(), builtin(), start.function(), std::nullopt,
                                         std::nullopt, [&] { return cancelled.load(); });
  EXPECT_EQ(version, "1.3.0");
  EXPECT_TRUE(shutdown);
}

TEST_F(LaunchSequence, StoreErrorsPassThrough) {
  // The bundles folder cannot be created below a regular file, so begin fails.
  write_bytes(root().parent_path() / "blocker", "x");
  const Store blocked(root().parent_path() / "blocker" / "bundles", "1.1.0");
  FakeStart start;
  // Handlers are tried in order, so LaunchError comes first; the wider handler below accepts other
  // standard exceptions as the expected outcome.
  try {
    run_bundles(blocked, builtin(), start.function(), std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const LaunchError& e) {
    ADD_FAILURE() << "store error turned into LaunchError: " << e.what();
  } catch (const std::exception&) {
  }
  // The attempt is written to the store before the bundle is started, so when that write fails no
  // bundle code runs.
  EXPECT_TRUE(start.calls.empty());
}

TEST(LauncherInfo, MarkGoodTakesEffectOnce) {
  TempFolder folder;
  const Store store(folder.path() / "bundles", "1.1.0");
  LauncherInfo info(store, "1.3.0", std::nullopt);
  EXPECT_EQ(info.shell_version, 1);
  EXPECT_FALSE(info.shell_update_url);
  // Puts 1.3.0 in "trying", so the check below shows that mark_good clears it as well as setting
  // "good".
  store.begin("1.3.0");
  info.mark_good();
  EXPECT_EQ(store.state().good, "1.3.0");
  EXPECT_FALSE(store.state().trying);

  // If the second mark_good reached the store, it would clear this new attempt.
  store.begin("1.4.0");
  info.mark_good();  // no effect: neither good nor trying change
  EXPECT_EQ(store.state().trying, "1.4.0");

  // A failing write reaches the first caller only and is not retried.
  write_bytes(folder.path() / "blocker", "x");
  LauncherInfo blocked(Store(folder.path() / "blocker" / "bundles", "1.1.0"), "1.3.0", "u");
  EXPECT_ANY_THROW(blocked.mark_good());
  // The first call used up the single attempt even though its write failed, so this one returns
  // without touching the store.
  EXPECT_NO_THROW(blocked.mark_good());
}

// ---- races (also run under ThreadSanitizer) --------------------------------

TEST(LauncherInfo, ConcurrentMarkGoodReachesTheStoreOnce) {
  TempFolder folder;
  // Every write to this store fails, so each call that reaches it throws.
  write_bytes(folder.path() / "blocker", "x");
  const Store blocked_store(folder.path() / "blocker" / "bundles", "1.1.0");
  constexpr int ROUNDS = 30, THREADS = 6;
  // The once-only rule belongs to each LauncherInfo, so every round needs new objects for the
  // threads to race on.
  for (int round = 0; round < ROUNDS; ++round) {
    LauncherInfo blocked(blocked_store, "1.3.0", "u");
    LauncherInfo working(Store(folder.path() / "bundles", "1.1.0"), "1.3.0", "u");
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&] {
        // Each thread counts itself in and spins until all six are there, so that their mark_good
        // calls overlap as much as possible.
        ++ready;
        while (ready < THREADS) std::this_thread::yield();
        try {
          blocked.mark_good();
        } catch (...) {
          ++failures;
        }
        working.mark_good();
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one of the six calls may reach the failing store: none would mean the error was
    // lost, more than one that the call was repeated.
    ASSERT_EQ(failures, 1) << "round " << round;
    EXPECT_EQ(read_bytes(folder.path() / "bundles" / "state.json"),
              R"({"bad": [], "good": "1.3.0", "trying": null, "strikes": {}})");
  }
}

TEST_F(LaunchSequence, MarkGoodFromABundleThreadWhileTheSequenceReturns) {
  for (int round = 0; round < 8; ++round) {
    reset();
    install({"1.3.0"});
    std::atomic<bool> cancelled{false};
    std::thread bundle_thread, splash_thread;
    FakeStart start;
    start.during = [&](const std::string&, const std::shared_ptr<LauncherInfo>& info) {
      // The thread copies the shared pointer, so the info outlives the sequence's use of it. The
      // splash thread instead captures the local flag by reference and must be joined before the
      // round ends.
      bundle_thread = std::thread([info] { info->mark_good(); });
      splash_thread = std::thread([&] { cancelled = true; });
    };
    auto result = run_bundles(store(), builtin(), start.function(), std::nullopt, std::nullopt,
                              [&] { return cancelled.load(); });
    start.infos.clear();  // the sequence's own references are gone; the thread keeps its own
    bundle_thread.join();
    splash_thread.join();
    EXPECT_EQ(result.first, "1.3.0");
    // The attempt was begun before the start function ran and no other follows, so mark_good
    // leaves "trying" null whatever the timing.
    EXPECT_EQ(state_file(), R"({"bad": [], "good": "1.3.0", "trying": null, "strikes": {}})");
  }
}

TEST_F(LaunchSequence, LateMarkGoodOfAFailedStartLosesNoChange) {
  // The bundle's thread reports good although its launch() then fails; the
  // sequence goes on writing (mark_bad, begin) at the same time.
  for (int round = 0; round < 8; ++round) {
    reset();
    install({"1.3.0", "1.2.0"});
    std::thread bundle_thread;
    FakeStart start;
    start.failing = {"1.3.0"};
    start.during = [&](const std::string& version, const std::shared_ptr<LauncherInfo>& info) {
      // Limited to 1.3.0 because 1.2.0 is started too: assigning to a std::thread that is still
      // joinable ends the process.
      if (version == "1.3.0") bundle_thread = std::thread([info] { info->mark_good(); });
    };
    EXPECT_EQ(run_bundles(store(), builtin(), start.function(), std::nullopt).first, "1.2.0");
    bundle_thread.join();
    // Both writers change the same file. If one wrote back a state it had read before the other's
    // change, the bad mark or the good version would be missing here.
    const auto state = store().state();
    EXPECT_EQ(state.bad, std::vector<std::string>{"1.3.0"});
    EXPECT_EQ(state.good, "1.3.0");
    // mark_good clears "trying"; whether before or after begin(1.2.0) is up to the race.
    EXPECT_TRUE(!state.trying || state.trying == "1.2.0") << state_file();
  }
}

}  // namespace
