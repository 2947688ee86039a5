// The running bundle's background update against a scripted fetch and a real
// bundle store: its states, progress, outcomes, and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/bundles/store.h"
#include "shell/update/background.h"
#include "shell/text/utf8.h"
#include "shell/net/net.h"
#include "shell/update/update.h"
#include "shell/versions/versions.h"
#include "update_test_support.h"

namespace {

using nlohmann::json;
using shell::update::Update;
using shell::update::UpdateState;
using shell::update::UpdateStatus;
using updatetest::bundle_archive;
using updatetest::release_answer;
using namespace std::chrono_literals;

constexpr const char* SERVER = "https://updates.test";
// Kept relative because the release answer carries it in this form. The scripted answers are keyed
// by SERVER plus this path, so an update reaches the archive only after joining the two.
constexpr const char* BUNDLE_URL = "/api/app/bundle/1.5.0.zip";

// Polls `done` for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
  // The condition is tried before the clock, so one that already holds returns without sleeping,
  // and one that turns true during the last sleep still counts.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using testing_support::read_bytes;

// Member order matters here: `dir` comes first because the log, the store and the state file's
// path are built from it, and it is destroyed last. `answers` and `fetched` are references into
// `site`, so they must follow it, and clearing them clears the site's own containers.
class BackgroundUpdate : public ::testing::Test {
 protected:
  updatetest::TempDir dir;
  updatetest::LogCapture log{dir.path()};
  // The same 1.0.0 is the built-in version in updater() and the running version the tests pass to
  // check_for_update(), so 1.5.0 counts as newer and 0.9.0 as older.
  shell::bundles::Store store{dir.path() / "bundles", "1.0.0"};
  const std::filesystem::path state_file = dir.path() / "bundles" / "state.json";
  std::string archive = bundle_archive("1.5.0");
  updatetest::FakeSite site;
  std::map<std::string, updatetest::SiteAnswer>& answers = site.answers;
  std::vector<updatetest::SiteRequest>& fetched = site.calls;

  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "bundles");
    store.mark_good("1.0.0");  // a launch state the update must leave as it is
  }

  // Each call makes a fresh Updater, so a table row never inherits an update, or a stopped state,
  // from the row before.
  std::unique_ptr<shell::update::Updater> updater() {
    // With shell_version 1, a release asking for min_shell 2 or 3 is refused as needing a newer
    // shell. That is how the tables below produce this failure.
    shell::update::CheckSetup setup{
        .request = {.server = SERVER,
                    .store = store,
                    .shell_version = 1,
                    .os_name = "mac",
                    .current = {},
                    .public_key = updatetest::ReleaseKey::get().public_b64,
                    .get = site.fetch(),
                    .get_range = {}},
        .builtin = {"1.0.0", dir.path() / "builtin"}};
    return std::make_unique<shell::update::Updater>(std::move(setup));
  }

  // The JSON is turned into text at once and the text is kept in the lambda, so `body` may be a
  // temporary. A later call replaces the earlier answer, since both use the same key.
  void answer(const json& body) {
    answers[std::string(SERVER) + "/api/app/latest"] = [text = body.dump()](const auto&) {
      return text;
    };
  }

  // Serves the archive in four pieces, telling the fetch's progress.
  void serve_archive(const std::string& bytes) {
    // The bytes are copied into the lambda, which runs later on the update's thread. The pieces
    // grow evenly: 1000 bytes are told as 250, 500, 750 and 1000, so the last report equals the
    // total exactly. An empty `progress` must be skipped, as calling an empty std::function
    // throws.
    answers[std::string(SERVER) + BUNDLE_URL] = [bytes](const shell::net::FetchBounds& bounds) {
      for (std::size_t part = 1; part <= 4; ++part) {
        if (bounds.progress) bounds.progress(bytes.size() * part / 4, bytes.size());
      }
      return bytes;
    };
  }

  // Counts requests for the archive alone, not the version query, so 0 shows that an update was
  // decided before any transfer began.
  std::size_t downloads() { return site.count(std::string(SERVER) + BUNDLE_URL); }

  // A table row's start: nothing answered or fetched yet, no release
  // installed, and 1.0.0 marked good as after SetUp.
  void start_row() {
    // SetUp runs once for a whole test, not for each row, so the rows reset themselves. Clearing
    // `fetched` makes downloads() count from zero, and removing the folder drops a release that an
    // earlier row installed or marked bad. The captured log is not reset and gathers the records
    // of all rows.
    answers.clear();
    fetched.clear();
    std::filesystem::remove_all(dir.path() / "bundles");
    std::filesystem::create_directories(dir.path() / "bundles");
    store.mark_good("1.0.0");
  }
};

