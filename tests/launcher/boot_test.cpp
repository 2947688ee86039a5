#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shell/launcher/boot.h"
#include "shell/launcher/shell_windows.h"
#include "shell/launcher/splash_progress.h"
#include "shell/launcher/start_check.h"
#include "shell/log/log.h"
#include "tests/support/temp_folder.h"
#include "tests/toolkit/fake_toolkit.h"

namespace fs = std::filesystem;
using shell::toolkit::testing::FakeToolkit;

namespace {

// boot() with the fake toolkit (the real core on a fake adapter), a real store in a temporary data folder,
// the start's check against an unreachable update server, and start functions written in C++.
class Boot : public ::testing::Test {
 protected:
  Boot() : _store(_dir.path() / "bundles", "1.0.0") {
    shell::log::attach_file(_dir.path() / "launcher.log");
    _splash = _toolkit.create_window(shell::launcher::splash_window());
    _toolkit.on_closed(_splash, [this] { _record.on_splash_closed(); });
  }
  ~Boot() override { shell::log::detach(); }

  void run_boot(shell::sequence::StartFunction start) {
    run_boot(_store, {"1.0.0", _dir.path() / "builtin"}, std::move(start));
  }

  // As the shell boots: the start's check begun on its own thread, its
  // progress shown in the splash, and boot taking its outcome.
  void run_boot(const shell::bundles::Store& store, shell::bundles::Bundle builtin,
                shell::sequence::StartFunction start) {
    const shell::update::CheckSetup setup{
        .request = {.server = shell::update::server_url(_dir.path()),
                    .store = store,
                    .shell_version = 1,
                    .os_name = "mac",
                    .current = {},
                    .public_key = "",
                    .get = [](const std::string&, double, std::uint64_t,
                              const shell::net::FetchBounds&) -> std::string {
                      throw std::runtime_error("無法連線");
                    },
                    .get_range = {}},
        .builtin = builtin};
    shell::launcher::SplashProgress progress;
    progress.show_in(_toolkit, _splash);
    shell::launcher::StartCheck check(setup, progress);
    const shell::launcher::BootContext context{_toolkit,         store,   std::move(builtin),
                                               std::move(start), _record, check};
    shell::launcher::boot(context, _splash);
    // Boot took the outcome: the check's thread is ending.
    ASSERT_TRUE(check.join_within(std::chrono::seconds(30)));
  }

  std::vector<FakeToolkit::Record> error_windows() const {
    std::vector<FakeToolkit::Record> found;
    for (const auto& w : _toolkit.windows()) {
      if (w.spec.html.find("App 無法啟動") != std::string::npos) found.push_back(w);
    }
    return found;
  }

  // A boot that logged nothing may leave no log file at all.
  std::string log_text() const {
    const fs::path file = _dir.path() / "launcher.log";
    return fs::exists(file) ? testing_support::read_bytes(file) : "";
  }

  testing_support::TempFolder _dir;
  shell::bundles::Store _store;
  FakeToolkit _toolkit;
  shell::launcher::StartupRecord _record;
  shell::toolkit::WindowId _splash;
};

TEST_F(Boot, SuccessRecordsTheShutdownActionAndClosesTheSplash) {
  int shutdown_calls = 0;
  run_boot([&](const std::string& version, const fs::path&, const auto& info) {
    EXPECT_EQ(version, "1.0.0");
    EXPECT_EQ(info->bundle_version, "1.0.0");
    return shell::sequence::ShutdownAction([&] { ++shutdown_calls; });
  });
  EXPECT_TRUE(error_windows().empty());
  EXPECT_TRUE(_toolkit.open_windows().empty()) << "the splash must be gone";
  EXPECT_FALSE(_record.cancelled()) << "boot's own close of the splash is no cancellation";
  auto shutdown = _record.shutdown();
  ASSERT_TRUE(shutdown && *shutdown);
  (*shutdown)();
  EXPECT_EQ(shutdown_calls, 1);
  const std::string log = log_text();
  EXPECT_NE(log.find("WARNING launcher: 檢查更新失敗：無法連線\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO launcher: 內容包 1.0.0 已啟動（外殼 1）\n"), std::string::npos) << log;
}

TEST_F(Boot, FailedLaunchShowsTheErrorWindowBeforeTheSplashGoes) {
  run_boot([](const std::string&, const fs::path&, const auto&) -> shell::sequence::ShutdownAction {
    throw std::runtime_error("boom");
  });
  auto errors = error_windows();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].spec.html,
            "<p style='font:14px sans-serif;padding:20px'>App 無法啟動，請聯絡管理員。<br><small>"
            "所有內容包都無法啟動</small></p>");
  EXPECT_EQ(errors[0].spec.title, "青梧羅盤");
  EXPECT_EQ(errors[0].spec.width, 420);
  EXPECT_EQ(errors[0].spec.height, 200);
  EXPECT_TRUE(errors[0].open);

  // Order matters: the GUI loop must never see zero windows in between.
  auto events = _toolkit.events();
  auto created = std::find(events.begin(), events.end(),
                           "create " + std::to_string(errors[0].id) + " 青梧羅盤");
  auto splash_closed = std::find(events.begin(), events.end(), "close " + std::to_string(_splash));
  ASSERT_NE(created, events.end());
  ASSERT_NE(splash_closed, events.end());
  EXPECT_LT(created, splash_closed);
  EXPECT_FALSE(_record.started());

  const std::string log = log_text();
  EXPECT_NE(log.find("ERROR launcher: 內容包 1.0.0 啟動失敗\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR launcher: 無法啟動\n"), std::string::npos) << log;
}

