// The core's rules for native dialogs, on the fake adapter: argument checks
// before anything shows, what reaches the adapter, the answers, one dialog on
// show per window, "cancelled" when the window or the loop goes, and a caller
// on the GUI thread that keeps the loop turning.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/toolkit/fake_toolkit.h"
#include "toolkit_test_support.h"

namespace {

using shell::toolkit::DialogRequest;
using shell::toolkit::DialogResult;
using shell::toolkit::FileFilter;
using shell::toolkit::FolderDialog;
using shell::toolkit::MessageAnswer;
using shell::toolkit::MessageButtons;
using shell::toolkit::MessageDialog;
using shell::toolkit::MessageKind;
using shell::toolkit::OpenFileDialog;
using shell::toolkit::SaveFileDialog;
using shell::toolkit::Toolkit;
using shell::toolkit::WindowId;
using shell::toolkit::WindowSpec;
using shell::toolkit::testing::FakeToolkit;
using toolkit_test::Watchdog;

using Family = DialogRequest::Family;

using toolkit_test::spec;

const std::vector<FileFilter> TEXT_AND_ALL = {{"文字檔", {"*.txt", "*.md"}}, {"全部", {"*"}}};

// Runs `call` on a thread of its own, waits on this (the GUI) thread for the
// dialog it shows and answers it with `answer`. Returns what the adapter was
// asked to show (nullopt: nothing) and what the call returned.
template <typename R>
std::pair<std::optional<DialogRequest>, R> show_and_answer(FakeToolkit& tk, WindowId w,
                                                           std::function<R()> call,
                                                           const DialogResult& answer) {
  auto result = std::async(std::launch::async, std::move(call));
  std::optional<DialogRequest> shown;
  // A call that shows nothing returns on its own.
  while (!shown && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    shown = tk.wait_for_dialog(w, 50);
  }
  if (shown) {
    EXPECT_TRUE(tk.answer_dialog(w, answer));
  }
  return {shown, result.get()};
}

bool any_dialog_event(const std::vector<std::string>& events) {
  return std::any_of(events.begin(), events.end(), [](const std::string& event) {
    return event.find("dialog") != std::string::npos;
  });
}

// One row of an argument table: either the error the core throws before
// any GUI work, or the request the adapter gets.
struct Expected {
  std::string error{};  // a part of what(); empty: the call is valid
  std::string title{};
  std::optional<std::string> directory{};
  std::optional<std::string> file_name{};
  bool multiple = false;
  std::vector<FileFilter> filters{};
};

// A row of a file or folder dialog's argument table.
template <typename Dialog>
struct ArgumentCase {
  const char* name;
  Dialog dialog;
  Expected expected;
};

void expect_request(const DialogRequest& shown, Family family, const Expected& expected) {
  EXPECT_EQ(shown.family, family);
  EXPECT_EQ(shown.title, expected.title);
  EXPECT_EQ(shown.directory, expected.directory);
  EXPECT_EQ(shown.file_name, expected.file_name);
  EXPECT_EQ(shown.multiple, expected.multiple);
  ASSERT_EQ(shown.filters.size(), expected.filters.size());
  for (size_t i = 0; i < shown.filters.size(); ++i) {
    EXPECT_EQ(shown.filters[i].label, expected.filters[i].label);
    EXPECT_EQ(shown.filters[i].patterns, expected.filters[i].patterns);
  }
}

// Calls `call` on this (the GUI) thread, expecting std::invalid_argument with
// `part` in its message, and no dialog asked of the adapter.
template <typename Call>
void expect_refused(FakeToolkit& tk, const Call& call, const std::string& part) {
  try {
    call();
    ADD_FAILURE() << "accepted; expected an error about " << part;
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
  }
  EXPECT_FALSE(any_dialog_event(tk.events()));
}

// One row of an argument table, on a toolkit and window of its own: with
// `error` set, `call` must be refused with it before any GUI work; otherwise
// `shows` gets the toolkit and the window to show and answer the dialog on.
template <typename Call, typename Shows>
void argument_row(const char* name, const std::string& error, const Call& call,
                  const Shows& shows) {
  SCOPED_TRACE(name);
  Watchdog guard(name, 10);
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  if (!error.empty()) {
    expect_refused(
        tk, [&] { call(tk, w); }, error);
    return;
  }
  shows(tk, w);
}

// Runs a file or folder dialog's argument table, each row as argument_row
// does: `call(tk, w, dialog)` shows the row's dialog, which must reach the
// adapter as the row expects and gets `answer`; `then` gets the toolkit, the
// window, the row and what the call returned.
template <typename R, typename Dialog, typename Call, typename Then>
void run_argument_table(const std::vector<ArgumentCase<Dialog>>& cases, Family family,
                        const Call& call, const DialogResult& answer, const Then& then) {
  for (const ArgumentCase<Dialog>& c : cases) {
    const auto bound = [&](FakeToolkit& tk, WindowId w) { return call(tk, w, c.dialog); };
    argument_row(c.name, c.expected.error, bound, [&](FakeToolkit& tk, WindowId w) {
      const auto [shown, result] = show_and_answer<R>(
          tk, w, [&] { return bound(tk, w); }, answer);
      ASSERT_TRUE(shown);
      expect_request(*shown, family, c.expected);
      then(tk, w, c, result);
    });
  }
}

TEST(Dialogs, OpenFileDialogChecksItsArgumentsAndShowsTheRest) {
  using Case = ArgumentCase<OpenFileDialog>;
  const std::string nul("a\0b", 3);
  const std::vector<Case> cases = {
      {"defaults", {}, {.title = "開啟檔案"}},
      {"everything given",
       {"選擇報告", "/home/使用者/文件", true, TEXT_AND_ALL},
       {.title = "選擇報告",
        .directory = "/home/使用者/文件",
        .multiple = true,
        .filters = TEXT_AND_ALL}},
      {"relative directory", {.directory = "文件"}, {"directory"}},
      {"empty directory", {.directory = ""}, {"directory"}},
      {"directory with NUL", {.directory = "/tmp/" + nul}, {"NUL"}},
      {"title that is no UTF-8", {.title = "\xff\xfe"}, {"title"}},
      {"title with NUL", {.title = nul}, {"NUL"}},
      {"filter without label", {.filters = {{"", {"*.txt"}}}}, {"label"}},
      {"filter without patterns", {.filters = {{"文字檔", {}}}}, {"no pattern"}},
      {"filter with an empty pattern", {.filters = {{"文字檔", {"*.txt", ""}}}}, {"empty pattern"}},
      {"pattern that is no UTF-8", {.filters = {{"文字檔", {"*.\xc0"}}}}, {"pattern"}},
  };
  // Two paths come back: a dialog for one file keeps the first only.
  const std::vector<std::string> both = {"/tmp/a.txt", "/tmp/b.md"};
  run_argument_table<std::vector<std::string>>(
      cases, Family::OPEN_FILE,
      [](FakeToolkit& tk, WindowId w, const OpenFileDialog& d) {
        return tk.open_file_dialog(w, d);
      },
      {both},
      [&](FakeToolkit& tk, WindowId w, const Case& c, const std::vector<std::string>& paths) {
        EXPECT_EQ(paths, c.dialog.multiple ? both : std::vector<std::string>{both.front()});
        EXPECT_EQ(tk.events().back(),
                  "open-file-dialog " + std::to_string(w) + " " + c.expected.title);
      });
}

TEST(Dialogs, SaveFileDialogChecksItsArgumentsAndShowsTheRest) {
  using Case = ArgumentCase<SaveFileDialog>;
  const std::vector<Case> cases = {
      {"defaults", {}, {.title = "另存新檔"}},
      {"everything given",
       {"匯出", "/srv/匯出", "報告 2026.txt", TEXT_AND_ALL},
       {.title = "匯出",
        .directory = "/srv/匯出",
        .file_name = "報告 2026.txt",
        .filters = TEXT_AND_ALL}},
      {"name with a slash", {.file_name = "../etc/passwd"}, {"file_name"}},
      {"name with a backslash", {.file_name = "a\\b.txt"}, {"file_name"}},
      {"name that is a folder path", {.file_name = "/tmp/a.txt"}, {"file_name"}},
      {"empty name", {.file_name = ""}, {"file_name"}},
      {"dot", {.file_name = "."}, {"file_name"}},
      {"dot dot", {.file_name = ".."}, {"file_name"}},
      {"relative directory", {.directory = "./out"}, {"directory"}},
      {"filter without patterns", {.filters = {{"全部", {}}}}, {"no pattern"}},
  };
  run_argument_table<std::optional<std::string>>(
      cases, Family::SAVE_FILE,
      [](FakeToolkit& tk, WindowId w, const SaveFileDialog& d) {
        return tk.save_file_dialog(w, d);
      },
      {{"/tmp/報告.txt"}},
      [](FakeToolkit& tk, WindowId w, const Case& c, const std::optional<std::string>& path) {
        EXPECT_EQ(path, "/tmp/報告.txt");
        // Cancelled: no path.
        const auto [again, none] = show_and_answer<std::optional<std::string>>(
            tk, w, [&] { return tk.save_file_dialog(w, c.dialog); }, {});
        EXPECT_TRUE(again);
        EXPECT_EQ(none, std::nullopt);
      });
}

TEST(Dialogs, FolderDialogChecksItsArgumentsAndShowsTheRest) {
  using Case = ArgumentCase<FolderDialog>;
  const std::vector<Case> cases = {
      {"defaults", {}, {.title = "選擇資料夾"}},
      {"everything given",
       {"備份到", "/media/備份"},
       {.title = "備份到", .directory = "/media/備份"}},
      {"home-relative directory", {.directory = "~/文件"}, {"directory"}},
      {"directory that is no UTF-8", {.directory = "/tmp/\xed\xa0\x80"}, {"directory"}},
  };
  run_argument_table<std::optional<std::string>>(
      cases, Family::FOLDER,
      [](FakeToolkit& tk, WindowId w, const FolderDialog& d) { return tk.folder_dialog(w, d); },
      {{"/media/備份/2026"}},
      [](FakeToolkit&, WindowId, const Case&, const std::optional<std::string>& path) {
        EXPECT_EQ(path, "/media/備份/2026");
      });
}

TEST(Dialogs, MessageDialogChecksItsArgumentsAndAnswersWithItsButtons) {
  struct Case {
    const char* name;
    MessageDialog dialog;
    std::string error;                    // empty: valid
    std::string title{};                  // shown
    std::optional<MessageAnswer> user{};  // what the adapter reports; nullopt: closed
    MessageAnswer expected = MessageAnswer::CANCEL;
  };
  using A = MessageAnswer;
  using B = MessageButtons;
  using K = MessageKind;
  const std::vector<Case> cases = {
      {"ok pressed", {"已儲存"}, "", "訊息", A::OK, A::OK},
      {"ok dialog closed", {"已儲存"}, "", "訊息", std::nullopt, A::CANCEL},
      {"ok_cancel: ok",
       {"刪除？", std::nullopt, K::WARNING, B::OK_CANCEL},
       "",
       "警告",
       A::OK,
       A::OK},
      {"ok_cancel: cancel",
       {"刪除？", "刪除", K::WARNING, B::OK_CANCEL},
       "",
       "刪除",
       A::CANCEL,
       A::CANCEL},
      {"ok_cancel: closed",
       {"刪除？", std::nullopt, K::FAILURE, B::OK_CANCEL},
       "",
       "錯誤",
       std::nullopt,
       A::CANCEL},
      {"yes_no: yes",
       {"結束？", std::nullopt, K::QUESTION, B::YES_NO},
       "",
       "請確認",
       A::YES,
       A::YES},
      {"yes_no: no", {"結束？", std::nullopt, K::QUESTION, B::YES_NO}, "", "請確認", A::NO, A::NO},
      // Closing a yes/no question is "no", not a "cancel" its caller never offered.
      {"yes_no: closed",
       {"結束？", std::nullopt, K::QUESTION, B::YES_NO},
       "",
       "請確認",
       std::nullopt,
       A::NO},
      {"yes_no: a button it does not have",
       {"結束？", std::nullopt, K::INFO, B::YES_NO},
       "",
       "訊息",
       A::OK,
       A::NO},
      {"ok: a cancel it does not have", {"好"}, "", "訊息", A::CANCEL, A::CANCEL},
      {"text that is no UTF-8", {"\x80"}, "text"},
      {"text with NUL", {std::string("a\0b", 3)}, "NUL"},
      {"kind out of range", {"x", std::nullopt, static_cast<K>(9)}, "kind"},
      {"buttons out of range", {"x", std::nullopt, K::INFO, static_cast<B>(9)}, "buttons"},
  };
  for (const Case& c : cases) {
    const auto call = [&](FakeToolkit& tk, WindowId w) { return tk.message_dialog(w, c.dialog); };
    argument_row(c.name, c.error, call, [&](FakeToolkit& tk, WindowId w) {
      const auto [shown, answer] =
          show_and_answer<MessageAnswer>(tk, w, [&] { return call(tk, w); }, {{}, c.user});
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->family, Family::MESSAGE);
      EXPECT_EQ(shown->title, c.title);
      EXPECT_EQ(shown->text, c.dialog.text);
      EXPECT_EQ(shown->buttons, c.dialog.buttons);
      EXPECT_EQ(answer, c.expected);
    });
  }

