// The channel between starts of the shell on POSIX systems: a Unix socket,
// "launcher.sock" in the data folder. Only the user reaches it: the socket is
// made 0600 before it is bound (so it never exists wider), the folder must be
// writable by the user alone (nobody else can swap the socket), and a peer of
// another user (root, who ignores modes) is turned away after accept.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "shell/platform/instance_channel.h"

namespace fs = std::filesystem;

namespace shell::platform {

namespace {

constexpr const char* SOCKET_NAME = "launcher.sock";

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes a descriptor at the end of a scope unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

sockaddr_un address_of(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  // The kernel's limit on a socket's path (about 100 bytes): a longer data
  // folder has no channel, and the caller carries on without one.
  if (text.size() >= sizeof(address.sun_path)) fail(ENAMETOOLONG, text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Sockets are close-on-exec from the start where the system can (Linux),
// else right after: a child process started meanwhile may keep one open.
int new_socket() {
#if defined(SOCK_CLOEXEC)
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  if (fd < 0) fail(errno, "socket");
  return fd;
}

// A connection waiting on `listener`, non-blocking; -1 when none is left.
int accept_peer(int listener) {
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  return fd;
#endif
}

// Whether a listener answers at `address` now. A connect to a Unix socket
// completes or fails at once.
bool answers(const sockaddr_un& address) {
  Fd probe(new_socket());
  return ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// Whether the peer of a connected socket runs as this process's user.
bool same_user(int fd) {
#if defined(__linux__)
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

struct InstanceChannel::State {
  fs::path path;
  int listener = -1;
  // close() writes to wake[1]; receive() polls wake[0] beside its socket.
  int wake[2] = {-1, -1};
  // The socket file this channel made: removed at the end only while it is
  // still this one.
  dev_t device = 0;
  ino_t inode = 0;

  ~State() {
    struct stat now {};
    if (listener >= 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == device &&
        now.st_ino == inode) {
      ::unlink(path.c_str());
    }
    for (int fd : {listener, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

fs::path instance_channel_name(const fs::path& data_folder) { return data_folder / SOCKET_NAME; }

InstanceChannel InstanceChannel::listen(const fs::path& data_folder, const LockHandle&) {
  struct stat folder {};
  if (::stat(data_folder.c_str(), &folder) != 0) fail(errno, data_folder.string());
  // Anyone else who can write in the folder could put their own socket in
  // our socket's place between two starts.
  if (folder.st_uid != ::geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail(EPERM, data_folder.string() + " is writable by others");
  }
  auto state = std::make_unique<State>();
  state->path = instance_channel_name(data_folder);
  const sockaddr_un address = address_of(state->path);
  if (answers(address)) fail(EADDRINUSE, state->path.string());
  // Nobody answers, and this process holds the lock: what is there was left
  // by a shell that ended without removing it.
  if (::unlink(state->path.c_str()) != 0 && errno != ENOENT) fail(errno, state->path.string());

  Fd listener(new_socket());
  // The socket file takes the socket's mode (less the umask) at bind: 0600
  // from its first moment, without touching the process-wide umask.
  if (::fchmod(listener.fd, S_IRUSR | S_IWUSR) != 0) fail(errno, "fchmod");
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    fail(errno, state->path.string());
  }
  struct stat made {};
  if (::lstat(state->path.c_str(), &made) != 0) fail(errno, state->path.string());
  state->device = made.st_dev;
  state->inode = made.st_ino;
  state->listener = listener.release();
  // A system whose bind ignores the socket's own mode: not listening yet,
  // so nobody has connected through the wider mode.
  if ((made.st_mode & 0777) != (S_IRUSR | S_IWUSR) &&
      ::chmod(state->path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    fail(errno, state->path.string());
  }
  if (::listen(state->listener, 4) != 0) fail(errno, state->path.string());
  // A peer that left before accept() must not leave it blocking.
  ::fcntl(state->listener, F_SETFL, O_NONBLOCK);
  if (::pipe(state->wake) != 0) fail(errno, "pipe");
  for (int fd : state->wake) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(state->wake[1], F_SETFL, O_NONBLOCK);
  return InstanceChannel(std::move(state));
}

InstanceChannel::InstanceChannel(std::unique_ptr<State> state) : _state(std::move(state)) {}
InstanceChannel::InstanceChannel(InstanceChannel&&) noexcept = default;
InstanceChannel::~InstanceChannel() = default;

void InstanceChannel::close() noexcept {
  if (!_state) return;
  // A full pipe already wakes every wait; the byte is never read.
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(_state->wake[1], &byte, 1);
}

std::optional<Received> InstanceChannel::receive(std::size_t limit,
                                                 std::chrono::milliseconds timeout) {
  if (!_state) return std::nullopt;
  for (;;) {
    pollfd waits[2] = {{_state->wake[0], POLLIN, 0}, {_state->listener, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail(errno, "poll");
    }
    if (waits[0].revents != 0) return std::nullopt;
    if (waits[1].revents == 0) continue;
    Fd peer(accept_peer(_state->listener));
    if (peer.fd < 0) continue;  // the peer gave up already, or a signal came
    if (!same_user(peer.fd)) continue;

    Received received;
    const Clock::time_point deadline = Clock::now() + timeout;
    char buffer[256];
    for (;;) {
      pollfd reads[2] = {{_state->wake[0], POLLIN, 0}, {peer.fd, POLLIN, 0}};
      const int ready = ::poll(reads, 2, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (reads[0].revents != 0) return std::nullopt;
      if (ready <= 0) return received;  // too slow: what came so far, not whole
      const ssize_t got =
          ::read(peer.fd, buffer, std::min(sizeof(buffer), limit + 1 - received.bytes.size()));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return received;
      if (got == 0) {
        received.whole = true;
        return received;
      }
      received.bytes.append(buffer, static_cast<std::size_t>(got));
      if (received.bytes.size() > limit) return received;
    }
  }
}

void send_to_instance(const fs::path& data_folder, std::string_view bytes,
                      std::chrono::milliseconds timeout) {
  const fs::path path = instance_channel_name(data_folder);
  const sockaddr_un address = address_of(path);
  Fd fd(new_socket());
  ::fcntl(fd.fd, F_SETFL, O_NONBLOCK);
  // A Unix socket's connect ends at once: no listener, refused; a full
  // backlog, EAGAIN (a shell too busy to take it now).
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    fail(errno, path.string());
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) fail(errno, path.string());
    pollfd wait{fd.fd, POLLOUT, 0};
    if (::poll(&wait, 1, remaining_ms(deadline)) == 0) fail(ETIMEDOUT, path.string());
  }
}

}  // namespace shell::platform
