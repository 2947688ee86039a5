// The clipboard on the core over the fake adapter: what a read answers from
// the GUI thread and from others, what never reaches the adapter, reads that
// the loop's end leaves waiting, and writers racing readers; under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/toolkit/fake_toolkit.h"
#include "toolkit_test_support.h"

namespace {

using shell::toolkit::testing::FakeToolkit;
using toolkit_test::eventually;
using toolkit_test::spec;
using toolkit_test::Watchdog;

std::vector<std::string> clipboard_events(const FakeToolkit& tk) {
  std::vector<std::string> lines;
  for (const std::string& line : tk.events()) {
    if (line.starts_with("clipboard-")) lines.push_back(line);
  }
  return lines;
}

// What another program left on the clipboard, read from the GUI thread
// (the loop is turned while the read waits) and from a thread of its own
// while the loop runs.
TEST(Clipboard, ReadGivesTheDesktopsTextOrNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> desktop;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases{
      {"text", "青梧羅盤\n第二行 ✓", "青梧羅盤\n第二行 ✓"},
      {"empty text", "", ""},
      {"no text", std::nullopt, std::nullopt},
      // Another program's bytes that are no UTF-8 would reach Python as
      // text it cannot decode.
      {"no UTF-8", std::string("ab\xff\xfe"), std::nullopt},
      {"a cut-off character", std::string("\xe9\x9d"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeToolkit tk;
    tk.set_desktop_clipboard(c.desktop);
    Watchdog guard(c.what, 60);
    EXPECT_EQ(tk.clipboard_text(), c.read) << "GUI thread";

    const auto window = tk.create_window(spec("keeper"));
    std::optional<std::string> from_worker{"unset"};
    tk.run([&] {
      from_worker = tk.clipboard_text();
      tk.destroy(window);
    });
    EXPECT_EQ(from_worker, c.read) << "another thread";
    EXPECT_EQ(clipboard_events(tk), (std::vector<std::string>{"clipboard-read", "clipboard-read"}));
  }
}

TEST(Clipboard, SetTextIsCheckedThenReadBack) {
  FakeToolkit tk;
  tk.set_desktop_clipboard("舊的");
  const auto window = tk.create_window(spec("keeper"));
  Watchdog guard("run()", 60);
  std::vector<std::string> refused;
  std::optional<std::string> read_back;
  tk.run([&] {
    // Each refused before the loop sees it: the clipboard keeps its text.
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\0", 1),
                                   std::string("\xc3\x28"), std::string("x\xff")}) {
      try {
        tk.set_clipboard_text(bad);
      } catch (const std::invalid_argument& error) {
        refused.push_back(error.what());
      }
    }
    tk.set_clipboard_text("複製的文字 & <b>");
    read_back = tk.clipboard_text();
    tk.destroy(window);
  });
  EXPECT_EQ(refused.size(), 4U);
  EXPECT_EQ(read_back, "複製的文字 & <b>");
  EXPECT_EQ(tk.desktop_clipboard(), "複製的文字 & <b>");
  EXPECT_EQ(clipboard_events(tk),
            (std::vector<std::string>{"clipboard-set 複製的文字 & <b>", "clipboard-read"}));

  // Empty text is text; it replaces what was there.
  FakeToolkit second;
  second.set_desktop_clipboard("舊的");
  second.set_clipboard_text("");
  EXPECT_EQ(second.clipboard_text(), "");
}

TEST(Clipboard, AfterTheLoopReadsGiveNothingAndSetsDoNothing) {
  FakeToolkit tk;
  tk.set_desktop_clipboard("still there");
  tk.run();  // no window: the loop is over at once
  Watchdog guard("calls after the loop", 60);
  std::optional<std::string> from_thread{"unset"};
  std::thread other([&] {
    from_thread = tk.clipboard_text();
    tk.set_clipboard_text("from a thread");
  });
  other.join();
  EXPECT_EQ(from_thread, std::nullopt);
  EXPECT_EQ(tk.clipboard_text(), std::nullopt);
  tk.set_clipboard_text("from the GUI thread");
  EXPECT_EQ(tk.desktop_clipboard(), "still there");
  EXPECT_TRUE(clipboard_events(tk).empty());
}

// A clipboard owner that never answers must not hold a reader past the
// loop's end, whether the reader waits on a thread of its own or is the GUI
// thread, which turns the loop while it waits (in a window callback, say).
TEST(Clipboard, ReadsStillWaitingWhenTheLoopEndsGiveNothing) {
  FakeToolkit tk;
  tk.set_desktop_clipboard("never delivered");
  tk.hold_clipboard_reads(true);
  const auto window = tk.create_window(spec("keeper"));
  Watchdog guard("run()", 60);
  std::optional<std::string> from_reader{"unset"};
  std::optional<std::string> from_gui{"unset"};
  tk.run([&] {
    std::thread reader([&] { from_reader = tk.clipboard_text(); });
    tk.engine_task([&] { from_gui = tk.clipboard_text(); });
    EXPECT_TRUE(eventually([&] { return tk.held_clipboard_reads() == 2; }));
    // The last window's close ends the loop; the waiting GUI thread runs it.
    tk.destroy(window);
    reader.join();
  });
  EXPECT_EQ(from_reader, std::nullopt);
  EXPECT_EQ(from_gui, std::nullopt);
  // Answers that come after the end change nothing.
  tk.hold_clipboard_reads(false);
  tk.run_pending();
  EXPECT_EQ(from_reader, std::nullopt);
  EXPECT_EQ(from_gui, std::nullopt);
}

// Writers and readers on several threads at once: every read gives one of
// the texts written, whole.
TEST(Clipboard, ConcurrentWritersAndReadersSeeWholeTexts) {
  FakeToolkit tk;
  const auto window = tk.create_window(spec("keeper"));
  Watchdog guard("run()", 120);
  std::set<std::string> written{"起點"};
  for (int i = 0; i < 4; ++i) written.insert("寫入者 " + std::to_string(i) + std::string(100, 'x'));
  std::vector<std::optional<std::string>> reads(4 * 20);
  tk.set_desktop_clipboard("起點");
  tk.run([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 20; ++n) {
          tk.set_clipboard_text("寫入者 " + std::to_string(i) + std::string(100, 'x'));
        }
      });
      threads.emplace_back([&, i] {
        for (int n = 0; n < 20; ++n) reads[i * 20 + n] = tk.clipboard_text();
      });
    }
    for (std::thread& thread : threads) thread.join();
    tk.destroy(window);
  });
  for (const auto& read : reads) {
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(written.count(*read), 1U) << *read;
  }
}

}  // namespace
