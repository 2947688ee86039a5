// The facts about the operating system, and the few services of it, that the
// shell needs beyond the C++ library. Nothing outside this folder calls the
// operating system directly for these.
//
// One implementation file per platform: platform_linux.cpp, platform_mac.cpp
// and platform_win.cpp, with platform_posix.cpp shared by Linux and macOS;
// the build picks them. Durable file writes, the log's append-only file and
// mapped files are in files.h, folder trees built through a folder handle and
// the store's small files in folder.h, the single-instance lock in lock.h.
// Every function may be called from any thread.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace shell::platform {

// The per-user data folder, APPLICATION_DATA_FOLDER (shell/application.h) directly inside the platform's
// application-data directory (Linux: $XDG_DATA_HOME or ~/.local/share;
// macOS: ~/Library/Application Support; Windows: the local, not roaming,
// application-data folder). Not created here. Throws std::runtime_error when
// the platform gives no such directory.
std::filesystem::path data_folder();

// The per-user cache folder, APPLICATION_DATA_FOLDER inside the platform's cache directory
// (Linux: $XDG_CACHE_HOME or ~/.cache; macOS: ~/Library/Caches; Windows:
// "cache" inside the data folder, as the local application-data folder is
// already this machine's own). What is in it may be removed at any time. Not
// created here. Throws std::runtime_error when the platform gives no such
// directory.
std::filesystem::path cache_folder();

// The operating-system name sent to the update server: "win" on Windows,
// "mac" everywhere else (the update service knows those two).
std::string os_name();

// The running executable, absolute, with symbolic links resolved. Throws
// std::system_error when the platform cannot tell.
std::filesystem::path executable_path();

// Whether the parent process runs the file `executable` (compared as the same
// file, not as the same text). False when the parent is gone, cannot be
// inspected, or runs anything else. Never throws.
bool parent_runs(const std::filesystem::path& executable) noexcept;

// Names the calling thread for debuggers and process listings. Linux keeps at
// most 15 bytes of it; longer names are cut. Best effort, never throws.
void set_thread_name(const char* name) noexcept;

// `time` as the calendar time of the user's time zone.
std::tm local_time(std::time_t time) noexcept;

// Microseconds on the system's monotonic clock (CLOCK_MONOTONIC on Linux and
// macOS, the performance counter on Windows): comparable with other
// processes' readings of that clock, as the start-up benchmarks need.
long long monotonic_microseconds() noexcept;

// Opens `url` in the user's default web browser without waiting for it and
// without passing it through a command interpreter. Throws
// std::runtime_error when no opener could be started; whether the browser
// then shows the page is not known here.
void open_in_browser(const std::string& url);

// Starts `executable` with `arguments` (argv[1...]) and this process's
// environment, detached from this process: its own session/process group,
// no handles or descriptors inherited beyond standard input, output and
// error, not waited for, and not ended when this process ends. Returns once
// the new process exists (or has failed to exec, on POSIX reported by the
// child before it execs). Throws std::runtime_error when it cannot be
// started. Any thread.
void start_detached(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments);

// A readable name of a type, as the compiler's ABI gives it ("std::bad_alloc"),
// for error reports. The implementation file goes with the compiler, not the
// operating system.
std::string type_name(const std::type_info& type);

// Runs `body`. When the calling thread is ended inside it (POSIX thread exit
// or cancellation, which unwinds the stack as an exception that no handler
// may keep), `on_thread_exit` runs inside that unwind's handler; the unwind
// goes on if it returns. Meant for an `on_thread_exit` that never returns,
// where the unwind must not reach a frame that may not throw (a destructor).
// Every other exception leaves `body` unchanged. Like type_name, the
// implementation file goes with the compiler's ABI.
void run_catching_thread_exit(const std::function<void()>& body, void (*on_thread_exit)());

}  // namespace shell::platform
