// Started detached by the Windows tests: records its arguments as the
// standard parser reads them back from its command line, and one variable of
// its environment.
//   detached_probe_win <record> [arguments...]
// <record> gets each argument after the first, UTF-8 and ended by a NUL,
// then "env=<KORVALIN_PROBE>". Written beside and renamed, so it appears whole.

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  std::string out;
  for (int i = 2; i < argc; ++i) out += narrow(argv[i]) + '\0';
  wchar_t env[512] = {};
  out += "env=" + (::GetEnvironmentVariableW(L"KORVALIN_PROBE", env, 512) > 0
                       ? narrow(env)
                       : std::string("(unset)"));
  const std::wstring record = argv[1];
  const std::wstring part = record + L".part";
  HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  ::WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  ::CloseHandle(file);
  return ::MoveFileExW(part.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
