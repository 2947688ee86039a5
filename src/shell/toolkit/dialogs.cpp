// The core's side of native dialogs: checks first, then the call carried to
// the GUI thread, one dialog on show per window, and "cancelled" for every
// dialog whose window closes or whose loop ends. The adapter only shows a
// dialog and reports what the user did.
#include <exception>
#include <utility>

#include "shell/log/log.h"
#include "shell/toolkit/pending_answer.h"
#include "shell/toolkit/window_host.h"

namespace shell::toolkit {

// One dialog call waiting for the user: the adapter's answer, or
// "cancelled" when the window or the loop goes first.
class WindowHost::Dialog : public PendingAnswer<DialogResult> {
 public:
  explicit Dialog(DialogRequest request) : request(std::move(request)) {}

  const DialogRequest request;
  bool shown = false;  // GUI thread only
};

std::vector<std::string> WindowHost::open_file_dialog(WindowId window,
                                                      const OpenFileDialog& dialog) {
  const bool multiple = dialog.multiple;
  std::vector<std::string> paths = run_dialog(window, checked_request(dialog)).paths;
  if (!multiple && paths.size() > 1) paths.resize(1);
  return paths;
}

std::optional<std::string> WindowHost::save_file_dialog(WindowId window,
                                                        const SaveFileDialog& dialog) {
  DialogResult result = run_dialog(window, checked_request(dialog));
  if (result.paths.empty()) return std::nullopt;
  return std::move(result.paths.front());
}

std::optional<std::string> WindowHost::folder_dialog(WindowId window, const FolderDialog& dialog) {
  DialogResult result = run_dialog(window, checked_request(dialog));
  if (result.paths.empty()) return std::nullopt;
  return std::move(result.paths.front());
}

MessageAnswer WindowHost::message_dialog(WindowId window, const MessageDialog& dialog) {
  DialogRequest request = checked_request(dialog);
  const MessageButtons buttons = request.buttons;
  return message_answer(buttons, run_dialog(window, std::move(request)));
}

std::size_t WindowHost::dialog_count(WindowId window) const {
  auto it = _windows.find(window);
  return it == _windows.end() ? 0 : it->second.dialogs.size();
}

DialogResult WindowHost::run_dialog(WindowId window, DialogRequest request) {
  auto dialog = std::make_shared<Dialog>(std::move(request));
  // Asked before the call: once the dialog is up, the host may end (and
  // cancel it) at any moment, and another thread must not touch it then.
  const bool on_gui_thread = _calls->on_gui_thread();
  const bool started =
      _calls->call<bool>([&] { return start_dialog(window, dialog); }, [] { return false; });
  if (!started) return {};
  return dialog->await(on_gui_thread, [this] { _native->iterate(); });
}

bool WindowHost::start_dialog(WindowId id, const std::shared_ptr<Dialog>& dialog) {
  Window* window = find(id);
  if (window == nullptr) return false;
  window->dialogs.push_back(dialog);
  show_next_dialog(id);
  return true;
}

// Shows the window's front dialog unless it is on show already. A dialog the
// adapter cannot show is answered "cancelled", and the next one is tried.
void WindowHost::show_next_dialog(WindowId id) {
  for (;;) {
    Window* window = find(id);
    if (window == nullptr || window->dialogs.empty() || window->dialogs.front()->shown) return;
    const std::shared_ptr<Dialog> dialog = window->dialogs.front();
    dialog->shown = true;
    try {
      _native->show_dialog(
          id, dialog->request,
          [this, alive = std::weak_ptr<char>(_alive), id, dialog](DialogResult result) {
            // The adapter's loop may outlive this host.
            if (alive.expired()) return;
            dialog_done(id, dialog, std::move(result));
          });
      return;
    } catch (...) {
      shell::log::error("無法顯示對話框", shell::log::describe(std::current_exception()));
      dialog->settle({});
      window = find(id);
      if (window != nullptr && !window->dialogs.empty() && window->dialogs.front() == dialog) {
        window->dialogs.pop_front();
      }
    }
  }
}

void WindowHost::dialog_done(WindowId id, const std::shared_ptr<Dialog>& dialog,
                             DialogResult result) {
  try {
    dialog->settle(std::move(result));
    Window* window = find(id);
    // Only the dialog on show leaves the queue: a late answer of one that
    // was cancelled meanwhile changes nothing.
    if (window == nullptr || window->dialogs.empty() || window->dialogs.front() != dialog) return;
    window->dialogs.pop_front();
    show_next_dialog(id);
  } catch (...) {
    shell::log::error("對話框結果處理失敗", shell::log::describe(std::current_exception()));
  }
}

void WindowHost::cancel_dialogs(WindowId id, Window& shown) {
  const auto dialogs = std::exchange(shown.dialogs, {});
  if (dialogs.empty()) return;
  for (const auto& dialog : dialogs) dialog->settle({});
  if (!dialogs.front()->shown) return;
  try {
    _native->close_dialog(id);
  } catch (...) {
    shell::log::error("無法關閉對話框", shell::log::describe(std::current_exception()));
  }
}

}  // namespace shell::toolkit
