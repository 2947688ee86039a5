// The shape of the store's kill-at-random tests: a helper program that
// changes a file of the store over and over, killed at a random moment.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

extern char** environ;

namespace store_test {

// Where such a test makes its folder: memory-backed /dev/shm when there is
// one. A killed process loses nothing that reached the page cache, so the
// syncs play no part, and in memory they cost nothing and far more kills
// land in the middle of a change.
inline std::string kill_test_parent() {
  std::error_code ec;
  const bool in_memory = std::filesystem::is_directory("/dev/shm", ec) &&
                         ::access("/dev/shm", W_OK) == 0;
  return in_memory ? "/dev/shm" : testing::TempDir();
}

// Starts `writer ROOT FD`, which announces each change it begins as its
// number on a line of FD; kills it a random time after one of its first
// announcements, so that most kills land after some complete changes, in
// the middle of another. Sets `announced` to the number of the last change
// it had begun (0: none). A writer that ends by itself fails the test
// fatally.
inline void kill_writer_at_random(const char* writer, const std::filesystem::path& root,
                                  std::mt19937& random, long long& announced) {
  std::uniform_int_distribution<int> announcements(1, 3);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string fd_arg = std::to_string(pipe_fds[1]);
  const std::string root_arg = root.string();
  char* args[] = {const_cast<char*>(writer), const_cast<char*>(root_arg.c_str()),
                  const_cast<char*>(fd_arg.c_str()), nullptr};
  pid_t child;
  ASSERT_EQ(::posix_spawn(&child, writer, nullptr, nullptr, args, environ), 0);
  ::close(pipe_fds[1]);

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

  // The rest of what it announced; the last complete line is the change it
  // had begun when it died.
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    heard.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  announced = 0;
  for (std::size_t start = 0, end; (end = heard.find('\n', start)) != std::string::npos;
       start = end + 1) {
    announced = std::stoll(heard.substr(start, end - start));
  }
}

}  // namespace store_test
