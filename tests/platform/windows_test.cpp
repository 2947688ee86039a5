// What must hold on Windows in particular: the lock between processes,
// replacing a file that another program holds for a moment, a stale
// temporary file that is never written through, clean-up of a
// bundle folder with a file held open, names outside the ANSI code page,
// thread names kept whole, and arguments that reach a detached process
// exactly.

// NOGDI: the GDI headers define ERROR, a name the log uses.
#define NOGDI
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/bundles/store.h"
#include "shell/log/log.h"
#include "shell/platform/files.h"
#include "shell/platform/folder.h"
#include "shell/platform/lock.h"
#include "shell/platform/platform.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::bundles::Store;
using shell::platform::acquire_lock;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::utf8_path;
using testing_support::utf8_text;
using testing_support::write_bytes;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Opens `file` the way a virus scanner or an editor might: readers welcome,
// but no deleting or renaming while it is open.
UniqueHandle hold_open(const fs::path& file) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + file.string());
  return UniqueHandle(handle);
}

// ---- the lock between processes ------------------------------------------

const fs::path PROBE = LOCK_PROBE;

// Starts the probe on `folder`; the caller waits for or ends the process.
UniqueHandle start_probe(const fs::path& folder, bool hold) {
  std::wstring command = L"\"" + PROBE.wstring() + L"\" \"" + folder.wstring() + L"\"";
  if (hold) command += L" hold";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    throw std::runtime_error("cannot start the probe");
  }
  ::CloseHandle(process.hThread);
  return UniqueHandle(process.hProcess);
}

constexpr DWORD GRANTED = 1, REFUSED = 0;