  // The bundle API's names, and only those.
  EXPECT_EQ(shell::toolkit::message_kind("error"), K::FAILURE);
  EXPECT_EQ(shell::toolkit::message_kind("question"), K::QUESTION);
  EXPECT_EQ(shell::toolkit::message_buttons("yes_no"), B::YES_NO);
  for (const char* wrong : {"", "Info", "fatal", "ok"}) {
    EXPECT_THROW(shell::toolkit::message_kind(wrong), std::invalid_argument) << wrong;
  }
  for (const char* wrong : {"", "OK", "yes", "ok_cancel "}) {
    EXPECT_THROW(shell::toolkit::message_buttons(wrong), std::invalid_argument) << wrong;
  }
}

// Each family as the behaviour tests below call it: the result written as
// Python would show it.
struct FamilyCase {
  const char* name;
  std::function<std::string(Toolkit&, WindowId)> call;
  DialogResult answer;    // a user's answer
  std::string answered;   // the call's result for it
  std::string cancelled;  // the call's result when cancelled
  std::string event;      // what the fake adapter logs when it shows one
};

std::string shown_paths(const std::vector<std::string>& paths) {
  std::string text = "[";
  for (const std::string& path : paths) text += (text.size() > 1 ? ", " : "") + path;
  return text + "]";
}

