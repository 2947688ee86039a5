// The clipboard, the core's half: the checks on the caller's thread, the read
// carried to the GUI loop and waited for without holding it up, and "no text"
// for a read that the loop's end leaves unanswered. The adapter only asks its
// desktop and reports the answer.
#include <exception>
#include <stdexcept>
#include <utility>

#include "shell/log/log.h"
#include "shell/text/utf8.h"
#include "shell/toolkit/pending_answer.h"
#include "shell/toolkit/window_host.h"

namespace shell::toolkit {

// One read waiting for the clipboard's owner, which may be another program
// that takes its time: the loop keeps running meanwhile.
class WindowHost::ClipboardRead : public PendingAnswer<std::shared_ptr<std::string>> {};

std::optional<std::string> WindowHost::clipboard_text() {
  auto read = std::make_shared<ClipboardRead>();
  // Asked before the call: once the read has started, the loop may end (and
  // answer it) at any moment.
  const bool on_gui_thread = _calls->on_gui_thread();
  const bool started = _calls->call<bool>(
      [&] {
        start_clipboard_read(read);
        return true;
      },
      [] { return false; });
  if (!started) return std::nullopt;
  const std::shared_ptr<std::string> text =
      read->await(on_gui_thread, [this] { _native->iterate(); });
  if (!text) return std::nullopt;
  // Nobody else reads this answer: the text moves on instead of being copied.
  return std::move(*text);
}

void WindowHost::start_clipboard_read(const std::shared_ptr<ClipboardRead>& read) {
  _clipboard_reads.insert(read);
  try {
    _native->request_clipboard_text(
        [this, alive = std::weak_ptr<char>(_alive), read](std::shared_ptr<std::string> text) {
          // Another program's text: what is no UTF-8 would reach the bundle
          // as bytes it cannot decode, so it counts as no text.
          if (text && !shell::text::valid_utf8(*text)) {
            shell::log::warning("剪貼簿的文字不是 UTF-8，當作沒有文字");
            text = nullptr;
          }
          read->settle(std::move(text));
          // The adapter's loop may outlive this host.
          if (!alive.expired()) _clipboard_reads.erase(read);
        });
  } catch (...) {
    shell::log::error("無法讀取剪貼簿", shell::log::describe(std::current_exception()));
    read->settle(nullptr);
    _clipboard_reads.erase(read);
  }
}

void WindowHost::end_clipboard_reads() {
  for (const auto& read : std::exchange(_clipboard_reads, {})) read->settle(nullptr);
}

void WindowHost::set_clipboard_text(const std::string& text) {
  // Every platform's clipboard carries C strings: a NUL would cut the text
  // short where the caller cannot see it.
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument("clipboard text holds a NUL byte");
  }
  if (!shell::text::valid_utf8(text)) throw std::invalid_argument("clipboard text is no UTF-8");
  _calls->call<void>([&] { _native->set_clipboard_text(text); }, [] {});
}

}  // namespace shell::toolkit
