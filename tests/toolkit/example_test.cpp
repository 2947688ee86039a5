// The worked example bundle of docs/bundle-api.md (examples/tasks): packed,
// signed and installed the way a release is, then started on the fake
// toolkit and driven through its page's calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/embed.h>

#include "shell/bundles/store.h"
#include "shell/sequence/launcher_info.h"
#include "shell/runtime/loader.h"
#include "shell/runtime/toolkit_module.h"
#include "shell/toolkit/bundle_files.h"
#include "shell/toolkit/external.h"
#include "tests/toolkit/fake_toolkit.h"
#include "tests/support/release_tool.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using nlohmann::json;
using testing_support::read_bytes;

const fs::path EXAMPLE = fs::path(KORVALIN_SOURCE_DIR) / "examples" / "tasks";

// Runs the release tool in `dir`; its standard output, or a failed test.
std::string release_tool(const fs::path& dir, const std::string& args) {
  const testing_support::ToolRun run = testing_support::run_release_tool(dir, args);
  EXPECT_EQ(run.status, 0) << args << ": " << run.err;
  return run.out;
}

TEST(ExampleBundle, PacksSignsInstallsAndRunsWithItsBridgeAndCloseVeto) {
  testing_support::TempFolder dir;
  // A copy without byte-code caches a developer run may have left behind.
  fs::copy(EXAMPLE, dir.path() / "tasks", fs::copy_options::recursive);
  for (auto it = fs::recursive_directory_iterator(dir.path() / "tasks");
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "__pycache__") {
      fs::remove_all(it->path());
      break;
    }
  }
  const std::string keygen = release_tool(dir.path(), "keygen keys");
  const std::string public_key = keygen.substr(0, keygen.find('\n'));
  release_tool(dir.path(), "pack tasks tasks.zip");
  const json release = json::parse(release_tool(
      dir.path(), "sign --key keys/release-key.pem --version 1.0.0 --min-shell 1 tasks.zip"));
  const shell::bundles::Store store(dir.path() / "bundles", "0.0.1");
  const fs::path folder = store.install(
      {release["version"], release["sha256"], release["signature"], release["min_shell"]},
      read_bytes(dir.path() / "tasks.zip"), public_key);
  for (const char* asset : {"web/index.html", "web/app.js", "web/style.css", "web/icon.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / asset)) << asset;
  }

  const fs::path data_home = dir.path() / "data";
  const fs::path window_file = data_home / "Korvalin" / "example-tasks-window.json";
  shell::toolkit::testing::FakeToolkit tk;
  shell::sequence::StartFunction start;
  {
    py::gil_scoped_acquire gil;
    // Python's os.environ is its own copy, taken when the interpreter started.
    py::module_::import("os").attr("environ")["XDG_DATA_HOME"] = data_home.string();
    start = shell::runtime::import_and_launch(shell::runtime::bind_toolkit(tk));
  }
  auto info = std::make_shared<shell::sequence::LauncherInfo>(store, "1.0.0", std::nullopt);
  py::gil_scoped_release release_gil;
  // The events the page was sent so far, as {name, payload}.
  auto events = [&] {
    tk.run_pending();  // emit() hands its events to the loop
    std::vector<json> sent;
    for (const std::string& line : tk.events()) {
      if (line.rfind("event ", 0) == 0) sent.push_back(json::parse(line.substr(line.find('{'))));
    }
    return sent;
  };
  auto event = [](const char* name, json payload) {
    return json{{"name", name}, {"payload", std::move(payload)}};
  };
  start("1.0.0", folder, info);

  // The window shows the bundle's own page, served from the installed folder,
  // centred at its default size on a first start.
  ASSERT_EQ(tk.open_windows().size(), 1u);
  const shell::toolkit::WindowId w = tk.open_windows().front();
  const shell::toolkit::WindowSpec first = tk.windows().front().spec;
  EXPECT_EQ(first.url, "app://bundle/web/index.html");
  EXPECT_EQ(std::make_pair(first.width, first.height), std::make_pair(520, 560));
  EXPECT_FALSE(first.position.has_value());
  EXPECT_EQ(shell::toolkit::bundle_folder(), folder);
  EXPECT_TRUE(shell::toolkit::resolve_bundle_file(folder, "web/app.js").has_value());

  // Python -> page: the stored list and the version once the page has loaded.
  tk.finish_load(w);
  EXPECT_EQ(events(),
            (std::vector<json>{event("render", {{"items", json::array()}, {"saved", true}}),
                               event("version", "1.0.0")}));

  // Page -> Python.
  auto call = [&](const std::string& method, const std::string& args) {
    return tk.call_bridge(w, method, args);
  };
  const auto added = call("add", R"(["買牛奶"])");
  ASSERT_TRUE(added.first) << added.second;
  EXPECT_EQ(json::parse(added.second),
            json::parse(R"({"items":[{"text":"買牛奶","done":false}],"saved":false})"));
  const auto empty = call("add", R"(["   "])");
  EXPECT_EQ(empty, std::make_pair(false, std::string("請輸入待辦事項")));
  EXPECT_FALSE(call("_state", "[]").first);
  ASSERT_TRUE(call("toggle", "[0]").first);

  // "匯出…": a save dialog; the list goes to the file the user chose, and
  // nothing is written when the user cancels.
  const fs::path exported = dir.path() / "清單.txt";
  for (const bool cancel : {true, false}) {
    std::pair<bool, std::string> answer;
    std::atomic<bool> answered = false;
    std::thread page([&] {
      answer = call("export", "[]");
      answered = true;
    });
    const auto dialog = tk.wait_for_dialog(w);
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(dialog->family, shell::toolkit::DialogRequest::Family::SAVE_FILE);
    EXPECT_EQ(dialog->file_name, "待辦清單.txt");
    ASSERT_FALSE(dialog->filters.empty());
    EXPECT_EQ(dialog->filters.front().patterns, std::vector<std::string>{"*.txt"});
    shell::toolkit::DialogResult chosen;
    if (!cancel) chosen.paths = {exported.string()};
    EXPECT_TRUE(tk.answer_dialog(w, chosen));
    // This thread is the GUI thread: the page's answer comes through its loop.
    while (!answered) {
      tk.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    page.join();
    ASSERT_TRUE(answer.first) << answer.second;
    EXPECT_EQ(json::parse(answer.second), cancel ? json(nullptr) : json(exported.string()));
    EXPECT_EQ(fs::exists(exported), !cancel);
  }
  EXPECT_EQ(read_bytes(exported), "[x] 買牛奶\n");

  // Unsaved: the user's close is refused and the page asked to confirm.
  EXPECT_FALSE(tk.close(w));
  EXPECT_EQ(tk.open_windows(), std::vector<shell::toolkit::WindowId>{w});
  EXPECT_EQ(events().back(), event("confirm-close", nullptr));

  // The user moves and resizes the window, then maximises it: only the
  // normal window's geometry is kept.
  tk.report_geometry(w, {600, 700}, {40, 30});
  tk.report_state(w, shell::toolkit::WindowState::MAXIMIZED);
  tk.report_geometry(w, {1280, 800}, {0, 0});

  // "儲存並關閉": saved, then destroyed without asking again.
  EXPECT_TRUE(call("save_and_close", "[]").first);
  EXPECT_TRUE(tk.open_windows().empty());
  EXPECT_EQ(json::parse(read_bytes(data_home / "Korvalin" / "example-tasks.json")),
            json::parse(R"([{"text":"買牛奶","done":true}])"));
  EXPECT_EQ(json::parse(read_bytes(window_file)),
            json::parse(R"({"width":600,"height":700,"x":40,"y":30})"));

  // The next start opens the window where the user left it; a file it
  // cannot use gives the default size, centred.
  for (const std::string& stored :
       {std::string(read_bytes(window_file)), std::string(R"({"width":"wide","x":5})")}) {
    testing_support::write_bytes(window_file, stored);
    {
      py::gil_scoped_acquire gil;
      start = shell::runtime::import_and_launch(shell::runtime::bind_toolkit(tk));
    }
    start("1.0.0", folder, info);
    const shell::toolkit::WindowSpec again = tk.windows().back().spec;
    const bool usable = stored.find("wide") == std::string::npos;
    EXPECT_EQ(std::make_pair(again.width, again.height),
              usable ? std::make_pair(600, 700) : std::make_pair(520, 560));
    EXPECT_EQ(again.position,
              usable ? std::optional<shell::toolkit::Position>({40, 30}) : std::nullopt);
    tk.destroy(tk.open_windows().front());
  }
  py::gil_scoped_acquire gil;
  py::module_::import("os").attr("environ").attr("pop")("XDG_DATA_HOME", py::none());
}

TEST(BuiltInBundle, ShellDownloadLinkOpensInTheBrowser) {
  testing_support::TempFolder dir;
  fs::create_directories(dir.path() / "bundles");
  const shell::bundles::Store store(dir.path() / "bundles", "0.0.1");
  shell::toolkit::testing::FakeToolkit tk;
  std::vector<std::string> opened;
  shell::toolkit::set_external_opener([&](const std::string& url) { opened.push_back(url); });
  shell::sequence::StartFunction start;
  {
    py::gil_scoped_acquire gil;
    start = shell::runtime::import_and_launch(shell::runtime::bind_toolkit(tk));
  }
  const std::string url = "https://updates.example.com/shell/青梧羅盤-2.dmg";
  auto info = std::make_shared<shell::sequence::LauncherInfo>(store, "1.0.0", url);
  {
    py::gil_scoped_release release_gil;
    start("1.0.0", fs::path(KORVALIN_SOURCE_DIR) / "src", info);
    ASSERT_EQ(tk.open_windows().size(), 1u);
    const shell::toolkit::WindowId w = tk.open_windows().front();
    const std::string html = tk.windows().front().spec.html;
    EXPECT_NE(html.find("下載新版外殼"), std::string::npos);
    EXPECT_NE(html.find("open_shell_update"), std::string::npos)
        << "the link does not use the bridge";
    // What the link's click handler calls.
    EXPECT_EQ(tk.call_bridge(w, "open_shell_update", "[]"),
              std::make_pair(true, std::string("true")));
    tk.destroy(w);
  }
  shell::toolkit::set_external_opener({});
  EXPECT_EQ(opened, std::vector<std::string>{url});
}

}  // namespace
