// An install killed at any moment must never leave a folder that counts as
// installed (a version folder holding ".verified") without being complete.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "install_test.h"
#include "zip_builder.h"

namespace {

using namespace installtest;

using InstallKill = Sandbox;
using shell::bundles::Store;

struct Release {
  std::string archive;
  Tree files;
};

Release make_release(char fill, int count) {
  std::vector<ziptest::Entry> entries;
  Release r;
  for (int i = 0; i < count; ++i) {
    const std::string name = "pkg" + std::to_string(i % 5) + "/f" + std::to_string(i);
    const std::string data(2000 + i * 37, static_cast<char>(fill + i % 7));
    entries.push_back({name, data});
    r.files[name] = data;
    r.files["pkg" + std::to_string(i % 5)] = "<dir>";
  }
  r.archive = ziptest::build(entries);
  r.files[".verified"] = shell::signing::sha256_hex(r.archive);
  r.files[".archive.zip"] = r.archive;
  return r;
}

// Runs `step` over and over in a forked child and kills the child at a
// random moment within `window`.
void kill_child_at_random(const std::function<void()>& step, std::chrono::microseconds window,
                          std::mt19937& random) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      for (;;) step();
    } catch (...) {
    }
    ::_exit(1);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(random() % (window.count() + 1)));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own";
}

TEST_F(InstallKill, KilledInstallNeverLeavesAnIncompleteInstalledFolder) {
  // Two releases of one version with different content, so that a kill can
  // also land while a complete folder is being replaced.
  const Release a = make_release('a', 300);
  const Release b = make_release('A', 240);
  const auto start = std::chrono::steady_clock::now();
  install(a.archive);
  // The kill window follows the install's speed as it is now: a single
  // calibration taken while other work stalls the disk (a flush of the whole
  // file system waits for everyone's writes) could otherwise put every kill
  // after the first folder is complete, or every one before it. A kill that
  // finds no folder widens the window, one that finds a folder narrows it,
  // so that about a third of the kills land before the first install ends.
  double window_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() *
      3;

  std::mt19937 random(42);
  int seen_installed = 0;
  int seen_absent = 0;
  for (int round = 0; round < 40 || ((seen_installed == 0 || seen_absent == 0) && round < 200);
       ++round) {
    // Every round starts empty: early kills hit the first install, late ones
    // the replacement of a complete folder.
    fs::remove_all(_root);
    int i = 0;
    kill_child_at_random([&] { install(i++ % 2 ? a.archive : b.archive); },
                         std::chrono::microseconds(static_cast<long long>(window_us)), random);
    if (HasFatalFailure()) return;

    const auto installed = shell::bundles::Store(_root, "0.0.1").installed();
    ASSERT_LE(installed.size(), 1u);
    if (!installed.empty()) {
      ++seen_installed;
      window_us *= 0.8;
      const fs::path folder = installed.front().folder;
      ASSERT_EQ(installed.front().version, "1.0.0");
      const std::string digest = read_file(folder / ".verified");
      const Tree got = tree(folder);
      if (digest == a.files.at(".verified")) {
        ASSERT_EQ(got, a.files) << "round " << round;
      } else {
        ASSERT_EQ(digest, b.files.at(".verified")) << "round " << round;
        ASSERT_EQ(got, b.files) << "round " << round;
      }
    } else {
      ++seen_absent;
      window_us *= 1.5;
    }
  }
  // Some kills must have landed before a first folder was complete, some after.
  EXPECT_GT(seen_installed, 0) << "last window " << window_us << " us";
  EXPECT_GT(seen_absent, 0) << "last window " << window_us << " us";

  // And the next install cleans up whatever a kill left.
  install(a.archive);
  Tree t = tree(_root);
  EXPECT_EQ(t.count("1.0.0.tmp"), 0u);
  EXPECT_EQ(tree(_root / "1.0.0"), a.files);
}

TEST_F(InstallKill, KilledDownloadLeavesNothingThatCountsAndCleanUpRemovesItsFile) {
  const Release a = make_release('a', 300);
  const Announced announced = announce(a.archive, "1.0.0");
  // A download as the update check makes it: staged piece by piece, then
  // installed; over and over, so that kills land while pieces arrive, while
  // the archive is unpacked, and after installs.
  const auto download = [&] {
    Store store(_root, "0.0.1");
    shell::bundles::StagedArchive staged = store.stage();
    for (std::size_t at = 0; at < a.archive.size(); at += 4096) {
      staged.append(std::string_view(a.archive).substr(at, 4096));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    store.install({"1.0.0", announced.sha256, announced.signature, 1}, std::move(staged),
                  _public_key);
  };
  const auto start = std::chrono::steady_clock::now();
  download();
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(
      (std::chrono::steady_clock::now() - start) * 2);

  std::mt19937 random(7);
  int staged_left = 0;
  for (int round = 0; round < 30; ++round) {
    fs::remove_all(_root);
    kill_child_at_random(download, window, random);
    if (HasFatalFailure()) return;

    Store store(_root, "0.0.1");
    const auto installed = store.installed();
    ASSERT_LE(installed.size(), 1u);
    if (!installed.empty()) {
      ASSERT_EQ(tree(installed.front().folder), a.files) << "round " << round;
    }
    staged_left += fs::exists(_root / shell::bundles::STAGING_FOLDER);
    // Clean-up leaves only what counts.
    store.cleanup({"1.0.0"});
    Tree left = tree(_root);
    std::erase_if(left, [](const auto& kv) { return kv.first.starts_with("1.0.0/"); });
    if (installed.empty()) {
      ASSERT_TRUE(left.empty()) << "round " << round << ": " << left.begin()->first;
    } else {
      ASSERT_EQ(left, (Tree{{"1.0.0", "<dir>"}})) << "round " << round;
    }
  }
  // Most kills land in the middle of a download.
  EXPECT_GT(staged_left, 0);
}

}  // namespace
