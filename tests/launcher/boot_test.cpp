#include <gtest/gtest.h>

#include <regex>

#include "shell/launcher/startup.h"
#include "shell/launcher/shell_windows.h"
#include "shell/log/log.h"
#include "tests/support/temp_folder.h"
#include "tests/toolkit/fake_toolkit.h"

namespace fs = std::filesystem;
using shell::toolkit::testing::FakeToolkit;

namespace {

// boot() with the fake toolkit (the real core on a fake adapter), a real store in a temporary data folder,
// an unreachable update server, and start functions written in C++.
class Boot : public ::testing::Test {
 protected:
  Boot() : _store(_dir.path() / "bundles", "1.0.0") {
    shell::log::attach_file(_dir.path() / "launcher.log");
    _splash = _toolkit.create_window(shell::launcher::splash_window());
    _toolkit.on_closed(_splash, [this] { _record.on_splash_closed(); });
  }
  ~Boot() override { shell::log::detach(); }

  void run_boot(shell::sequence::StartFunction start) {
    shell::launcher::BootContext context{
        _toolkit,
        _store,
        {"1.0.0", _dir.path() / "builtin"},
        _dir.path(),
        "mac",
        std::move(start),
        [](const std::string&, double, std::uint64_t,
           const shell::net::FetchBounds&) -> std::string { throw std::runtime_error("無法連線"); },
        "",
        _record};
    shell::launcher::boot(context, _splash);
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
  shell::launcher::BootContext context{
      _toolkit,
      broken,
      {"1.0.0", _dir.path()},
      _dir.path(),
      "mac",
      [](const std::string&, const fs::path&, const auto&) {
        return shell::sequence::ShutdownAction();
      },
      [](const std::string&, double, std::uint64_t, const shell::net::FetchBounds&) -> std::string {
        throw std::runtime_error("offline");
      },
      "",
      _record};
  shell::launcher::boot(context, _splash);
  auto errors = error_windows();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].spec.html.find("所有內容包都無法啟動"), std::string::npos);
  EXPECT_EQ(_toolkit.open_windows(), std::vector<shell::toolkit::WindowId>{errors[0].id});
  EXPECT_NE(log_text().find("ERROR launcher: 無法啟動\n"), std::string::npos);
}

}  // namespace
