// The fixture of the tests that drive the GTK/WebKit backend's real windows
// from the web side: pages, polling, real pointer clicks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/log/log.h"
#include "shell/toolkit/external.h"
#include "shell/toolkit/gtk/gtk_testing.h"
#include "shell/toolkit/toolkit.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "toolkit_test_support.h"

namespace gtk_web_test {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::toolkit::Toolkit;
using shell::toolkit::WindowId;
using shell::toolkit::WindowSpec;
using toolkit_test::eventually;
using toolkit_test::Watchdog;

inline WindowSpec page(const std::string& title, const std::string& html) {
  WindowSpec s;
  s.title = title + " " + std::to_string(getpid());
  s.html = html;
  s.width = 400;
  s.height = 300;
  return s;
}

// Polls a page variable that an asynchronous script fills in.
inline std::optional<json> await_value(Toolkit& tk, WindowId w, const std::string& expression) {
  std::optional<std::string> value;
  eventually([&] {
    value = tk.evaluate_js(w, expression);
    return value.has_value();
  });
  if (!value) return std::nullopt;
  return json::parse(*value);
}

// A data: URL of `html`, escaped so that it survives inside a double-quoted
// attribute.
inline std::string data_url(const std::string& html) {
  std::string url = "data:text/html,";
  for (char c : html) {
    if (c == '<' || c == '>' || c == '"' || c == '#' || c == '%' || c == ' ' || c == '\'' ||
        c == '&') {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
      url += buffer;
    } else {
      url += c;
    }
  }
  return url;
}

// Records the URLs the toolkit hands to the external opener, instead of
// starting a browser, for as long as it lives. The opener is called on the
// GUI thread while the test reads from another.
class RecordedOpens {
 public:
  RecordedOpens() {
    shell::toolkit::set_external_opener([this](const std::string& url) {
      std::lock_guard lock(_mutex);
      _urls.push_back(url);
    });
  }
  ~RecordedOpens() { shell::toolkit::set_external_opener({}); }
  RecordedOpens(const RecordedOpens&) = delete;
  RecordedOpens& operator=(const RecordedOpens&) = delete;

  std::vector<std::string> urls() const {
    std::lock_guard lock(_mutex);
    return _urls;
  }
  std::size_t count() const { return urls().size(); }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _urls;
};

// The process log, in a folder of its own, for as long as this lives. The
// shell logs every navigation, response and download it refuses (the first
// few of each window in full), so a test that checks that a page's attempt
// had no effect first waits here for the shell to have seen and refused it:
// without that, "nothing happened" would hold as well when the attempt simply
// had not been made yet.
class RefusalLog {
 public:
  RefusalLog() { shell::log::attach_file(file()); }
  ~RefusalLog() { shell::log::detach(); }
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // How many log lines hold `text` now.
  std::size_t count(const std::string& text) const {
    const std::string log = fs::exists(file()) ? testing_support::read_bytes(file()) : "";
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Whether `times` lines come to hold `text` (a hang is bounded).
  bool shows(const std::string& text, std::size_t times = 1) const {
    return eventually([&] { return count(text) >= times; });
  }

 private:
  fs::path file() const { return _dir.path() / "launcher.log"; }
  testing_support::TempFolder _dir;
};

// The lines the shell writes when it keeps a page from leaving, or from
// opening more than one outside link per press.
inline constexpr const char* REFUSED_PAGE = "視窗只顯示自己的內容，已拒絕前往：";
inline constexpr const char* REFUSED_LINK = "一次點按只開啟一個外部連結，已拒絕：";
inline constexpr const char* REFUSED_DOWNLOAD = "視窗不下載檔案，已取消：";

// Prints the id of the top-level window under the pointer (0 for none). Asked
// of the X server itself: xdotool names only windows a window manager has
// marked, and this display has none.
inline constexpr const char* POINTER_WINDOW =
    "/usr/bin/python3 -c 'from Xlib import display\n"
    "child = display.Display().screen().root.query_pointer().child\n"
    "print(child.id if child else 0)'";

// Presses and releases the pointer's first button at (x, y) inside the
// window titled exactly `title`, as a user would: the X server delivers it.
// The display has no window manager and is shared with the other tests, any
// of whose windows may be mapped over the click point at any moment; so the
// pointer is moved first, and the press is made only once the window under it
// is this one (raised again otherwise). The tests that click also share one
// ctest resource lock, so two of them never aim at the same spot.
inline void click_at(const std::string& title, int x, int y) {
  const std::string window = toolkit_test::window_id(title);
  ASSERT_FALSE(window.empty()) << "no window titled " << title;
  const bool under_pointer = toolkit_test::eventually(
      [&] {
        toolkit_test::shell_output("xdotool windowmove --sync " + window + " 760 40 windowraise " +
                                   window);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        toolkit_test::shell_output("xdotool mousemove --window " + window + " " +
                                   std::to_string(x) + " " + std::to_string(y));
        return toolkit_test::shell_output(POINTER_WINDOW) == window + "\n";
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(under_pointer) << "another window stays over " << title;
  toolkit_test::shell_output("xdotool click 1");
}

class GtkWeb : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; ./dev test runs these under Xvfb";
    tk = shell::toolkit::make_gtk_toolkit();
  }

  // Creates a window that run() closes when the test body is done, however it ends.
  WindowId open(const WindowSpec& spec) {
    const WindowId id = tk->create_window(spec);
    windows.push_back(id);
    return id;
  }

  // Runs `body` on the boot thread beside the GUI loop; a failed assertion or
  // an exception in it still closes the windows, so the loop ends.
  void run(const std::function<void()>& body) {
    Watchdog guard("run()", 120);
    tk->run([&] {
      try {
        body();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the test body threw: " << error.what();
      }
      for (WindowId w : windows) tk->destroy(w);
    });
  }

  std::unique_ptr<Toolkit> tk;
  std::vector<WindowId> windows;
};

}  // namespace gtk_web_test