std::string shown_path(const std::optional<std::string>& path) { return path.value_or("None"); }

std::vector<FamilyCase> families() {
  return {
      {"open",
       [](Toolkit& tk, WindowId w) {
         return shown_paths(tk.open_file_dialog(w, {.multiple = true}));
       },
       {{"/tmp/a", "/tmp/b"}},
       "[/tmp/a, /tmp/b]",
       "[]",
       "open-file-dialog"},
      {"save",
       [](Toolkit& tk, WindowId w) { return shown_path(tk.save_file_dialog(w, {})); },
       {{"/tmp/out.txt"}},
       "/tmp/out.txt",
       "None",
       "save-file-dialog"},
      {"folder",
       [](Toolkit& tk, WindowId w) { return shown_path(tk.folder_dialog(w, {})); },
       {{"/tmp"}},
       "/tmp",
       "None",
       "folder-dialog"},
      {"message ok_cancel",
       [](Toolkit& tk, WindowId w) {
         return shell::toolkit::message_answer_name(tk.message_dialog(
             w, {"?", std::nullopt, MessageKind::INFO, MessageButtons::OK_CANCEL}));
       },
       {{}, MessageAnswer::OK},
       "ok",
       "cancel",
       "message-dialog"},
      {"message yes_no",
       [](Toolkit& tk, WindowId w) {
         return shell::toolkit::message_answer_name(
             tk.message_dialog(w, {"?", std::nullopt, MessageKind::INFO, MessageButtons::YES_NO}));
       },
       {{}, MessageAnswer::YES},
       "yes",
       "no",
       "message-dialog"},
  };
}