DWORD probe(const fs::path& folder) {
  auto process = start_probe(folder, false);
  ::WaitForSingleObject(process.get(), 60'000);
  DWORD code = 99;
  ::GetExitCodeProcess(process.get(), &code);
  return code;
}

class LockFolders : public testing::TestWithParam<const char*> {
 protected:
  fs::path folder() const { return _temp.path() / utf8_path(GetParam()); }
  void SetUp() override { fs::create_directories(folder()); }

 private:
  TempFolder _temp;
};

INSTANTIATE_TEST_SUITE_P(Windows, LockFolders, testing::Values("Korvalin", "使用者 王小明"));

TEST_P(LockFolders, SecondProcessIsRefusedUntilTheHolderLetsGo) {
  auto held = acquire_lock(folder());
  ASSERT_TRUE(held);
  EXPECT_EQ(probe(folder()), REFUSED);
  held.reset();
  EXPECT_EQ(probe(folder()), GRANTED);
  EXPECT_TRUE(acquire_lock(folder()));
}

TEST_P(LockFolders, HolderEndedLeavesTheLockFree) {
  auto holder = start_probe(folder(), true);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(folder() / "held") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(folder() / "held"));
  EXPECT_FALSE(acquire_lock(folder()));
  EXPECT_EQ(probe(folder()), REFUSED);

  // Ended from outside, as a crash would end it.
  ::TerminateProcess(holder.get(), 9);
  ::WaitForSingleObject(holder.get(), 60'000);
  EXPECT_TRUE(acquire_lock(folder()));
  EXPECT_EQ(probe(folder()), GRANTED);
}

// ---- replacing a file held for a moment -----------------------------------

// A target holding "old" and the fresh file, holding "new", to replace it.
struct Replacement {
  TempFolder temp;
  const fs::path target = temp.path() / "state.json";
  const fs::path fresh = temp.path() / "state.json.tmp";
  Replacement() {
    write_bytes(target, "old");
    write_bytes(fresh, "new");
  }
};

TEST(Windows, ReplaceWaitsOutATargetHeldForAMoment) {
  const Replacement files;
  const fs::path& target = files.target;
  const fs::path& fresh = files.fresh;

  auto held = hold_open(target);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  EXPECT_NO_THROW(shell::platform::replace_file(fresh, target));
  release.join();
  EXPECT_EQ(read_bytes(target), "new");
}

TEST(Windows, ReplaceGivesUpOnATargetHeldForGood) {
  const Replacement files;
  const fs::path& target = files.target;
  const fs::path& fresh = files.fresh;

  auto held = hold_open(target);
  EXPECT_THROW(shell::platform::replace_file(fresh, target), std::system_error);
  held.reset();
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(read_bytes(fresh), "new");
}

// ---- a stale temporary file ----------------------------------------------

// What a crash, or someone else, may have left under the temporary name of
// an atomic write. Whatever it is, the write creates a file of its own and
// never writes into the one the stale name leads to.
enum class Stale { PLAIN_FILE, HARD_LINK, HELD_HARD_LINK, SYMBOLIC_LINK };

class StaleTemporary : public testing::TestWithParam<Stale> {};

std::string stale_name(const testing::TestParamInfo<Stale>& info) {
  constexpr const char* NAMES[] = {"PlainFile", "HardLink", "HeldHardLink", "SymbolicLink"};
  return NAMES[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Windows, StaleTemporary,
                         testing::Values(Stale::PLAIN_FILE, Stale::HARD_LINK, Stale::HELD_HARD_LINK,
                                         Stale::SYMBOLIC_LINK),
                         stale_name);

TEST_P(StaleTemporary, AtomicWriteNeverWritesThroughIt) {
  TempFolder temp;
  const fs::path target = temp.path() / "state.json";
  const fs::path tmp = temp.path() / "state.json.tmp";
  const fs::path other = temp.path() / "other.json";
  write_bytes(target, "old");
  write_bytes(other, "someone else's");

  UniqueHandle held;
  switch (GetParam()) {
    case Stale::PLAIN_FILE:
      write_bytes(tmp, "half of an earlier write that never finished");
      break;
    case Stale::HARD_LINK:
      ASSERT_TRUE(::CreateHardLinkW(tmp.c_str(), other.c_str(), nullptr));
      break;
    case Stale::HELD_HARD_LINK: {
      ASSERT_TRUE(::CreateHardLinkW(tmp.c_str(), other.c_str(), nullptr));
      // Writers welcome, but the name cannot be deleted while it is open.
      HANDLE handle = ::CreateFileW(other.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
      held.reset(handle);
      break;
    }
    case Stale::SYMBOLIC_LINK:
      // Creating one takes a privilege, or developer mode, on Windows.
      if (!::CreateSymbolicLinkW(tmp.c_str(), other.c_str(),
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic links here, error " << ::GetLastError();
      }
      break;
  }

  if (held) {
    // The stale name cannot be removed, so there is nothing to write safely.
    EXPECT_THROW(shell::platform::write_file_atomic(target, "new"), std::system_error);
    held.reset();
    EXPECT_EQ(read_bytes(target), "old");
  } else {
    shell::platform::write_file_atomic(target, "new");
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
  EXPECT_EQ(read_bytes(other), "someone else's");
}

// ---- the store in a folder of any name ------------------------------------

TEST(Windows, StoreWorksInAFolderOutsideTheAnsiCodePage) {
  TempFolder temp;
  const fs::path root = temp.path() / utf8_path("使用者 王小明") / "Korvalin" / "bundles";
  const Store store(root, "1.0.0");
  store.begin("1.2.0");
  store.mark_good("1.2.0");
  EXPECT_EQ(read_bytes(root / "state.json"),
            R"({"bad": [], "good": "1.2.0", "trying": null, "strikes": {}})");

  write_bytes(root / "1.2.0" / ".verified", "digest");
  write_bytes(root / "1.1.0" / ".verified", "digest");
  write_bytes(root / "1.1.0" / "client" / utf8_path("說明.txt"), "text");
  ASSERT_EQ(store.installed().size(), 2u);
  store.cleanup({"1.2.0"});
  ASSERT_EQ(store.installed().size(), 1u);
  EXPECT_EQ(store.installed()[0].version, "1.2.0");
  EXPECT_FALSE(fs::exists(root / "1.1.0"));
}

// ---- clean-up of a folder with a file held open ---------------------------

// Where, inside the old bundle folder, the held file lies: before and after
// the marker in listing order, and deeper down.
class HeldFile : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Windows, HeldFile,
                         testing::Values("!first.pyd", "zz_last.pyd", "client/_speedups.pyd",
                                         "模組/擴充.pyd"));

TEST_P(HeldFile, CleanupLeavesTheFolderForNextTimeAndNeverCountsItHalfDeleted) {
  TempFolder temp;
  const fs::path root = temp.path() / "bundles";
  const Store store(root, "1.0.0");
  write_bytes(root / "2.0.0" / ".verified", "digest");
  write_bytes(root / "2.0.0" / "client" / "main.py", "def launch(t, i): pass\n");
  write_bytes(root / "1.5.0" / ".verified", "digest");
  write_bytes(root / "1.5.0" / "client" / "main.py", "def launch(t, i): pass\n");
  const fs::path held_file = root / "1.5.0" / utf8_path(GetParam());
  write_bytes(held_file, "loaded by a process still running");

  {
    auto held = hold_open(held_file);
    store.cleanup({"2.0.0"});
    // The old folder could not go entirely, yet it must not look like a
    // complete bundle that can be started.
    std::set<std::string> installed;
    for (const auto& bundle : store.installed()) installed.insert(bundle.version);
    EXPECT_EQ(installed, std::set<std::string>{"2.0.0"});
    const auto candidates = store.candidates({"1.0.0", temp.path() / "builtin"});
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].version, "2.0.0");
    EXPECT_EQ(candidates[1].version, "1.0.0");
  }

  // Once the file is free, the next clean-up finishes the job.
  store.cleanup({"2.0.0"});
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) {
    left.insert(utf8_text(entry.path().filename()));
  }
  EXPECT_EQ(left, std::set<std::string>{"2.0.0"})
      << "the old bundle folder, under any name, is gone";
  EXPECT_TRUE(fs::exists(root / "2.0.0" / "client" / "main.py"));
}

// ---- the log sink ----------------------------------------------------------

TEST(Windows, LogSinkAppendsUnderAnyName) {
  TempFolder temp;
  const fs::path file = temp.path() / utf8_path("紀錄") / "launcher.log";
  fs::create_directories(file.parent_path());
  write_bytes(file, "earlier\n");
  shell::log::attach_file(file);
  shell::log::info("啟動 1.2.0");
  shell::log::write_formatted("already formatted");
  shell::log::detach();
  shell::log::info("dropped: no sink");

  const std::string text = read_bytes(file);
  ASSERT_TRUE(text.starts_with("earlier\n")) << text;
  EXPECT_NE(text.find(" INFO launcher: 啟動 1.2.0\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nalready formatted\n")) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << "no text-mode line ends";
}

// ---- thread names ----------------------------------------------------------

// Windows keeps a thread's description whole, whatever its length; an empty
// one clears it. Read back the way a debugger reads it.
TEST(Windows, ThreadNamesAreKeptWhole) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) GTEST_SKIP() << "this Windows keeps no thread descriptions";
  for (const std::string name : {"runtime", "a name far longer than fifteen bytes", ""}) {
    std::wstring seen = L"(unread)";
    std::thread([&] {
      shell::platform::set_thread_name(name.c_str());
      PWSTR description = nullptr;
      if (SUCCEEDED(get(::GetCurrentThread(), &description))) {
        seen = description;
        ::LocalFree(description);
      }
    }).join();
    EXPECT_EQ(seen, utf8_path(name).wstring()) << name;
  }
}

