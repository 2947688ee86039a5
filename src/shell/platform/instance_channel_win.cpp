// The channel between starts on Windows: a named pipe whose name comes from
// the data folder (pipe names are one namespace for the whole machine). Only
// the user reaches it: its security descriptor grants the current user alone,
// remote clients are refused, and the first instance is this process's or
// none (a name someone else took first gets no channel). The client lets the
// listener identify it, never act as it.

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/platform/instance_channel.h"

namespace fs = std::filesystem;

namespace shell::platform {

namespace {

[[noreturn]] void fail(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// A security descriptor granting the current user everything and nobody
// else anything; freed with LocalFree.
PSECURITY_DESCRIPTOR user_only_descriptor() {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    fail(::GetLastError(), "OpenProcessToken");
  }
  Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) {
    fail(::GetLastError(), "GetTokenInformation");
  }
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    fail(::GetLastError(), "ConvertSidToStringSid");
  }
  // Protected (P): nothing is inherited from elsewhere.
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    fail(::GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptor");
  }
  return descriptor;
}

DWORD remaining_ms(ULONGLONG deadline) {
  const ULONGLONG now = ::GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 60'000));
}

// Ends an overlapped operation that is still under way and waits for it, so
// that its OVERLAPPED and buffer may go.
void cancel(HANDLE handle, OVERLAPPED& overlapped) {
  ::CancelIoEx(handle, &overlapped);
  DWORD ignored = 0;
  ::GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
}

}  // namespace

struct InstanceChannel::State {
  Handle pipe;
  Handle wake{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle io{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// FNV-1a over the folder's lower-cased UTF-16 path, by hand: the name needs
// only to be stable for a folder and to differ between folders, not to be
// secret, and the Windows build has no digest library.
fs::path instance_channel_name(const fs::path& data_folder) {
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : data_folder.lexically_normal().wstring()) {
    const auto unit = static_cast<std::uint16_t>(std::towlower(c));
    for (int shift : {0, 8}) {
      hash ^= (unit >> shift) & 0xFF;
      hash *= 1099511628211ull;
    }
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return fs::path(L"\\\\.\\pipe\\korvalin-" + std::wstring(hex));
}

InstanceChannel InstanceChannel::listen(const fs::path& data_folder, const LockHandle&) {
  auto state = std::make_unique<State>();
  if (state->wake.h == nullptr || state->io.h == nullptr) fail(::GetLastError(), "CreateEvent");
  std::unique_ptr<void, decltype(&::LocalFree)> descriptor(user_only_descriptor(), &::LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  const fs::path name = instance_channel_name(data_folder);
  state->pipe.h = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 4096, 0,
      &attributes);
  if (state->pipe.h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // Someone has the name already: a listener of this folder, or a squatter.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
      throw std::system_error(std::make_error_code(std::errc::address_in_use), name.string());
    }
    fail(error, name.string());
  }
  return InstanceChannel(std::move(state));
}

InstanceChannel::InstanceChannel(std::unique_ptr<State> state) : _state(std::move(state)) {}
InstanceChannel::InstanceChannel(InstanceChannel&&) noexcept = default;
InstanceChannel::~InstanceChannel() = default;

void InstanceChannel::close() noexcept {
  if (_state) ::SetEvent(_state->wake.h);
}

std::optional<Received> InstanceChannel::receive(std::size_t limit,
                                                 std::chrono::milliseconds timeout) {
  if (!_state) return std::nullopt;
  const HANDLE pipe = _state->pipe.h;
  const HANDLE waits[2] = {_state->wake.h, _state->io.h};
  for (;;) {
    if (::WaitForSingleObject(_state->wake.h, 0) == WAIT_OBJECT_0) return std::nullopt;
    OVERLAPPED overlapped{};
    overlapped.hEvent = _state->io.h;
    ::ResetEvent(_state->io.h);
    if (!::ConnectNamedPipe(pipe, &overlapped)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
          cancel(pipe, overlapped);
          return std::nullopt;
        }
        DWORD ignored = 0;
        if (!::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE)) {
          ::DisconnectNamedPipe(pipe);
          continue;
        }
      } else if (error != ERROR_PIPE_CONNECTED) {
        // A client that came and went before the connect: ready for the next.
        ::DisconnectNamedPipe(pipe);
        if (error == ERROR_NO_DATA) continue;
        fail(error, "ConnectNamedPipe");
      }
    }

    Received received;
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
    char buffer[256];
    bool woken = false;
    for (;;) {
      ::ResetEvent(_state->io.h);
      DWORD got = 0;
      const DWORD want =
          static_cast<DWORD>(std::min(sizeof(buffer), limit + 1 - received.bytes.size()));
      if (!::ReadFile(pipe, buffer, want, nullptr, &overlapped)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE) {
          received.whole = true;
          break;
        }
        if (error != ERROR_IO_PENDING) break;
        const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, remaining_ms(deadline));
        if (which != WAIT_OBJECT_0 + 1) {
          cancel(pipe, overlapped);
          woken = which == WAIT_OBJECT_0;
          break;
        }
      }
      if (!::GetOverlappedResult(pipe, &overlapped, &got, FALSE)) {
        received.whole = ::GetLastError() == ERROR_BROKEN_PIPE;
        break;
      }
      received.bytes.append(buffer, got);
      if (received.bytes.size() > limit) break;
    }
    ::DisconnectNamedPipe(pipe);
    if (woken) return std::nullopt;
    return received;
  }
}

void send_to_instance(const fs::path& data_folder, std::string_view bytes,
                      std::chrono::milliseconds timeout) {
  const fs::path name = instance_channel_name(data_folder);
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  Handle pipe;
  for (;;) {
    // Identification only: the listener may learn who wrote, never act as
    // this user.
    pipe.h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
    if (pipe.h != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    // The one instance is busy with another start: wait for it, in time.
    if (error != ERROR_PIPE_BUSY || remaining_ms(deadline) == 0) fail(error, name.string());
    ::WaitNamedPipeW(name.c_str(), std::max<DWORD>(remaining_ms(deadline), 1));
  }
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (event.h == nullptr) fail(::GetLastError(), "CreateEvent");
  while (!bytes.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.h;
    ::ResetEvent(event.h);
    DWORD put = 0;
    if (!::WriteFile(pipe.h, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                     &overlapped)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_IO_PENDING) fail(error, name.string());
      if (::WaitForSingleObject(event.h, remaining_ms(deadline)) != WAIT_OBJECT_0) {
        cancel(pipe.h, overlapped);
        fail(ERROR_TIMEOUT, name.string());
      }
    }
    if (!::GetOverlappedResult(pipe.h, &overlapped, &put, FALSE)) {
      fail(::GetLastError(), name.string());
    }
    bytes.remove_prefix(put);
  }
  // What was written stays in the pipe for the listener after the close:
  // no flush, which would wait for the listener without a time limit.
}

}  // namespace shell::platform