// Runs `body` for each family, under the family's name and a watchdog.
void for_each_family(const std::function<void(const FamilyCase&)>& body) {
  for (const FamilyCase& family : families()) {
    SCOPED_TRACE(family.name);
    Watchdog guard(family.name, 20);
    body(family);
  }
}

// Turns the fake's loop on this (the GUI) thread until `done` holds.
bool turn_until(FakeToolkit& tk, const std::function<bool()>& done) {
  return toolkit_test::eventually([&] {
    tk.run_pending();
    return done();
  });
}

TEST(Dialogs, AWindowShowsItsDialogsOneAfterAnother) {
  for_each_family([](const FamilyCase& family) {
    FakeToolkit tk;
    const WindowId w = tk.create_window(spec("w"));
    auto first = std::async(std::launch::async, [&] { return family.call(tk, w); });
    ASSERT_TRUE(tk.wait_for_dialog(w));
    auto second = std::async(std::launch::async, [&] {
      return shell::toolkit::message_answer_name(tk.message_dialog(w, {"second"}));
    });
    // The second waits behind the first; the fake adapter refuses to show
    // two at once, which would answer the second "cancel" at once.
    ASSERT_TRUE(turn_until(tk, [&] { return tk.dialog_count(w) == 2; }));
    EXPECT_NE(tk.shown_dialog(w)->text, "second");
    ASSERT_TRUE(tk.answer_dialog(w, family.answer));
    EXPECT_EQ(first.get(), family.answered);
    const auto next = tk.wait_for_dialog(w);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, "second");
    ASSERT_TRUE(tk.answer_dialog(w, {{}, MessageAnswer::OK}));
    EXPECT_EQ(second.get(), "ok");
    EXPECT_EQ(tk.dialog_count(w), 0u);
  });
}