TEST_F(Boot, SplashClosedBeforeTheStartCancelsQuietly) {
  _toolkit.close(_splash);
  EXPECT_TRUE(_record.cancelled());
  bool started = false;
  run_boot([&](const std::string&, const fs::path&, const auto&) {
    started = true;
    return shell::sequence::ShutdownAction();
  });
  EXPECT_FALSE(started);
  EXPECT_TRUE(error_windows().empty());
  EXPECT_TRUE(_toolkit.open_windows().empty());
  EXPECT_EQ(log_text().find("無法啟動"), std::string::npos);
  EXPECT_FALSE(_store.state().trying) << "no attempt had begun";
}

TEST_F(Boot, BundleWithoutShutdownActionStillCountsAsStarted) {
  run_boot([](const std::string&, const fs::path&, const auto&) {
    return shell::sequence::ShutdownAction();
  });
  EXPECT_TRUE(_record.started());
  EXPECT_FALSE(_record.cancelled());
  auto shutdown = _record.shutdown();
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_FALSE(*shutdown) << "nothing to call after the GUI loop";
  EXPECT_TRUE(_toolkit.open_windows().empty());
}

// A launch state that cannot be written ends the start with its own message.
TEST_F(Boot, StoreErrorsShowTheErrorWindowWithTheirMessage) {
  testing_support::write_bytes(_dir.path() / "blocker", "a file where a folder must go");
  shell::bundles::Store broken(_dir.path() / "blocker" / "bundles", "1.0.0");
  run_boot(broken, {"1.0.0", _dir.path()}, [](const std::string&, const fs::path&, const auto&) {
    return shell::sequence::ShutdownAction();
  });
  auto errors = error_windows();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].spec.html.find("所有內容包都無法啟動"), std::string::npos);
  EXPECT_EQ(_toolkit.open_windows(), std::vector<shell::toolkit::WindowId>{errors[0].id});
  EXPECT_NE(log_text().find("ERROR launcher: 無法啟動\n"), std::string::npos);
}

// The splash's status line as a page would see the progress script: the
// fake adapter runs no JavaScript, so the page here is the splash's HTML and
// a script reaches the status line only when it looks up an element of that
// HTML by an id the status line carries.
TEST(SplashProgress, ThePercentageAndTheInstallReachTheStatusLine) {
  FakeToolkit toolkit;
  const shell::toolkit::WindowSpec spec = shell::launcher::splash_window();
  const shell::toolkit::WindowId splash = toolkit.create_window(spec);
  std::vector<std::string> status_line;
  toolkit.script_answers([&](shell::toolkit::WindowId window,
                             const std::string& script) -> std::optional<std::string> {
    EXPECT_EQ(window, splash);
    static const std::regex write(R"(getElementById\('([^']+)'\).*textContent = '([^']*)')");
    std::smatch found;
    if (!std::regex_search(script, found, write)) return std::nullopt;
    const std::regex line("<div id=\"" + found[1].str() + "\"[^>]*>正在檢查更新…</div>");
    if (std::regex_search(spec.html, line)) status_line.push_back(found[2]);
    return std::nullopt;
  });

  shell::launcher::SplashProgress progress;
  const shell::update::CheckObserver observer = progress.observer();
  // Before the splash is named the check's news go nowhere.
  observer.installing();
  progress.show_in(toolkit, splash);
  observer.downloading("1.5.0");
  // A download that has lasted a second shows its percentage.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  observer.progress(512, 1024);
  observer.installing();
  EXPECT_EQ(status_line, (std::vector<std::string>{"正在下載更新… 50%", "正在安裝更新…"}));
}

}  // namespace
