#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "shell/bundles/store.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using shell::bundles::serialize_state;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// The state after the helper's change number n (0: the state it starts from).
// The unknown key makes each write span several pages, so that a write in
// place could be caught half done.
std::string state_after(long n) {
  ordered_json state = ordered_json::object();
  state["bad"] = {"0.9.0"};
  state["good"] = "1.0.0";
  state["trying"] = n == 0 ? ordered_json(nullptr) : ordered_json("1.0." + std::to_string(n));
  state["strikes"] = {{"0.9.0", 2}};
  state["history"] = std::string(12 * 1024, 'h');
  return serialize_state(state);
}

// Reads the rest of what the helper announced (`text` is what was read
// already); the last complete line is the change it had begun when it died.
long last_announced(int fd, std::string text) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  long last = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    last = std::stol(text.substr(start, end - start));
  }
  return last;
}

TEST(StateFile, SurvivesKillsAtRandomMoments) {
  // A killed process loses nothing that reached the page cache, so the
  // syncs play no part here; in memory-backed /dev/shm they cost nothing
  // and far more kills land in the middle of a change.
  std::error_code ec;
  const bool in_memory = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  TempFolder folder(in_memory ? "/dev/shm" : testing::TempDir());
  const fs::path root = folder.path() / "bundles";
  const fs::path file = root / "state.json";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> announcements(1, 3);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  constexpr int KILLS = 200;
  int mid_sequence = 0;

  for (int round = 0; round < KILLS; ++round) {
    write_bytes(file, state_after(0));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string fd_arg = std::to_string(pipe_fds[1]);
    const std::string root_arg = root.string();
    char* args[] = {const_cast<char*>(STATE_WRITER), const_cast<char*>(root_arg.c_str()),
                    const_cast<char*>(fd_arg.c_str()), nullptr};
    pid_t child;
    ASSERT_EQ(::posix_spawn(&child, STATE_WRITER, nullptr, nullptr, args, environ), 0);
    ::close(pipe_fds[1]);

    // Kill it a random time after one of its first announcements: then
    // most kills land after some complete changes, in the middle of another.
    std::string heard;
    for (int lines = announcements(random); std::count(heard.begin(), heard.end(), '\n') < lines;) {
      char buffer[256];
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the helper died by itself";
      heard.append(buffer, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper stopped by itself: " << status;

    const long announced = last_announced(pipe_fds[0], heard);
    ::close(pipe_fds[0]);
    if (announced >= 2) ++mid_sequence;

    const std::string bytes = read_bytes(file);
    ASSERT_TRUE(bytes == state_after(announced - 1) || bytes == state_after(announced))
        << "round " << round << ", change " << announced << ", seed " << seed << ", "
        << bytes.size() << " bytes: " << bytes.substr(0, 120);
  }
  // Most kills must land after some complete changes, or the test proved little.
  EXPECT_GT(mid_sequence, KILLS / 2) << "seed " << seed;
}

}  // namespace