// ---- starting a detached process -----------------------------------------

// Windows hands a program one command line, which the program splits itself:
// every argument must survive the quoting, in particular quotes, runs of
// backslashes before a quote or at the end, blanks and names outside the
// ANSI code page. The program's own path has a blank and non-ASCII in it.
TEST(Windows, DetachedProcessGetsEveryArgumentExactly) {
  TempFolder temp;
  const fs::path folder = temp.path() / utf8_path("程式 資料夾");
  fs::create_directories(folder);
  const fs::path program = folder / "probe.exe";
  fs::copy_file(DETACHED_PROBE, program);
  const fs::path record = temp.path() / "record";
  const std::vector<std::string> given = {
      "plain",
      "",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing\\\\",
      "C:\\Program Files\\Korvalin\\",
      "\\\\server\\share\\",
      "backslash\\\"quote",
      "a\\\\\"b",
      "back\\slash inside",
      "使用者 王小明",
      "--data=\"中文\" \\",
  };
  std::vector<std::string> arguments = {utf8_text(record)};
  arguments.insert(arguments.end(), given.begin(), given.end());
  ::SetEnvironmentVariableW(L"KORVALIN_PROBE", utf8_path("值 with space").c_str());
  shell::platform::start_detached(program, arguments);
  ::SetEnvironmentVariableW(L"KORVALIN_PROBE", nullptr);

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(record)) << "the probe never wrote its record";
  const std::string seen = read_bytes(record);
  std::vector<std::string> received;
  std::size_t at = 0;
  for (std::size_t end; (end = seen.find('\0', at)) != std::string::npos; at = end + 1) {
    received.push_back(seen.substr(at, end - at));
  }
  ASSERT_EQ(received.size(), given.size()) << seen;
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(received[i], given[i]) << "argument " << i;
  }
  EXPECT_EQ(seen.substr(at), "env=值 with space");
}

TEST(Windows, DetachedProgramThatCannotRunIsAnError) {
  TempFolder temp;
  EXPECT_THROW(shell::platform::start_detached(temp.path() / "missing.exe", {}),
               std::runtime_error);
}

}  // namespace
