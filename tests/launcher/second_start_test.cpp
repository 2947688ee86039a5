// The second start between two shells: what the running shell's listener
// takes from a connection, over the real channel, with the toolkit played by
// the fake core.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "shell/launcher/second_start.h"
#include "shell/platform/instance_channel.h"
#include "shell/platform/lock.h"
#include "tests/support/temp_folder.h"
#include "tests/toolkit/fake_toolkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::launcher::announce_second_start;
using shell::launcher::listen_for_second_starts;
using shell::launcher::SECOND_START_LIMIT;
using shell::launcher::SECOND_START_MESSAGE;
using shell::toolkit::testing::FakeToolkit;
using testing_support::TempFolder;

const std::string MESSAGE(SECOND_START_MESSAGE);

// Turns the fake's loop until `done`, for at most a generous while.
bool turn_until(FakeToolkit& tk, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    tk.run_pending();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A peer that connects, writes `bytes`, and stays silent without ending
// the connection; closed by its end.
struct SilentPeer {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SilentPeer(const fs::path& data, const std::string& bytes) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = shell::platform::instance_channel_name(data).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~SilentPeer() { ::close(fd); }
};

struct Running {
  TempFolder temp;
  fs::path data = temp.path();
  std::optional<shell::platform::LockHandle> lock = shell::platform::acquire_lock(data);
  FakeToolkit tk;
  std::atomic<int> starts{0};
  std::unique_ptr<shell::launcher::SecondStartListener> listener;

  Running() {
    tk.on_second_start([this] { ++starts; });
    listener = listen_for_second_starts(data, *lock, tk);
  }
};

// Only the one message, whole, on a connection of its own counts. Each case
// is followed by a real second start, which the listener takes after it:
// once that one has counted, the case has been read and judged.
TEST(SecondStartListener, CountsTheOneMessageAndIgnoresEverythingElse) {
  struct Case {
    const char* name;
    std::string sent;
    bool silent;  // the peer does not end its connection
    int counted;
  };
  const std::vector<Case> cases = {
      {"the message", MESSAGE, false, 1},
      {"empty", "", false, 0},
      {"without its newline", MESSAGE.substr(0, MESSAGE.size() - 1), false, 0},
      {"cut short", MESSAGE.substr(0, 5), false, 0},
      {"another version", "korvalin-second-start 2\n", false, 0},
      {"twice on one connection", MESSAGE + MESSAGE, false, 0},
      {"the message with more after it", MESSAGE + "x", false, 0},
      {"too long", std::string(SECOND_START_LIMIT + 1, 'x'), false, 0},
      {"far too long", MESSAGE + std::string(100000, 'x'), false, 0},
      {"the message, then silence", MESSAGE, true, 0},
  };
  Running shell;
  ASSERT_TRUE(shell.listener);
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SilentPeer> silent;
    if (c.silent) {
      silent.emplace(shell.data, c.sent);
    } else {
      std::thread peer([&] {
        try {
          shell::platform::send_to_instance(shell.data, c.sent, 5s);
        } catch (const std::system_error&) {
          // Past the limit the listener stops reading: the rest may not go.
        }
      });
      peer.join();
    }
    ASSERT_TRUE(announce_second_start(shell.data));
    expected += c.counted + 1;
    ASSERT_TRUE(turn_until(shell.tk, [&] { return shell.starts >= expected; }));
    EXPECT_EQ(shell.starts, expected);
  }
}

TEST(SecondStartListener, WithoutSubscribersTheWindowComesForward) {
  TempFolder temp;
  auto lock = shell::platform::acquire_lock(temp.path());
  FakeToolkit tk;
  shell::toolkit::WindowSpec spec;
  spec.title = "main";
  const auto window = tk.create_window(spec);
  auto listener = listen_for_second_starts(temp.path(), *lock, tk);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(announce_second_start(temp.path()));
  const std::string raised = "focus " + std::to_string(window);
  EXPECT_TRUE(turn_until(tk, [&] {
    const auto events = tk.events();
    return std::find(events.begin(), events.end(), raised) != events.end();
  }));
}

TEST(SecondStartListener, TheEndOfTheListenerEndsTheChannel) {
  Running shell;
  ASSERT_TRUE(announce_second_start(shell.data));  // the control: it listens
  ASSERT_TRUE(turn_until(shell.tk, [&] { return shell.starts == 1; }));
  {
    // A peer in the middle of its connection does not hold the end up.
    SilentPeer silent(shell.data, "korv");
    shell.listener.reset();
  }
  EXPECT_FALSE(fs::exists(shell::platform::instance_channel_name(shell.data)));
  EXPECT_FALSE(announce_second_start(shell.data));
  // Another listener for the same folder can start once this one is gone.
  shell.listener = listen_for_second_starts(shell.data, *shell.lock, shell.tk);
  ASSERT_TRUE(shell.listener);
  ASSERT_TRUE(announce_second_start(shell.data));
  EXPECT_TRUE(turn_until(shell.tk, [&] { return shell.starts == 2; }));
}

}  // namespace
