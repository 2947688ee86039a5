// The second start: a start that finds the single-instance lock taken tells
// the running shell (over the channel of instance_channel.h) before it shows
// its notice, and the running shell hands that to its toolkit, whose
// second_start() calls the bundle's subscribers or brings a window forward.
//
// What travels is one fixed message per connection. The running shell reads
// at most SECOND_START_LIMIT bytes of a connection for at most
// SECOND_START_READ_TIME, and counts the connection only when the peer sent
// exactly SECOND_START_MESSAGE and ended it: anything else (empty, cut short,
// too long, the message twice, too slow) is ignored, without an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "shell/platform/instance_channel.h"
#include "shell/platform/lock.h"
#include "shell/toolkit/toolkit.h"

namespace shell::launcher {

inline constexpr std::string_view SECOND_START_MESSAGE = "korvalin-second-start 1\n";
inline constexpr std::size_t SECOND_START_LIMIT = 64;
inline constexpr std::chrono::milliseconds SECOND_START_READ_TIME{1000};
// How long the second start tries to reach the running shell before it
// shows its notice anyway.
inline constexpr std::chrono::milliseconds SECOND_START_SEND_TIME{1000};

// Whether one connection's bytes are a second start. Any thread.
bool is_second_start(const shell::platform::Received& received);

// The running shell's listener: a thread named "second-start" that takes one
// connection after another from `channel` and calls toolkit.second_start()
// for each that is a second start. Its end closes the channel, which wakes
// the thread, and joins it: it never holds up the shell's exit. Constructing
// thread only.
class SecondStartListener {
 public:
  SecondStartListener(shell::platform::InstanceChannel channel, shell::toolkit::Toolkit& toolkit);
  SecondStartListener(const SecondStartListener&) = delete;
  SecondStartListener& operator=(const SecondStartListener&) = delete;
  ~SecondStartListener();

 private:
  shell::platform::InstanceChannel _channel;
  shell::toolkit::Toolkit& _toolkit;
  std::thread _thread;
};

// Listens for second starts of `data_folder` while `lock` is held; nothing
// (and a WARNING in the log) when the channel cannot be made: the shell
// runs on without it. Main thread.
std::unique_ptr<SecondStartListener> listen_for_second_starts(
    const std::filesystem::path& data_folder, const shell::platform::LockHandle& lock,
    shell::toolkit::Toolkit& toolkit);

// The second start's half: tells the running shell of `data_folder`. A
// failure is logged (INFO) and swallowed: the notice comes either way.
// Returns whether the message went out. Any thread.
bool announce_second_start(const std::filesystem::path& data_folder);

}  // namespace shell::launcher
