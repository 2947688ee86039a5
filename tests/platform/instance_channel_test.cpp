// The channel between starts on POSIX: who may reach it, what a connection
// yields, a socket left behind, and the end of the listener.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "shell/platform/instance_channel.h"
#include "shell/platform/lock.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::platform::acquire_lock;
using shell::platform::instance_channel_name;
using shell::platform::InstanceChannel;
using shell::platform::Received;
using shell::platform::send_to_instance;
using testing_support::TempFolder;

// A folder as the data folder is: the user's alone.
struct DataFolder {
  TempFolder temp;
  fs::path path = temp.path() / "data";
  DataFolder() {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
  }
};

// A raw client socket connected to the channel of `data`.
int connect_raw(const fs::path& data) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = instance_channel_name(data).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

// Leaves a socket file at the channel's name with nobody listening, as a
// shell that was killed does.
void leave_dead_socket(const fs::path& data) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = instance_channel_name(data).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(instance_channel_name(data)));
}

TEST(InstanceChannel, OnlyTheUserReachesItFromItsFirstMoment) {
  DataFolder data;
  auto lock = acquire_lock(data.path);
  ASSERT_TRUE(lock);
  // With no umask at all, a socket bound as it comes would be 0777.
  const mode_t old_mask = ::umask(0);
  std::optional<InstanceChannel> channel;
  try {
    channel.emplace(InstanceChannel::listen(data.path, *lock));
  } catch (...) {
    ::umask(old_mask);
    throw;
  }
  ::umask(old_mask);
  struct stat made {};
  ASSERT_EQ(::lstat(instance_channel_name(data.path).c_str(), &made), 0);
  EXPECT_TRUE(S_ISSOCK(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0600u);

  send_to_instance(data.path, "hello", 1s);
  const std::optional<Received> received = channel->receive(16, 5s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes, "hello");
  EXPECT_TRUE(received->whole);
}

TEST(InstanceChannel, AFolderOthersMayWriteInGetsNoChannel) {
  DataFolder data;
  auto lock = acquire_lock(data.path);
  ASSERT_TRUE(lock);
  for (fs::perms wide : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(data.path, fs::perms::owner_all | wide);
    EXPECT_THROW(InstanceChannel::listen(data.path, *lock), std::system_error);
    EXPECT_FALSE(fs::exists(instance_channel_name(data.path)));
  }
  fs::permissions(data.path, fs::perms::owner_all);
  EXPECT_NO_THROW(InstanceChannel::listen(data.path, *lock));  // the control
}

TEST(InstanceChannel, AConnectionYieldsWhatItSentBoundedInSizeAndTime) {
  DataFolder data;
  auto lock = acquire_lock(data.path);
  auto channel = InstanceChannel::listen(data.path, *lock);
  struct Case {
    std::string sent;
    std::string received;
    bool whole;
  };
  const Case cases[] = {
      {"", "", true},
      {"12345678", "12345678", true},                // exactly the limit
      {"123456789", "123456789", false},             // one past: read no further
      {std::string(5000, 'x'), "xxxxxxxxx", false},  // far past
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    std::thread peer([&] {
      try {
        send_to_instance(data.path, c.sent, 5s);
      } catch (const std::system_error&) {
        // The listener stops reading past the limit: a long send may fail.
      }
    });
    const std::optional<Received> received = channel.receive(8, 5s);
    peer.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, c.received);
    EXPECT_EQ(received->whole, c.whole);
  }
  // A peer that sends part and then nothing, without ending: what came, not
  // whole, once the time is up.
  const int slow = connect_raw(data.path);
  ASSERT_EQ(::write(slow, "1234", 4), 4);
  const std::optional<Received> received = channel.receive(8, 200ms);
  ::close(slow);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes, "1234");
  EXPECT_FALSE(received->whole);
}

TEST(InstanceChannel, CloseWakesTheWaitAndTheEndRemovesTheSocket) {
  DataFolder data;
  auto lock = acquire_lock(data.path);
  {
    auto channel = InstanceChannel::listen(data.path, *lock);
    std::optional<std::optional<Received>> result;
    std::thread waiter([&] { result = channel.receive(8, 5s); });
    // Closing before the wait has begun wakes it as well.
    channel.close();
    waiter.join();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(channel.receive(8, 5s));  // for good
    // A slow peer's read is cut short too.
    const int slow = connect_raw(data.path);
    EXPECT_FALSE(channel.receive(8, 5s));
    ::close(slow);
    EXPECT_TRUE(fs::is_socket(instance_channel_name(data.path)));
  }
  EXPECT_FALSE(fs::exists(instance_channel_name(data.path)));
  EXPECT_THROW(send_to_instance(data.path, "x", 1s), std::system_error);
}

TEST(InstanceChannel, ALiveListenerIsKeptAndALeftSocketReplaced) {
  DataFolder data;
  auto lock = acquire_lock(data.path);
  {
    auto first = InstanceChannel::listen(data.path, *lock);
    try {
      InstanceChannel::listen(data.path, *lock);
      ADD_FAILURE() << "a second listener took the channel";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::address_in_use);
    }
    // The first still has it. The refused listener's probe reached it as
    // an empty connection, which is all it ever sends.
    const auto probe = first.receive(8, 5s);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->bytes, "");
    send_to_instance(data.path, "first", 1s);
    const auto received = first.receive(8, 5s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, "first");
  }
  // A killed shell's socket: nobody answers at it; the next holder of the
  // lock takes its place. Until then a second start fails at once.
  leave_dead_socket(data.path);
  EXPECT_THROW(send_to_instance(data.path, "x", 1s), std::system_error);
  auto next = InstanceChannel::listen(data.path, *lock);
  send_to_instance(data.path, "next", 1s);
  const auto received = next.receive(8, 5s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes, "next");
}

TEST(InstanceChannel, NobodyListeningFailsTheSender) {
  DataFolder data;
  try {
    send_to_instance(data.path, "x", 1s);
    ADD_FAILURE() << "sent to nobody";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  // A data folder too deep for a socket's path: refused, not cut short.
  const fs::path deep = data.path / std::string(120, 'd');
  fs::create_directory(deep);
  EXPECT_THROW(send_to_instance(deep, "x", 1s), std::system_error);
  auto lock = acquire_lock(deep);
  ASSERT_TRUE(lock);
  EXPECT_THROW(InstanceChannel::listen(deep, *lock), std::system_error);
}

}  // namespace
