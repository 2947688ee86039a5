// The dialogs' argument checks and defaults: one home for them, so that every
// adapter shows only what the core has checked.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "shell/text/utf8.h"
#include "shell/toolkit/dialogs.h"

namespace shell::toolkit {
namespace {

// Native dialogs take C strings: a NUL would cut a text or a path short
// where the caller cannot see it, so it is refused like bytes that are no
// text.
void require_text(std::string_view text, const char* what) {
  // U+0000 is well-formed UTF-8, so the UTF-8 check below does not replace this one.
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(std::string(what) + " holds a NUL byte");
  }
  if (!shell::text::valid_utf8(text))
    throw std::invalid_argument(std::string(what) + " is no UTF-8");
}

// The fallback is used when no title was given; it comes from this file's own literals and is not
// checked. A caller's title goes through require_text().
std::string title_or(const std::optional<std::string>& title, const char* fallback) {
  if (!title) return fallback;
  require_text(*title, "title");
  return *title;
}

// nullopt passes through, which leaves the dialog its own starting folder. Whether the folder
// exists is not checked here.
std::optional<std::string> checked_directory(const std::optional<std::string>& directory) {
  if (!directory) return std::nullopt;
  require_text(*directory, "directory");
  // A relative folder would depend on the process's working folder, which
  // the bundle neither chose nor sees.
  if (directory->empty() || !std::filesystem::path(*directory).is_absolute()) {
    // The value can be quoted because require_text() has already passed it; the same order holds
    // for the file name and the filter labels below.
    throw std::invalid_argument("directory must be an absolute path: " + *directory);
  }
  return directory;
}

// Accepts one path component, so "notes.txt" passes while "docs/notes.txt" and "..\notes.txt"
// throw. nullopt means that no name is proposed.
std::optional<std::string> checked_file_name(const std::optional<std::string>& file_name) {
  if (!file_name) return std::nullopt;
  require_text(*file_name, "file_name");
  // Both separators on every system: a name the dialog proposes must not
  // move it to another folder, wherever the bundle runs.
  if (file_name->empty() || *file_name == "." || *file_name == ".." ||
      file_name->find_first_of("/\\") != std::string::npos) {
    throw std::invalid_argument("file_name must be a plain file name: " + *file_name);
  }
  return file_name;
}

// Returns a copy of the list, unchanged and in the caller's order, which matters because the first
// filter is the selected one. An empty list is valid. The form of a pattern such as "*.txt" is not
// examined, only that it is non-empty text.
std::vector<FileFilter> checked_filters(const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    require_text(filter.label, "a filter's label");
    if (filter.label.empty()) throw std::invalid_argument("a filter's label is empty");
    if (filter.patterns.empty()) {
      throw std::invalid_argument("filter " + filter.label + " has no pattern");
    }
    for (const std::string& pattern : filter.patterns) {
      require_text(pattern, "a filter's pattern");
      if (pattern.empty()) {
        throw std::invalid_argument("filter " + filter.label + " has an empty pattern");
      }
    }
  }
  return filters;
}

}  // namespace

// The match is exact and case-sensitive: "Info" throws. "error" maps to FAILURE, the one name that
// differs from its enumerator.
MessageKind message_kind(std::string_view name) {
  if (name == "info") return MessageKind::INFO;
  if (name == "warning") return MessageKind::WARNING;
  if (name == "error") return MessageKind::FAILURE;
  if (name == "question") return MessageKind::QUESTION;
  throw std::invalid_argument("kind must be info, warning, error or question, not " +
                              std::string(name));
}

MessageButtons message_buttons(std::string_view name) {
  if (name == "ok") return MessageButtons::OK;
  if (name == "ok_cancel") return MessageButtons::OK_CANCEL;
  if (name == "yes_no") return MessageButtons::YES_NO;
  throw std::invalid_argument("buttons must be ok, ok_cancel or yes_no, not " + std::string(name));
}