TEST(Dialogs, AClosingWindowCancelsItsDialogs) {
  for (const bool by_user : {true, false}) {
    for (const FamilyCase& family : families()) {
      SCOPED_TRACE(std::string(family.name) + (by_user ? ", closed by the user" : ", destroyed"));
      Watchdog guard(family.name, 20);
      FakeToolkit tk;
      const WindowId w = tk.create_window(spec("w"));
      const WindowId other = tk.create_window(spec("other"));
      auto shown = std::async(std::launch::async, [&] { return family.call(tk, w); });
      ASSERT_TRUE(tk.wait_for_dialog(w));
      auto waiting = std::async(std::launch::async, [&] { return family.call(tk, w); });
      ASSERT_TRUE(turn_until(tk, [&] { return tk.dialog_count(w) == 2; }));
      auto elsewhere = std::async(std::launch::async, [&] { return family.call(tk, other); });
      ASSERT_TRUE(tk.wait_for_dialog(other));

      if (by_user) {
        EXPECT_TRUE(tk.close(w));
      } else {
        tk.destroy(w);
      }
      EXPECT_EQ(shown.get(), family.cancelled);
      EXPECT_EQ(waiting.get(), family.cancelled);
      // The adapter took the one on show down, and is never asked for the other.
      const auto events = tk.events();
      const std::string shown_event = family.event + " " + std::to_string(w) + " ";
      EXPECT_EQ(std::count_if(events.begin(), events.end(),
                              [&](const std::string& e) { return e.rfind(shown_event, 0) == 0; }),
                1);
      EXPECT_EQ(std::count(events.begin(), events.end(), "close-dialog " + std::to_string(w)), 1);
      EXPECT_FALSE(tk.answer_dialog(w, family.answer));
      // The other window's dialog is untouched and still answers.
      ASSERT_TRUE(tk.answer_dialog(other, family.answer));
      EXPECT_EQ(elsewhere.get(), family.answered);
    }
  }
}

TEST(Dialogs, NoWindowOrNoLoopAnswersCancelledAtOnce) {
  for_each_family([](const FamilyCase& family) {
    {
      FakeToolkit tk;
      const WindowId w = tk.create_window(spec("w"));
      EXPECT_EQ(family.call(tk, w + 100), family.cancelled) << "unknown window";
      tk.destroy(w);
      EXPECT_EQ(family.call(tk, w), family.cancelled) << "closed window";
      EXPECT_FALSE(any_dialog_event(tk.events()));
    }
    {
      FakeToolkit tk;
      const WindowId w = tk.create_window(spec("w"));
      std::string late;
      tk.run([&] {
        // A dialog for the last window, answered: the loop was running.
        auto shown = std::async(std::launch::async, [&] { return family.call(tk, w); });
        EXPECT_TRUE(tk.wait_for_dialog(w));
        EXPECT_TRUE(tk.answer_dialog(w, family.answer));
        EXPECT_EQ(shown.get(), family.answered);
        tk.destroy(w);
        // The loop has ended with the last window.
        late = family.call(tk, w);
      });
      EXPECT_EQ(late, family.cancelled) << "after the loop";
    }
    {
      // The host ends (as after its loop) while a thread waits for a dialog.
      auto tk = std::make_unique<FakeToolkit>();
      const WindowId w = tk->create_window(spec("w"));
      auto shown =
          std::async(std::launch::async, [&, host = tk.get()] { return family.call(*host, w); });
      ASSERT_TRUE(tk->wait_for_dialog(w));
      tk.reset();
      EXPECT_EQ(shown.get(), family.cancelled) << "host ended";
    }
  });
}

TEST(Dialogs, ACallerOnTheGuiThreadKeepsTheLoopTurning) {
  for_each_family([](const FamilyCase& family) {
    FakeToolkit tk;
    const WindowId w = tk.create_window(spec("w"));
    std::string result;
    tk.on_loaded(w, [&] { result = family.call(tk, w); });
    // The answer comes from another thread through the loop: had the call
    // blocked this thread, it would never arrive and the watchdog would end
    // the test.
    auto user = std::async(std::launch::async, [&] {
      if (!tk.wait_for_dialog(w)) return false;
      return tk.answer_dialog(w, family.answer);
    });
    ASSERT_TRUE(tk.finish_load(w));  // on this thread: the callback runs here
    EXPECT_TRUE(user.get());
    EXPECT_EQ(result, family.answered);
  });
}

}  // namespace
