// The channel by which a second start of the shell reaches the running one:
// private to the user and to the data folder. Implementations:
// instance_channel_posix.cpp (a Unix socket in the data folder, mode 0600,
// peers of the same user only) and instance_channel_win.cpp (a named pipe
// named after the data folder, open to the current user only, no remote
// clients). What travels over it is the caller's business; the channel only
// bounds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/lock.h"

namespace shell::platform {

// What one connection sent: `bytes`, at most the limit given to receive()
// plus one, and `whole` when the peer ended it within the limit and in time.
struct Received {
  std::string bytes;
  bool whole = false;
};

// The listening end, held by the shell that holds the single-instance lock.
// Move-only; its end removes the socket (POSIX) or closes the pipe.
class InstanceChannel {
 public:
  // Listens for `data_folder`. Asking for the lock handle means only the
  // lock's holder may listen, and so may replace a socket left behind by a
  // shell that ended without removing it. Throws std::system_error when a
  // listener already answers there, when the folder is writable by anyone
  // but the user, or when the channel cannot be made. Any thread.
  static InstanceChannel listen(const std::filesystem::path& data_folder, const LockHandle& lock);

  InstanceChannel(InstanceChannel&&) noexcept;
  InstanceChannel& operator=(InstanceChannel&&) = delete;
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;
  ~InstanceChannel();

  // Waits for the next connection and reads what it sends until the peer
  // ends it, `limit` bytes have been passed, or `timeout` has gone by since
  // it connected. Nothing once close() has been called (also when it is
  // called during the wait, which it wakes). One thread at a time.
  std::optional<Received> receive(std::size_t limit, std::chrono::milliseconds timeout);

  // Ends receive()'s wait, now and for good. Any thread, any number of times.
  void close() noexcept;

  struct State;

 private:
  explicit InstanceChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> _state;
};

// Connects to the channel of `data_folder`, writes `bytes` and ends the
// connection, giving up after about `timeout`. Throws std::system_error when
// nobody listens there (at once) or the listener does not take the bytes in
// time. Any thread.
void send_to_instance(const std::filesystem::path& data_folder, std::string_view bytes,
                      std::chrono::milliseconds timeout);

// The channel's name for `data_folder`: the socket's path on POSIX, the
// pipe's name on Windows. Any thread.
std::filesystem::path instance_channel_name(const std::filesystem::path& data_folder);

}  // namespace shell::platform