const char* message_answer_name(MessageAnswer answer) {
  switch (answer) {
    case MessageAnswer::OK:
      return "ok";
    case MessageAnswer::CANCEL:
      return "cancel";
    case MessageAnswer::YES:
      return "yes";
    case MessageAnswer::NO:
      return "no";
  }
  // Reached only by a value cast from outside the enumerators, so the caller still gets a valid
  // string.
  return "cancel";
}

// Any failed check throws out of here before a request exists, so run_dialog() is not entered and
// nothing is queued for the window.
DialogRequest checked_request(const OpenFileDialog& dialog) {
  DialogRequest request;
  request.family = DialogRequest::Family::OPEN_FILE;
  request.title = title_or(dialog.title, "開啟檔案");
  request.directory = checked_directory(dialog.directory);
  request.multiple = dialog.multiple;
  request.filters = checked_filters(dialog.filters);
  return request;
}

DialogRequest checked_request(const SaveFileDialog& dialog) {
  DialogRequest request;
  request.family = DialogRequest::Family::SAVE_FILE;
  request.title = title_or(dialog.title, "另存新檔");
  request.directory = checked_directory(dialog.directory);
  // Of the four families, only this one fills file_name; in the others it stays nullopt.
  request.file_name = checked_file_name(dialog.file_name);
  request.filters = checked_filters(dialog.filters);
  return request;
}

DialogRequest checked_request(const FolderDialog& dialog) {
  DialogRequest request;
  request.family = DialogRequest::Family::FOLDER;
  request.title = title_or(dialog.title, "選擇資料夾");
  request.directory = checked_directory(dialog.directory);
  return request;
}

// Checks run in the order text, kind, buttons, title, so with several bad arguments the exception
// names the first of these. The default title depends on the kind, which is why the kind is
// settled before title_or() is called.
DialogRequest checked_request(const MessageDialog& dialog) {
  DialogRequest request;
  request.family = DialogRequest::Family::MESSAGE;
  require_text(dialog.text, "text");
  request.text = dialog.text;
  request.kind = dialog.kind;
  request.buttons = dialog.buttons;
  // C++ callers can cast any number into the enums.
  const char* fallback = nullptr;
  // There is no default case: a value such as static_cast<MessageKind>(9) matches nothing, leaves
  // `fallback` null and is refused below. That test must stay ahead of title_or(), which would
  // otherwise build a std::string from a null pointer.
  switch (dialog.kind) {
    case MessageKind::INFO:
      fallback = "訊息";
      break;
    case MessageKind::WARNING:
      fallback = "警告";
      break;
    case MessageKind::FAILURE:
      fallback = "錯誤";
      break;
    case MessageKind::QUESTION:
      fallback = "請確認";
      break;
  }
  if (fallback == nullptr) throw std::invalid_argument("kind is out of range");
  // A new button set must be added here as well as in message_buttons(), and message_answer() must
  // learn which answers it offers.
  if (dialog.buttons != MessageButtons::OK && dialog.buttons != MessageButtons::OK_CANCEL &&
      dialog.buttons != MessageButtons::YES_NO) {
    throw std::invalid_argument("buttons is out of range");
  }
  request.title = title_or(dialog.title, fallback);
  return request;
}

// Also covers dialogs that never reached the user: run_dialog() gives an empty result when the
// window is gone or the dialog was cancelled, and that ends in the last line.
MessageAnswer message_answer(MessageButtons buttons, const DialogResult& result) {
  const bool yes_no = buttons == MessageButtons::YES_NO;
  if (result.answer) {
    const MessageAnswer answer = *result.answer;
    // Accepts just the answers the button set offers. With YES_NO, a reported OK is not offered
    // and becomes NO; with OK_CANCEL, a reported YES becomes CANCEL. With OK alone, CANCEL is not
    // offered either, but the fallback yields the same value.
    const bool offered =
        yes_no ? answer == MessageAnswer::YES || answer == MessageAnswer::NO
               : answer == MessageAnswer::OK ||
                     (answer == MessageAnswer::CANCEL && buttons == MessageButtons::OK_CANCEL);
    if (offered) return answer;
  }
  return yes_no ? MessageAnswer::NO : MessageAnswer::CANCEL;
}

}  // namespace shell::toolkit
