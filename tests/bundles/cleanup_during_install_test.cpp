// The start's clean-up while a download and an install of the same process
// are under way, as when a bundle starts its background update from
// launch(): the clean-up still removes what earlier runs left, but never
// what this process is downloading, unpacking or has installed.
#include <atomic>
#include <chrono>
#include <thread>

#include "install_test.h"
#include "zip_builder.h"

namespace {

using namespace installtest;
using shell::bundles::StagedArchive;
using shell::bundles::Store;

using CleanupDuringInstall = Sandbox;

// An archive of `files` entries and what its installed folder holds.
struct Release {
  std::string archive;
  Tree files;
};

Release release(const std::string& tag, int files) {
  std::vector<ziptest::Entry> entries;
  Release r;
  for (int i = 0; i < files; ++i) {
    const std::string name = "client/m" + std::to_string(i) + ".py";
    std::string data = "# " + tag + "\n";
    for (int line = 0; line < 40; ++line) data += "x" + std::to_string(i * 40 + line) + " = 1\n";
    entries.push_back({name, data});
    r.files[name] = data;
  }
  r.files["client"] = "<dir>";
  r.archive = ziptest::build(entries);
  r.files[".verified"] = shell::signing::sha256_hex(r.archive);
  r.files[".archive.zip"] = r.archive;
  return r;
}

// A folder the way an earlier run may have left it: a crashed install's
// ".tmp" folder, or a version installed then.
void leave_folder(const fs::path& folder, bool verified = false) {
  write_file(folder / "client" / "__init__.py", "");
  if (verified) write_file(folder / ".verified", "");
}

TEST_F(CleanupDuringInstall, AStagedDownloadOutlivesACleanUpAndInstallsWhole) {
  const Release r = release("a", 30);
  const Announced a = announce(r.archive, "1.0.0");
  leave_folder(_root / "0.9.0.tmp");
  Store store(_root, "0.0.1");
  StagedArchive staged = store.stage();
  const std::size_t half = r.archive.size() / 2;
  staged.append(std::string_view(r.archive).substr(0, half));

  store.cleanup({});
  // The clean-up ran: what a crash of an earlier run left is gone.
  EXPECT_FALSE(fs::exists(_root / "0.9.0.tmp"));

  staged.append(std::string_view(r.archive).substr(half));
  const fs::path folder =
      store.install({"1.0.0", a.sha256, a.signature, 1}, std::move(staged), _public_key);
  EXPECT_EQ(tree(folder), r.files);
  // The staging folder went with the download that used it.
  EXPECT_EQ(tree(_root).count(shell::bundles::STAGING_FOLDER), 0u);
}

TEST_F(CleanupDuringInstall, AVersionInstalledByThisProcessOutlivesACleanUpThatDoesNotKeepIt) {
  const Release first = release("first", 5);
  const Release second = release("second", 6);
  leave_folder(_root / "0.8.0", true);
  leave_folder(_root / "0.9.0.tmp");
  install(first.archive, "1.0.0");
  install(first.archive, "1.1.0");
  // A replaced folder counts as installed by this process too.
  install(second.archive, "1.1.0");

  // Named another way, the same bundles folder: the record compares paths,
  // not spellings.
  Store(_root.string() + "/./", "0.0.1").cleanup({"0.0.1"});
  EXPECT_EQ(tree(_root / "1.0.0"), first.files);
  EXPECT_EQ(tree(_root / "1.1.0"), second.files);
  // What an earlier run installed or left half-done still goes.
  EXPECT_FALSE(fs::exists(_root / "0.8.0"));
  EXPECT_FALSE(fs::exists(_root / "0.9.0.tmp"));
  EXPECT_EQ(Store(_root, "0.0.1").installed().size(), 2u);
}

// Waits for `condition`; false when it never came (a generous bound, only so
// that a fault fails the test instead of hanging it).
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(CleanupDuringInstall, CleanUpsOnAnotherThreadNeverTakeADownloadOrAnInstall) {
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  // The start's clean-up, over and over, told to keep nothing.
  std::thread cleaner([&] {
    const Store store(_root, "0.0.1");
    while (!done) {
      store.cleanup({});
      ++passes;
    }
  });
  // Stopped and joined on every way out, a failed assertion's too.
  struct Stop {
    std::atomic<bool>& done;
    std::thread& cleaner;
    ~Stop() {
      done = true;
      cleaner.join();
    }
  } stop{done, cleaner};
  const Store store(_root, "0.0.1");
  for (const std::string version : {"1.0.0", "1.1.0", "1.2.0"}) {
    SCOPED_TRACE(version);
    const Release r = release(version, 200);
    const Announced a = announce(r.archive, version);
    StagedArchive staged = store.stage();
    const std::size_t half = r.archive.size() / 2;
    staged.append(std::string_view(r.archive).substr(0, half));
    // A pass that starts now ends at most two passes on; the leftover's going
    // shows that the clean-up really ran while the download was staged.
    // Made whole elsewhere and renamed in: the clean-up may take it at once.
    leave_folder(_sandbox / "crashed");
    fs::rename(_sandbox / "crashed", _root / (version + "-crashed.tmp"));
    const int now = passes;
    ASSERT_TRUE(eventually([&] { return passes >= now + 2; }));
    EXPECT_FALSE(fs::exists(_root / (version + "-crashed.tmp")));
    staged.append(std::string_view(r.archive).substr(half));
    // The clean-ups go on while the archive is unpacked and renamed into place.
    const fs::path folder =
        store.install({version, a.sha256, a.signature, 1}, std::move(staged), _public_key);
    EXPECT_EQ(tree(folder), r.files);
  }
  EXPECT_EQ(store.installed().size(), 3u);
}

}  // namespace
