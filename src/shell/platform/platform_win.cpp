// Windows: the known-folder API, the module file name, a toolhelp snapshot for
// the parent process, the shell's own URL handler and CreateProcessW.

#include "shell/platform/platform.h"

#include "shell/application.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "shell/platform/win_text.h"

namespace shell::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::uint64_t as_number(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// The parent's process id, from a snapshot of every process: Windows keeps
// no other public record of it.
DWORD parent_id() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    snapshot.release();
    return 0;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return 0;
}

// One argument as the C runtime's and CommandLineToArgvW's parser reads it
// back: quoted when it is empty or holds a blank or a quote; inside quotes a
// run of backslashes is literal unless a quote follows it, so the run is
// doubled before a quote (the argument's own or the closing one) and the
// quote itself gets one more backslash.
std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// A path as UTF-8 for messages: string() would throw on names outside the
// ANSI code page.
std::string utf8_name(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

// The local (not roaming) application-data folder: bundles are large and
// belong to this machine.
std::filesystem::path data_folder() {
  PWSTR raw = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw))) {
    ::CoTaskMemFree(raw);
    throw std::runtime_error("找不到使用者的資料夾");
  }
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> path(raw, &::CoTaskMemFree);
  return std::filesystem::path(path.get()) / widen(APPLICATION_DATA_FOLDER);
}

std::filesystem::path cache_folder() { return data_folder() / L"cache"; }

std::string os_name() { return "win"; }

std::filesystem::path executable_path() {
  // The module name has no length limit of its own: grow until it fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "cannot find the shell's executable");
    }
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

// Process ids are reused: a parent that has ended may have passed its id to a
// later process, which then started after this one. Only a process created
// before this one can be its parent.
bool parent_runs(const std::filesystem::path& executable) noexcept {
  try {
    const DWORD parent = parent_id();
    if (parent == 0) return false;
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (!process) return false;

    FILETIME parent_created{}, own_created{}, unused{};
    if (!::GetProcessTimes(process.get(), &parent_created, &unused, &unused, &unused) ||
        !::GetProcessTimes(::GetCurrentProcess(), &own_created, &unused, &unused, &unused) ||
        as_number(parent_created) > as_number(own_created)) {
      return false;
    }

    std::vector<wchar_t> name(32768);
    DWORD size = static_cast<DWORD>(name.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, name.data(), &size)) return false;
    std::error_code ec;
    const bool same = std::filesystem::equivalent(
        std::filesystem::path(std::wstring(name.data(), size)), executable, ec);
    return !ec && same;
  } catch (...) {
    return false;
  }
}

// SetThreadDescription exists from Windows 10 1607 on; older systems simply
// keep their threads unnamed, so it is looked up rather than linked.
void set_thread_name(const char* name) noexcept {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  try {
    set(::GetCurrentThread(), widen(name).c_str());
  } catch (...) {
  }
}

std::tm local_time(std::time_t time) noexcept {
  std::tm local{};
  ::localtime_s(&local, &time);
  return local;
}

long long monotonic_microseconds() noexcept {
  LARGE_INTEGER frequency{}, now{};
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&now);
  return static_cast<long long>(now.QuadPart / frequency.QuadPart * 1000000 +
                                now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}

// ShellExecuteW hands the URL to the handler registered for its scheme (the
// default browser for http and https); no command interpreter reads it.
void open_in_browser(const std::string& url) {
  if (url.empty() || url.front() == '-') throw std::runtime_error("不是網址：" + url);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) throw std::runtime_error("無法開啟網址：" + url);
}

// The program's own name follows other rules than its arguments (no
// backslash escapes) and cannot hold a quote, so it is simply quoted; it is
// also given as the application name, so nothing searches the PATH for it.
// No console and a process group of its own: a Ctrl+C or the end of the
// starter's console does not reach it. No handle is inherited.
void start_detached(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments) {
  std::wstring command = L"\"" + executable.wstring() + L"\"";
  for (const auto& argument : arguments) command += L" " + quote_argument(widen(argument));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &process)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "無法啟動 " + utf8_name(executable));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

}  // namespace shell::platform