TEST_F(BackgroundUpdate, ReadiesANewerReleaseAndLeavesTheLaunchStateAlone) {
  answer(release_answer("1.5.0", archive, BUNDLE_URL));
  serve_archive(archive);
  // Read before the updater exists, so no background work can have touched the file yet.
  const std::string state_before = read_bytes(state_file);

  std::mutex seen_mutex;
  std::vector<std::string> states;
  std::vector<std::thread::id> threads;
  // Declared after the mutex and vectors the listener captures, so the updater is destroyed before
  // them.
  const auto updates = updater();
  auto update = updates->check_for_update(
      "1.0.0", [&](const std::shared_ptr<Update>&, const UpdateStatus& status) {
        std::lock_guard lock(seen_mutex);
        // Progress repeats the downloading state, so only changes are recorded: downloading,
        // downloading, installing, ready becomes three entries. The vectors are read below without
        // the lock, which relies on wait() returning only after the last listener call.
        if (states.empty() || states.back() != shell::update::state_name(status.state)) {
          states.push_back(shell::update::state_name(status.state));
        }
        threads.push_back(std::this_thread::get_id());
      });
  ASSERT_TRUE(update->wait(30s));
  const UpdateStatus status = update->status();
  EXPECT_EQ(status.state, UpdateState::READY) << status.error.value_or("");
  EXPECT_EQ(status.version, "1.5.0");
  EXPECT_EQ(status.received, archive.size());
  EXPECT_EQ(status.total, archive.size());
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(states, (std::vector<std::string>{"downloading", "installing", "ready"}));
  // The listener must run on the updater's own thread, never on the one that called
  // check_for_update().
  for (const auto& thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "bundles" / "1.5.0" / ".verified"));
  EXPECT_EQ(read_bytes(state_file), state_before);
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(BackgroundUpdate, EndsCurrentOrFailedWithTheMessageTheStartWouldLog) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    UpdateState state;
    const char* error;  // a part of the error, or nullptr for none
    std::size_t downloads;
  };
  // A second archive, needed only to obtain a well-formed signature made for other bytes.
  const std::string other = bundle_archive("1.6.0");
  const std::vector<Case> cases = {
      {"nothing newer", [&] { answer(release_answer("1.0.0", archive, BUNDLE_URL)); },
       UpdateState::CURRENT, nullptr, 0},
      {"a withdrawal to an older release",
       [&] { answer(release_answer("0.9.0", archive, BUNDLE_URL)); }, UpdateState::CURRENT, nullptr,
       0},
      {"a bad signature",
       [&] {
         json a = release_answer("1.5.0", archive, BUNDLE_URL);
         // Only the signature is swapped; the rest of the answer still describes `archive`. The
         // download therefore completes and is counted once, and the refusal comes from checking
         // the signature against the bytes.
         a["signature"] = json(release_answer("1.5.0", other, BUNDLE_URL))["signature"];
         answer(a);
         serve_archive(archive);
       },
       UpdateState::FAILED, "內容包 1.5.0 下載或驗證失敗：", 1},
      {"a release for a newer shell",
       [&] { answer(release_answer("1.5.0", archive, BUNDLE_URL, 2)); }, UpdateState::FAILED,
       "需要較新的啟動器", 0},
      {"a failed query", [] {}, UpdateState::FAILED, "檢查更新失敗：伺服器回覆 HTTP 404", 0},
      {"a broken answer",
       [&] {
         // This is valid JSON, so the query itself succeeds. parse_answer() leaves a version that
         // is no string empty, and the failure is then that no usable version was named.
         answers[std::string(SERVER) + "/api/app/latest"] = [](const auto&) {
           return "{\"version\": 5}";
         };
       },
       UpdateState::FAILED, "沒有指名可用的版本", 0},
      {"a bad release",
       [&] {
         answer(release_answer("1.5.0", archive, BUNDLE_URL));
         // Has to happen in `prepare`, after start_row() has removed the folder, or the mark would
         // be lost.
         store.mark_bad("1.5.0");
       },
       UpdateState::FAILED, "已被標記為無法使用", 0},
      {"a newer release installed before",
       [&] {
         answer(release_answer("1.5.0", archive, BUNDLE_URL));
         // No archive is served in this row, so READY can only come from the copy already
         // installed; an attempted download would also show in the count.
         updatetest::make_installed(dir.path() / "bundles", "1.5.0");
       },
       UpdateState::READY, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_row();
    c.prepare();
    // Taken after `prepare`, so a mark set by the row itself belongs to the expected state, and
    // only a change made by the update fails the comparison.
    const std::string state_before = read_bytes(state_file);
    const auto updates = updater();
    auto update = updates->check_for_update("1.0.0");
    ASSERT_TRUE(update->wait(30s));
    const UpdateStatus status = update->status();
    EXPECT_EQ(status.state, c.state) << status.error.value_or("");
    if (c.error) {
      EXPECT_NE(status.error.value_or("").find(c.error), std::string::npos)
          << status.error.value_or("");
    } else {
      EXPECT_EQ(status.error, std::nullopt);
    }
    EXPECT_EQ(downloads(), c.downloads);
    EXPECT_EQ(read_bytes(state_file), state_before);
  }
  // The bad signature is logged as at start.
  bool warned = false;
  // Searched once after all rows, since the log spans them. Calling rfind with position 0 tests
  // for a prefix, so the level and logger name must open the record.
  for (const auto& record : log.records()) {
    warned = warned || record.rfind("WARNING launcher: 內容包 1.5.0 下載或驗證失敗：", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(BackgroundUpdate, OneUpdateAtATimeAndANewOneOnceItHasFinished) {
  answer(release_answer("1.5.0", archive, BUNDLE_URL));
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  // Holds the first download at the gate so that the second check surely arrives while the first
  // is still running. Without it the first could finish early, and the second would rightly get an
  // update of its own.
  answers[std::string(SERVER) + BUNDLE_URL] = [&](const shell::net::FetchBounds&) {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
    return archive;
  };
  auto updates = updater();
  std::atomic<int> told_second{0};
  auto first = updates->check_for_update("1.0.0");
  auto second =
      updates->check_for_update("1.0.0", [&](const auto&, const auto&) { ++told_second; });
  EXPECT_EQ(first, second);
  {
    // The flag changes under the mutex, so the waiting download cannot test it, miss the
    // notification and then sleep on.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  ASSERT_TRUE(first->wait(30s));
  EXPECT_EQ(first->status().state, UpdateState::READY);
  EXPECT_GE(told_second.load(), 1) << "a listener added later is told too";
  // The first update has finished, so this one is new. It finds 1.5.0 installed and ends READY
  // without a transfer, which keeps the download count at 1.
  auto third = updates->check_for_update("1.0.0");
  EXPECT_NE(third, first);
  ASSERT_TRUE(third->wait(30s));
  EXPECT_EQ(third->status().state, UpdateState::READY) << "installed by the first";
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(BackgroundUpdate, StopAbandonsATricklingTransferAndNothingCounts) {
  answer(release_answer("1.5.0", archive, BUNDLE_URL));
  // A transfer that never ends by itself, as a server trickling above the
  // minimum rate; like the real fetch, it notices the cancellation.
  answers[std::string(SERVER) + BUNDLE_URL] =
      [&](const shell::net::FetchBounds& bounds) -> std::string {
    for (std::uint64_t received = 0;; received += 100) {
      // Checked before every report, about every 20 ms, so stop(2s) has ample time to see the
      // transfer end. Throwing FetchCancelled rather than another error is what should give the
      // cancelled message and no warning in the log.
      if (bounds.cancelled && bounds.cancelled()) throw shell::net::FetchCancelled();
      if (bounds.progress) bounds.progress(received, archive.size());
      std::this_thread::sleep_for(20ms);
    }
  };
  const std::string state_before = read_bytes(state_file);
  auto updates = updater();
  auto update = updates->check_for_update("1.0.0");
  // Waits until the transfer is under way; stopping sooner could end the update before any
  // download and test something else.
  ASSERT_TRUE(eventually([&] { return update->status().state == UpdateState::DOWNLOADING; }));
  EXPECT_TRUE(updates->stop(2s));
  // A zero wait only asks whether the update is already over, which a true result from stop() must
  // imply.
  EXPECT_TRUE(update->wait(0s));
  EXPECT_EQ(update->status().state, UpdateState::FAILED);
  EXPECT_EQ(update->status().error, "內容包 1.5.0 的下載已取消");
  for (const auto& record : log.records())
    EXPECT_EQ(record.rfind("WARNING", 0), std::string::npos) << record;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bundles" / "1.5.0"));
  EXPECT_EQ(read_bytes(state_file), state_before);
  auto late = updates->check_for_update("1.0.0");
  EXPECT_TRUE(late->wait(0s)) << "after stop() nothing starts";
  EXPECT_EQ(late->status().state, UpdateState::FAILED);
}

TEST_F(BackgroundUpdate, ProgressIsToldAtMostTenTimesASecondAndAThrowingListenerIsSwallowed) {
  answer(release_answer("1.5.0", archive, BUNDLE_URL));
  answers[std::string(SERVER) + BUNDLE_URL] = [&](const shell::net::FetchBounds& bounds) {
    // A thousand pieces within about half a second.
    for (std::uint64_t part = 1; part <= 1000; ++part) {
      if (bounds.progress) bounds.progress(archive.size() * part / 1000, archive.size());
      // Sleeping 5 ms after every tenth piece gives 100 sleeps, about 500 ms in all. Unthrottled,
      // the listener would be called about a thousand times; at ten a second it is about five.
      if (part % 10 == 0) std::this_thread::sleep_for(5ms);
    }
    return archive;
  };
  std::atomic<int> downloading_calls{0};
  const auto started = std::chrono::steady_clock::now();
  const auto updates = updater();
  auto update = updates->check_for_update("1.0.0", [&](const auto&, const UpdateStatus& status) {
    if (status.state == UpdateState::DOWNLOADING) ++downloading_calls;
    // Thrown on every call, the final one included, so neither the later reports nor the READY
    // state may depend on a listener returning normally.
    throw std::runtime_error("a bundle's listener failed");
  });
  ASSERT_TRUE(update->wait(30s));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(update->status().state, UpdateState::READY);
  // The bound grows with the measured time, so a slow machine does not fail it: 0.6 seconds allow
  // 9 calls. The lower bound of 2 shows that reports go on after the first throw.
  EXPECT_LE(downloading_calls.load(), 10 * seconds + 3);
  EXPECT_GE(downloading_calls.load(), 2);
  bool logged = false;
  for (const auto& record : log.records()) {
    logged = logged || record.find("更新進度的處理失敗") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// Whether `text` holds a control character (C0, DEL or C1) or is no UTF-8:
// what a terminal or a page could act on or choke on.
bool has_controls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would pass
    // for values below 0x20. A C1 control is two bytes in UTF-8: C2 9B is caught by the test
    // below, while C2 A0, a no-break space, is not.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return true;
  }
  // Also catches a character cut in half, as shortening an error at a byte limit could leave.
  return !shell::text::valid_utf8(text);
}

TEST_F(BackgroundUpdate, HandsTheBundleOnlyAValidVersionAndABoundedEscapedError) {
  // Server text of every kind where the bundle could see it.
  std::string huge;
  // Within the query's 64 KiB once escaped as JSON: the fetch refuses more.
  while (huge.size() < 40'000) huge += "<img src=x onerror=alert(1)>\x1b]0;pwned\x07\x1b[2J";
  // The literal is split because a hex escape takes every hex digit that follows: joined, \x9b and
  // the 2 would be read as one escape too large for a char.
  const std::string escapes =
      "\x1b[31m1.5.0\x1b[0m\r\n\xc2\x9b"
      "2J\u202e";
  // Replaces the version after the release was built, leaving its other fields as they were. The
  // rows that pair a bad version with min_shell 2 expect the complaint about the version, so the
  // version has to be judged before the shell requirement.
  const auto with_version = [&](const json& version, long long min_shell) {
    json a = release_answer("1.5.0", archive, BUNDLE_URL, min_shell);
    a["version"] = version;
    answer(a);
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    UpdateState state;
    std::optional<std::string> version;
    const char* error;  // the start of the error, or nullptr for none
  };
  const std::vector<Case> cases = {
      {"a huge version for a newer shell", [&] { with_version(huge, 2); }, UpdateState::FAILED,
       std::nullopt, "伺服器的回覆沒有指名可用的版本"},
      {"terminal escapes as the version for a newer shell", [&] { with_version(escapes, 2); },
       UpdateState::FAILED, std::nullopt, "伺服器的回覆沒有指名可用的版本"},
      {"markup as the version", [&] { with_version("<script>alert(1)</script>", 1); },
       UpdateState::FAILED, std::nullopt, "伺服器的回覆沒有指名可用的版本"},
      {"a valid version for a newer shell", [&] { with_version("1.5.0", 3); }, UpdateState::FAILED,
       "1.5.0", "內容包 1.5.0 需要較新的啟動器（第 3 版以上）"},
      {"a huge min_shell",
       [&] {
         json a = release_answer("1.5.0", archive, BUNDLE_URL);
         // The error for a bad min_shell quotes the value, so this sends some 40,000 bytes of
         // server text towards the error the bundle sees.
         a["min_shell"] = huge;
         answer(a);
       },
       UpdateState::FAILED, std::nullopt, "檢查更新失敗：min_shell 不是整數："},
      {"a failed query quoting the server",  // as a redirect to a bad address does
       [&] {
         answers[std::string(SERVER) + "/api/app/latest"] = [&](const auto&) -> std::string {
           // The expected text has a backslash, x, 1 and b where the escape character stood: it
           // must be spelled out, not dropped or passed through.
           throw std::runtime_error("重新導向的位址無效：" + escapes + huge);
         };
       },
       UpdateState::FAILED, std::nullopt, "檢查更新失敗：重新導向的位址無效：\\x1b[31m1.5.0"},
      {"a failed download quoting the server",
       [&] {
         answer(release_answer("1.5.0", archive, BUNDLE_URL));
         answers[std::string(SERVER) + BUNDLE_URL] = [&](const auto&) -> std::string {
           // The long text comes first, so the error exceeds its limit. The version is still
           // reported, because it was accepted before the download failed.
           throw std::runtime_error(huge + escapes);
         };
       },
       UpdateState::FAILED, "1.5.0", "內容包 1.5.0 下載或驗證失敗：<img src=x"},
      {"a valid release",
       [&] {
         answer(release_answer("1.5.0", archive, BUNDLE_URL));
         serve_archive(archive);
       },
       UpdateState::READY, "1.5.0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_row();
    c.prepare();
    // Read as the bundle reads them: from the listener, at every state.
    std::mutex seen_mutex;
    std::vector<UpdateStatus> seen;
    const auto updates = updater();
    auto update = updates->check_for_update("1.0.0", [&](const auto&, const UpdateStatus& s) {
      std::lock_guard lock(seen_mutex);
      seen.push_back(s);
    });
    ASSERT_TRUE(update->wait(30s));
    const UpdateStatus status = update->status();
    EXPECT_EQ(status.state, c.state) << status.error.value_or("");
    EXPECT_EQ(status.version, c.version);
    if (c.error) {
      EXPECT_TRUE(status.error.value_or("").starts_with(c.error)) << status.error.value_or("");
    } else {
      EXPECT_EQ(status.error, std::nullopt);
    }
    std::lock_guard lock(seen_mutex);
    // The final status is added to those the listener saw, so both ways of reading a status meet
    // the same checks.
    seen.push_back(status);
    for (const UpdateStatus& s : seen) {
      if (s.version) {
        EXPECT_TRUE(shell::versions::parse(*s.version)) << *s.version;
      }
      if (!s.error) continue;
      // The limit counts bytes and the mark of a cut comes on top: the ellipsis takes three bytes
      // in UTF-8, so a shortened error may be ERROR_LIMIT + 3 long.
      EXPECT_LE(s.error->size(), shell::update::ERROR_LIMIT + std::string("…").size());
      EXPECT_FALSE(has_controls(*s.error)) << *s.error;
    }
  }
}

TEST_F(BackgroundUpdate, AListenerMayStartTheNextCheckWhenAnUpdateEnds) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    UpdateState first;
    UpdateState next;
  };
  const std::vector<Case> cases = {
      {"after a failure", [] {}, UpdateState::FAILED, UpdateState::FAILED},
      {"after a release was readied",
       [&] {
         answer(release_answer("1.5.0", archive, BUNDLE_URL));
         serve_archive(archive);
       },
       UpdateState::READY, UpdateState::READY},
      {"when nothing is newer", [&] { answer(release_answer("1.0.0", archive, BUNDLE_URL)); },
       UpdateState::CURRENT, UpdateState::CURRENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_row();
    c.prepare();
    auto updates = updater();
    std::mutex next_mutex;
    std::shared_ptr<Update> next;
    std::atomic<int> told_next{0};
    const auto first = updates->check_for_update(
        "1.0.0", [&](const std::shared_ptr<Update>&, const UpdateStatus& status) {
          // Asking earlier would only return the update still running, as one runs at a time.
          if (!status.finished()) return;
          // This call is made on the worker's own thread, so check_for_update() must not wait for
          // the worker. The inner listener asks for nothing further, which ends the chain, and it
          // adds 1 only for a finished status. The mutex is taken after the call, so it is never
          // held during it.
          auto asked = updates->check_for_update(
              "1.0.0", [&](const auto&, const UpdateStatus& s) { told_next += s.finished(); });
          std::lock_guard lock(next_mutex);
          next = asked;
        });
    // The result is kept rather than asserted, because a fatal assertion would return at once and
    // destroy the updater with its worker possibly stuck.
    const bool settled = first->wait(30s);
    std::shared_ptr<Update> second;
    {
      std::lock_guard lock(next_mutex);
      second = next;
    }
    if (!settled || !second || !second->wait(30s)) {
      // The worker is stuck for good: leave the updater to the process's
      // end rather than free what that thread still waits on.
      (void)updates.release();
      FAIL() << "the worker waited for itself";
    }
    EXPECT_EQ(first->status().state, c.first) << first->status().error.value_or("");
    EXPECT_NE(second, first);
    EXPECT_EQ(second->status().state, c.next) << second->status().error.value_or("");
    // Exactly one: the second update must tell its end, and must not tell it twice.
    EXPECT_EQ(told_next.load(), 1);
    // And the worker still serves a check asked for from elsewhere.
    auto third = updates->check_for_update("1.0.0");
    EXPECT_NE(third, second);
    ASSERT_TRUE(third->wait(30s));
    EXPECT_EQ(third->status().state, c.next) << third->status().error.value_or("");
    // The listeners capture `next_mutex`, `next` and `told_next`, which are declared after
    // `updates` and so are destroyed before it. Stopping here ends the worker while they still
    // exist.
    EXPECT_TRUE(updates->stop(10s));
  }
}

TEST_F(BackgroundUpdate, ACheckQueuedBehindTheLastOneFailsOnceStopped) {
  // The first update's last listener holds the worker until the test has
  // stopped the updater: the check it queued must then not run.
  std::mutex gate_mutex;
  // One condition variable serves both directions: the listener announces `queued`, the test
  // announces `open`. Each side waits on its own predicate, so the other's notification cannot
  // release it by mistake.
  std::condition_variable gate;
  bool open = false;
  auto updates = updater();
  std::shared_ptr<Update> queued;
  // Nothing is scripted for the server, so the query fails and this update ends FAILED without
  // needing an archive.
  const auto first = updates->check_for_update("1.0.0", [&](const auto&, const UpdateStatus& s) {
    if (!s.finished()) return;
    auto asked = updates->check_for_update("1.0.0");
    std::unique_lock lock(gate_mutex);
    queued = asked;
    gate.notify_all();
    // Waiting releases the mutex, which lets the test read `queued` and later set `open`. The time
    // limit keeps a failed test from holding the worker for good.
    gate.wait_for(lock, 30s, [&] { return open; });
  });
  bool asked = false;
  {
    std::unique_lock lock(gate_mutex);
    asked = gate.wait_for(lock, 30s, [&] { return queued != nullptr; });
  }
  if (!asked) {
    (void)updates.release();  // its worker is stuck for good
    FAIL() << "the worker waited for itself";
  }
  EXPECT_FALSE(queued->status().finished());
  // A zero timeout returns while the listener still blocks the worker, yet the updater now counts
  // as stopped. This has to come before the gate opens, or the worker could take up the queued
  // check and query the server.
  EXPECT_FALSE(updates->stop(0s)) << "the worker is still busy";
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  // A second stop() is allowed and now waits for the worker, which leaves the listener and fails
  // the queued check without running it.
  EXPECT_TRUE(updates->stop(10s));
  EXPECT_TRUE(queued->wait(0s));
  EXPECT_EQ(queued->status().state, UpdateState::FAILED);
  EXPECT_EQ(queued->status().error, "程式正在結束");
  EXPECT_EQ(first->status().state, UpdateState::FAILED);
  EXPECT_EQ(site.count(SERVER), 1u) << "only the first asked the server";
}

}  // namespace
