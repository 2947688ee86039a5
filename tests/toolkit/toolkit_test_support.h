// Small fixtures shared by the toolkit tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "shell/toolkit/toolkit.h"

namespace toolkit_test {

// A window whose content is a paragraph of its title.
inline shell::toolkit::WindowSpec spec(const std::string& title) {
  shell::toolkit::WindowSpec s;
  s.title = title;
  s.html = "<p>" + title + "</p>";
  return s;
}

// Ends the test process with a message if the guarded scope has not finished
// within `seconds`: a toolkit that blocks a caller forever would otherwise
// hang the test until ctest's own time-out, without saying where.
class Watchdog {
 public:
  Watchdog(std::string what, int seconds) : _what(std::move(what)) {
    _thread = std::thread([this, seconds] {
      std::unique_lock lock(_mutex);
      if (!_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return _finished; })) {
        std::fprintf(stderr, "%s did not finish within %d s\n", _what.c_str(), seconds);
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(_mutex);
      _finished = true;
    }
    _done.notify_all();
    _thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string _what;
  std::mutex _mutex;
  std::condition_variable _done;
  bool _finished = false;
  std::thread _thread;
};

// Runs a shell command (a test's own, fixed text), returning its standard
// output; fails the test on a non-zero status.
inline std::string shell_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 256> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
    out.append(buffer.data(), n);
  const int status = pclose(pipe.release());
  if (status != 0) ADD_FAILURE() << command << " exited with " << status << ": " << out;
  return out;
}

// Polls `done` until it holds or `limit` passes; WebKit's first load takes a
// while on a busy machine, so limits are generous and only bound a hang.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The X id of the window titled exactly `title`, or "" when none appears
// within `limit`. Tests share one display, and xdotool's search dies of an X
// error when another program's window vanishes while it walks the window
// tree (its own --sync wait gives up the same way), so the search is simply
// asked again.
inline std::string window_id(const std::string& title,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::string id;
  eventually(
      [&] {
        const std::string command = "xdotool search --name '^" + title + "$' 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
        if (!pipe) return false;
        std::string out;
        std::array<char, 256> buffer;
        while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
          out.append(buffer.data(), n);
        id = out.substr(0, out.find('\n'));
        return !id.empty();
      },
      limit);
  return id;
}

}  // namespace toolkit_test
