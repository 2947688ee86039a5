// Native dialogs of a window: choosing files or a folder, and messages with
// a few fixed buttons. The types a caller fills in (Toolkit's dialog calls),
// the one request form an adapter is handed (NativeWindows::show_dialog), and
// the rules both sides share: the argument checks and the default titles.
// Any thread; nothing here touches a window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::toolkit {

// One entry of a file dialog's type list: the label the user sees and the
// file-name patterns ("*.txt") it lets through.
struct FileFilter {
  std::string label;
  std::vector<std::string> patterns;
};

// A file dialog that picks existing files. An empty `title` or `directory`
// (nullopt) leaves the default: a Traditional Chinese title, the dialog's own
// starting folder. The first filter is selected.
struct OpenFileDialog {
  std::optional<std::string> title{};
  std::optional<std::string> directory{};
  bool multiple = false;
  std::vector<FileFilter> filters{};
};

// A file dialog that names a file to write; `file_name` is the name it
// proposes. It asks the user itself before an existing file is replaced.
struct SaveFileDialog {
  std::optional<std::string> title{};
  std::optional<std::string> directory{};
  std::optional<std::string> file_name{};
  std::vector<FileFilter> filters{};
};

// A dialog that picks one existing folder.
struct FolderDialog {
  std::optional<std::string> title{};
  std::optional<std::string> directory{};
};

// FAILURE is the bundle API's "error" (Windows' headers define ERROR).
enum class MessageKind { INFO, WARNING, FAILURE, QUESTION };
enum class MessageButtons { OK, OK_CANCEL, YES_NO };
enum class MessageAnswer { OK, CANCEL, YES, NO };

// A message with buttons. Return answers the first button (ok or yes);
// closing the dialog without a button answers cancel, or no for YES_NO.
struct MessageDialog {
  std::string text;
  std::optional<std::string> title{};
  MessageKind kind = MessageKind::INFO;
  MessageButtons buttons = MessageButtons::OK;
};

// The names the bundle API uses ("info", "ok_cancel", "yes"...). The parsers
// throw std::invalid_argument for any other name.
MessageKind message_kind(std::string_view name);
MessageButtons message_buttons(std::string_view name);
const char* message_answer_name(MessageAnswer answer);

// What an adapter is asked to show, every default already filled in: one
// form for every family, so that an adapter has one call to implement.
struct DialogRequest {
  enum class Family { OPEN_FILE, SAVE_FILE, FOLDER, MESSAGE };
  Family family = Family::MESSAGE;
  std::string title;                     // never empty
  std::optional<std::string> directory;  // an absolute folder
  std::optional<std::string> file_name;  // SAVE_FILE: a plain name
  bool multiple = false;                 // OPEN_FILE
  std::vector<FileFilter> filters;       // OPEN_FILE, SAVE_FILE
  std::string text;                      // MESSAGE
  MessageKind kind = MessageKind::INFO;
  MessageButtons buttons = MessageButtons::OK;
};

// What the user did in a dialog: the chosen absolute paths (none when it was
// cancelled), or for a message the button pressed (nullopt when the dialog
// was closed without one).
struct DialogResult {
  std::vector<std::string> paths{};
  std::optional<MessageAnswer> answer{};
};

// Receives a DialogResult once, on the GUI thread.
using DialogDone = std::function<void(DialogResult)>;

// The checked, filled-in request of each family. Throw std::invalid_argument,
// naming the argument, for: a title, text, label, pattern, directory or file
// name that is not UTF-8 or holds a NUL byte; a directory that is empty or not
// absolute; a file name that is empty, "." or "..", or holds a '/' or '\\'; a
// filter whose label is empty, that has no pattern, or that has an empty one;
// a kind or buttons value out of range.
DialogRequest checked_request(const OpenFileDialog& dialog);
DialogRequest checked_request(const SaveFileDialog& dialog);
DialogRequest checked_request(const FolderDialog& dialog);
DialogRequest checked_request(const MessageDialog& dialog);

// The answer of a message dialog that ended in `result`: the button pressed,
// or for none (or one the dialog does not have) the one that stands for "not
// now": cancel, or no for YES_NO.
MessageAnswer message_answer(MessageButtons buttons, const DialogResult& result);

}  // namespace shell::toolkit
