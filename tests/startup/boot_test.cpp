#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "shell/launcher/startup.h"
#include "shell/launcher/shell_windows.h"
#include "shell/log/log.h"
#include "shell/toolkit/headless.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using shell::toolkit::HeadlessToolkit;

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// boot() with the headless toolkit, a real store in a temporary data folder,
// an unreachable update server, and start functions written in C++.
class Boot : public ::testing::Test {
 protected:
  Boot() : store_(dir_.path() / "bundles", "1.0.0") {
    shell::log::attach_file(dir_.path() / "launcher.log");
    splash_ = toolkit_.create_window(shell::launcher::splash_window());
    toolkit_.on_closed(splash_, [this] { record_.on_splash_closed(); });
  }
  ~Boot() override { shell::log::detach(); }

  void run_boot(shell::launch::StartFunction start) {
    shell::launcher::BootContext context{toolkit_,
                                         store_,
                                         {"1.0.0", dir_.path() / "builtin"},
                                         dir_.path(),
                                         "mac",
                                         std::move(start),
                                         [](const std::string&, double, std::uint64_t,
                                            const shell::update::FetchBounds&) -> std::string {
                                           throw std::runtime_error("無法連線");
                                         },
                                         "",
                                         record_};
    shell::launcher::boot(context, splash_);
  }

  std::vector<HeadlessToolkit::Record> error_windows() const {
    std::vector<HeadlessToolkit::Record> found;
    for (const auto& w : toolkit_.windows()) {
      if (w.spec.html.find("App 無法啟動") != std::string::npos) found.push_back(w);
    }
    return found;
  }

  std::string log_text() const { return read_all(dir_.path() / "launcher.log"); }

  testing_support::TempFolder dir_;
  shell::bundles::Store store_;
  HeadlessToolkit toolkit_;
  shell::launcher::StartupRecord record_;
  shell::toolkit::WindowId splash_;
};

TEST_F(Boot, SuccessRecordsTheShutdownActionAndClosesTheSplash) {
  int shutdown_calls = 0;
  run_boot([&](const std::string& version, const fs::path&, const auto& info) {
    EXPECT_EQ(version, "1.0.0");
    EXPECT_EQ(info->bundle_version, "1.0.0");
    return shell::launch::ShutdownAction([&] { ++shutdown_calls; });
  });
  EXPECT_TRUE(error_windows().empty());
  EXPECT_TRUE(toolkit_.open_windows().empty()) << "the splash must be gone";
  EXPECT_FALSE(record_.cancelled()) << "boot's own close of the splash is no cancellation";
  auto shutdown = record_.shutdown();
  ASSERT_TRUE(shutdown && *shutdown);
  (*shutdown)();
  EXPECT_EQ(shutdown_calls, 1);
  const std::string log = log_text();
  EXPECT_NE(log.find("INFO launcher: 檢查更新失敗：無法連線\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO launcher: 內容包 1.0.0 已啟動（外殼 1）\n"), std::string::npos) << log;
}

TEST_F(Boot, FailedLaunchShowsTheErrorWindowBeforeTheSplashGoes) {
  run_boot([](const std::string&, const fs::path&, const auto&) -> shell::launch::ShutdownAction {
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
  auto events = toolkit_.events();
  auto created = std::find(events.begin(), events.end(),
                           "create " + std::to_string(errors[0].id) + " 青梧羅盤");
  auto splash_closed = std::find(events.begin(), events.end(), "close " + std::to_string(splash_));
  ASSERT_NE(created, events.end());
  ASSERT_NE(splash_closed, events.end());
  EXPECT_LT(created, splash_closed);
  EXPECT_FALSE(record_.started());

  const std::string log = log_text();
  EXPECT_NE(log.find("ERROR launcher: 內容包 1.0.0 啟動失敗\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR launcher: 無法啟動\n"), std::string::npos) << log;
}

TEST_F(Boot, SplashClosedBeforeTheStartCancelsQuietly) {
  toolkit_.close(splash_);
  EXPECT_TRUE(record_.cancelled());
  bool started = false;
  run_boot([&](const std::string&, const fs::path&, const auto&) {
    started = true;
    return shell::launch::ShutdownAction();
  });
  EXPECT_FALSE(started);
  EXPECT_TRUE(error_windows().empty());
  EXPECT_TRUE(toolkit_.open_windows().empty());
  EXPECT_EQ(log_text().find("無法啟動"), std::string::npos);
  EXPECT_TRUE(store_.state()["trying"].is_null()) << "no attempt had begun";
}

TEST_F(Boot, BundleWithoutShutdownActionStillCountsAsStarted) {
  run_boot([](const std::string&, const fs::path&, const auto&) {
    return shell::launch::ShutdownAction();
  });
  EXPECT_TRUE(record_.started());
  EXPECT_FALSE(record_.cancelled());
  auto shutdown = record_.shutdown();
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_FALSE(*shutdown) << "nothing to call after the GUI loop";
  EXPECT_TRUE(toolkit_.open_windows().empty());
}

// A launch state that cannot be written ends the start with its own message.
TEST_F(Boot, StoreErrorsShowTheErrorWindowWithTheirMessage) {
  std::ofstream(dir_.path() / "blocker") << "a file where a folder must go";
  shell::bundles::Store broken(dir_.path() / "blocker" / "bundles", "1.0.0");
  shell::launcher::BootContext context{
      toolkit_,
      broken,
      {"1.0.0", dir_.path()},
      dir_.path(),
      "mac",
      [](const std::string&, const fs::path&, const auto&) {
        return shell::launch::ShutdownAction();
      },
      [](const std::string&, double, std::uint64_t,
         const shell::update::FetchBounds&) -> std::string { throw std::runtime_error("offline"); },
      "",
      record_};
  shell::launcher::boot(context, splash_);
  auto errors = error_windows();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].spec.html.find("所有內容包都無法啟動"), std::string::npos);
  EXPECT_EQ(toolkit_.open_windows(), std::vector<shell::toolkit::WindowId>{errors[0].id});
  EXPECT_NE(log_text().find("ERROR launcher: 無法啟動\n"), std::string::npos);
}

}  // namespace
