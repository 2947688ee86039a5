// Menus and files dropped on a window, on the core over the fake adapter:
// the shortcut reader, the menu checks, what reaches the adapter, and whose
// callbacks run; under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/toolkit/menus.h"
#include "tests/toolkit/fake_toolkit.h"
#include "toolkit_test_support.h"

namespace {

using shell::toolkit::check_menu_bar;
using shell::toolkit::MAX_MENU_DEPTH;
using shell::toolkit::MenuBarSpec;
using shell::toolkit::MenuEntrySpec;
using shell::toolkit::parse_shortcut;
using shell::toolkit::Shortcut;
using shell::toolkit::WindowId;
using shell::toolkit::testing::FakeToolkit;
using toolkit_test::spec;
using Kind = MenuEntrySpec::Kind;

// The default callback is an empty lambda, not a null function, so an entry made from a label
// alone passes check_menu_bar; passing nullptr gives the refused kind. The shortcut stays raw text
// here and is parsed only when the bar is checked.
MenuEntrySpec action(
    const std::string& label, std::function<void()> callback = [] {},
    std::optional<std::string> shortcut = std::nullopt) {
  return MenuEntrySpec{Kind::ACTION, label, std::move(callback), std::move(shortcut)};
}
// A default-constructed entry is a separator, with no label or callback; the label check must
// therefore skip this kind.
MenuEntrySpec separator() { return MenuEntrySpec{}; }
// The callback is left empty on purpose: check_menu_bar demands one from actions but accepts
// submenus without it.
MenuEntrySpec submenu(const std::string& label, std::vector<MenuEntrySpec> entries) {
  return MenuEntrySpec{Kind::SUBMENU, label, {}, std::nullopt, std::move(entries)};
}

// The adapter's log lines about menus of `window`.
std::vector<std::string> menu_events(const FakeToolkit& tk, WindowId window) {
  // The space after the id keeps windows apart: without it, the prefix for window 1 would also
  // match the lines of window 10.
  const std::string prefix = "menu " + std::to_string(window) + " ";
  std::vector<std::string> lines;
  for (const std::string& line : tk.events()) {
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

TEST(Shortcut, ReadsWhatBundlesWriteAndRefusesTheRest) {
  // The modifiers are bits joined with |, so the order in which a bundle writes them is lost:
  // "Ctrl+Shift+S" and "Shift+Ctrl+S" must give equal values.
  constexpr unsigned CTRL = Shortcut::CTRL, SHIFT = Shortcut::SHIFT, ALT = Shortcut::ALT,
                     SUPER = Shortcut::SUPER;
  const std::vector<std::pair<std::string, Shortcut>> good = {
      {"Ctrl+O", {CTRL, "O"}},
      {"Ctrl+o", {CTRL, "O"}},  // a letter in either case is the same key
      {"Ctrl+Shift+S", {CTRL | SHIFT, "S"}},
      {"Shift+Ctrl+S", {CTRL | SHIFT, "S"}},
      {"Alt+Super+Shift+Ctrl+9", {CTRL | SHIFT | ALT | SUPER, "9"}},
      {"F5", {0, "F5"}},
      {"F1", {0, "F1"}},
      {"Shift+F12", {SHIFT, "F12"}},
      {"Escape", {0, "Escape"}},
      {"Ctrl+Delete", {CTRL, "Delete"}},
      {"Alt+Enter", {ALT, "Enter"}},
      {"Ctrl+Tab", {CTRL, "Tab"}},
      {"Super+Space", {SUPER, "Space"}},
      {"Ctrl+0", {CTRL, "0"}},
  };
  for (const auto& [text, expected] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_shortcut(text), std::optional<Shortcut>(expected));
  }
  // Only a single letter key is read in either case; modifiers and named keys must match exactly,
  // and function keys run from F1 to F12 without a leading zero. The last entry passes its length,
  // 7, to keep the NUL after the six visible characters; built from the bare literal it would be
  // the valid "Ctrl+O".
  const std::vector<std::string> bad = {
      "", "Ctrl", "Ctrl+", "+O", "Ctrl++O", "Ctrl+Ctrl+O", "ctrl+O", "CTRL+O", "Control+O",
      "Meta+O", "Ctrl+OO", "Ctrl+F0", "F13", "F01", "F", "Ctrl+F1a", "Ctrl+Ö", "Ctrl+.",
      "Ctrl+O+Shift", " Ctrl+O", "Ctrl+O ", "Ctrl+Return", "Ctrl+delete", "Ctrl+Esc",
      // Keys that type or edit text need Ctrl, Alt or Super.
      "O", "Shift+O", "5", "Space", "Tab", "Enter", "Delete", "Shift+Delete",
      std::string("Ctrl+O\0", 7)};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_shortcut(text), std::nullopt);
  }
}

TEST(MenuChecks, RefuseEveryMalformedMenu) {
  std::vector<MenuEntrySpec> deep = {action("bottom")};
  // Each pass wraps the whole list in one more submenu, so the action ends up under MAX_MENU_DEPTH
  // submenus, one more than a top-level menu may hold. Removing a single wrapper later must make
  // it valid, which pins the limit from both sides.
  for (int level = 0; level < MAX_MENU_DEPTH; ++level) deep = {submenu("level", deep)};
  // Each bar breaks one rule and is otherwise valid, so a throw can be laid to that rule. In
  // "a\0b" the length 3 keeps the NUL inside the label; in "\xc3(" the first byte opens a two-byte
  // UTF-8 sequence that "(" cannot continue. The repeated shortcut sits in two different menus and
  // differs in case, so duplicates must be compared after parsing and across the whole bar.
  const std::vector<std::pair<std::string, MenuBarSpec>> cases = {
      {"no menus", {}},
      {"an empty menu label", {{"", {action("a")}}}},
      {"an empty item label", {{"File", {action("")}}}},
      {"an empty submenu label", {{"File", {submenu("", {action("a")})}}}},
      {"a label with NUL", {{"File", {action(std::string("a\0b", 3))}}}},
      {"a label not UTF-8", {{"File\xff", {action("a")}}}},
      {"a deep item not UTF-8", {{"File", {submenu("Sub", {separator(), action("\xc3(")})}}}},
      {"no callback", {{"File", {action("a", nullptr)}}}},
      {"a bad shortcut",
       {{"File",
         {action(
             "a", [] {}, "Ctrl+")}}}},
      {"one shortcut twice",
       {{"File",
         {action(
             "a", [] {}, "Ctrl+O")}},
        {"Edit",
         {action(
             "b", [] {}, "Ctrl+o")}}}},
      {"submenus too deep", {{"File", deep}}},
  };
  for (const auto& [what, bar] : cases) {
    SCOPED_TRACE(what);
    EXPECT_THROW(check_menu_bar(bar), std::invalid_argument);
  }
  // The positive control: one level less is fine, and so are empty submenus,
  // the same key with other modifiers, and text that looks like markup.
  deep = deep.front().entries;
  EXPECT_NO_THROW(check_menu_bar({{"File", deep}}));
  EXPECT_NO_THROW(check_menu_bar({{"_File",
                                   {submenu("<b>x</b>", {}),
                                    action(
                                        "a", [] {}, "Ctrl+O"),
                                    action(
                                        "b", [] {}, "Ctrl+Shift+O")}}}));
}

TEST(MenuChecks, NumberEveryActionOnceAndKeepTheShape) {
  int picked = 0;
  const auto checked = check_menu_bar({
      {"檔案",
       {action(
            "開啟", [&] { picked = 1; }, "Ctrl+O"),
        separator(), submenu("最近", {action("a.txt", [&] { picked = 2; }), separator()})}},
      {"說明",
       {action(
           "關於", [&] { picked = 3; }, "F1")}},
  });
  ASSERT_EQ(checked.bar.size(), 2U);
  const auto& file = checked.bar[0].entries;
  ASSERT_EQ(file.size(), 3U);
  // The checked bar holds the parsed shortcut, not the bundle's text.
  EXPECT_EQ(file[0].shortcut, (Shortcut{Shortcut::CTRL, "O"}));
  EXPECT_EQ(file[1].kind, Kind::SEPARATOR);
  EXPECT_EQ(file[2].entries.at(0).label, "a.txt");
  // Numbers follow reading order, going down into a submenu before moving to the next menu: 開啟 is
  // 1, a.txt is 2, 關於 is 3. Separators and the submenu itself use up no number.
  const std::vector<std::uint64_t> items = {file[0].item, file[2].entries[0].item,
                                            checked.bar[1].entries[0].item};
  EXPECT_EQ(items, (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(checked.callbacks.size(), 3U);
  for (int n = 1; n <= 3; ++n) {
    // Callbacks are looked up by item number, which starts at 1, not by a position from 0; items[n
    // - 1] merely turns n into an index of the local list.
    checked.callbacks.at(items[n - 1])();
    EXPECT_EQ(picked, n);
  }
}

TEST(WindowMenus, ReachTheAdapterReplaceAndRemove) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  std::vector<std::string> picked;
  tk.set_menu(w, MenuBarSpec{{"File",
                              {action(
                                   "Open", [&] { picked.push_back("open"); }, "Ctrl+O"),
                               separator(), submenu("Recent", {})}}});
  // In the adapter's line, # precedes the item number, @ the shortcut's key without its modifiers,
  // - stands for a separator and brackets enclose a menu's entries.
  EXPECT_EQ(menu_events(tk, w), std::vector<std::string>{"File[Open#1@O,-,Recent[]]"});
  // No loop is running here, yet the callback has finished by the time this returns, so picked can
  // be read at once.
  ASSERT_TRUE(tk.activate_menu_item(w, 1));
  EXPECT_EQ(picked, std::vector<std::string>{"open"});

  // A bad menu changes nothing: the bar on show and its callbacks stay.
  EXPECT_THROW(
      tk.set_menu(w, MenuBarSpec{{"Edit",
                                  {action(
                                      "Cut", [&] { picked.push_back("cut"); }, "Ctrl+Cut")}}}),
      std::invalid_argument);
  // Still one line: the check throws before anything is sent to the adapter.
  EXPECT_EQ(menu_events(tk, w).size(), 1U);
  ASSERT_TRUE(tk.activate_menu_item(w, 1));
  EXPECT_EQ(picked, (std::vector<std::string>{"open", "open"}));

  // A new bar replaces the old one's callbacks too: its item 1 is another.
  tk.set_menu(w, MenuBarSpec{{"Edit", {action("Cut", [&] { picked.push_back("cut"); })}}});
  // Numbering starts again at 1 for every bar, so callbacks left over from the old bar would
  // answer to the new one's items.
  ASSERT_TRUE(tk.activate_menu_item(w, 1));
  ASSERT_TRUE(tk.activate_menu_item(w, 2));  // no such item: nothing
  EXPECT_EQ(picked, (std::vector<std::string>{"open", "open", "cut"}));

  // Removal takes nullopt; an empty MenuBarSpec is not a way to remove the bar, as the check
  // refuses it with an exception.
  tk.set_menu(w, std::nullopt);
  EXPECT_EQ(menu_events(tk, w),
            (std::vector<std::string>{"File[Open#1@O,-,Recent[]]", "Edit[Cut#1]", "none"}));
  EXPECT_EQ(tk.shown_menu(w), std::nullopt);
  // The result tells whether the window could take the report, not whether a callback ran: it is
  // true here although picked stays at three.
  ASSERT_TRUE(tk.activate_menu_item(w, 1));  // a late report of the removed bar
  EXPECT_EQ(picked.size(), 3U);
}

TEST(WindowMenus, CallbacksRunOnTheGuiThreadAndTheirErrorsAreLogged) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  // Taken before run(), because the loop turns on the thread that calls run() while the body works
  // on another.
  const std::thread::id gui = std::this_thread::get_id();
  std::atomic<int> ran{0};
  toolkit_test::Watchdog guard("run()", 20);
  // From the boot thread, while the loop turns.
  tk.run([&] {
    tk.set_menu(w, MenuBarSpec{{"Menu",
                                {action("throws", [] { throw std::runtime_error("boom"); }),
                                 action("counts", [&] {
                                   EXPECT_EQ(std::this_thread::get_id(), gui);
                                   ++ran;
                                 })}}});
    // The user's picks come from the adapter, through the loop.
    EXPECT_TRUE(tk.activate_menu_item(w, 1));
    // This second pick shows that the exception from the first neither ended the loop nor blocked
    // later callbacks.
    EXPECT_TRUE(tk.activate_menu_item(w, 2));
    // Must come after the picks, since a closed window refuses them; closing the only window is
    // also what lets run() return.
    tk.destroy(w);
  });
  EXPECT_EQ(ran, 1);
}

TEST(WindowMenus, ClosedUnknownWindowsAndAnEndedLoopGetNothing) {
  FakeToolkit tk;
  const WindowId open = tk.create_window(spec("open"));
  const WindowId closed = tk.create_window(spec("closed"));
  int picked = 0;
  const MenuBarSpec bar{{"Menu", {action("pick", [&] { ++picked; })}}};
  tk.set_menu(closed, bar);
  tk.destroy(closed);
  // Setting a menu on a closed window, or on an id that was never handed out, is ignored without
  // an exception. The single line expected for the closed window below comes from the call made
  // before destroy().
  tk.set_menu(closed, bar);
  tk.set_menu(closed + 100, bar);
  EXPECT_FALSE(tk.activate_menu_item(closed, 1));
  tk.set_menu(open, bar);  // the positive control
  EXPECT_EQ(menu_events(tk, closed).size(), 1U);
  EXPECT_TRUE(menu_events(tk, closed + 100).empty());
  EXPECT_EQ(menu_events(tk, open).size(), 1U);

  {
    toolkit_test::Watchdog guard("run()", 20);
    // The other window is already closed, so destroying this one ends the loop and leaves the
    // toolkit in its finished state for the calls that follow.
    tk.run([&] { tk.destroy(open); });
  }
  tk.set_menu(open, bar);
  // Joined at once, so the call from a foreign thread is over before the log is counted; neither
  // it nor the call before it may add a line.
  std::thread([&] { tk.set_menu(open, std::nullopt); }).join();
  EXPECT_EQ(menu_events(tk, open).size(), 1U);
  EXPECT_FALSE(tk.activate_menu_item(open, 1));
  EXPECT_EQ(picked, 0);
  // The menu is still checked.
  EXPECT_THROW(tk.set_menu(open, MenuBarSpec{}), std::invalid_argument);
}

TEST(FilesDropped, ReachEverySubscriberOfAnOpenWindowOnly) {
  FakeToolkit tk;
  const WindowId w = tk.create_window(spec("w"));
  const WindowId other = tk.create_window(spec("other"));
  // No subscriber yet: a drop does nothing.
  ASSERT_TRUE(tk.drop_files(w, {"/tmp/early.txt"}));

  std::vector<std::vector<std::string>> first, second;
  // Subscriptions add up, unlike set_menu, where the latest bar replaces the one before.
  tk.on_files_dropped(w, [&](std::vector<std::string> paths) { first.push_back(paths); });
  // The paths are stored before the throw, so second proves the delivery. The exception must stay
  // inside the toolkit, or it would leave drop_files and end the test.
  tk.on_files_dropped(w, [&](std::vector<std::string> paths) {
    second.push_back(paths);
    throw std::runtime_error("a failing subscriber spoils nothing");
  });
  tk.on_files_dropped(other, [&](std::vector<std::string>) { ADD_FAILURE() << "other window"; });

  // A space and non-ASCII characters must arrive unchanged, as plain paths rather than escaped
  // URLs.
  const std::vector<std::string> drop = {"/home/使用者/a b.txt", "/tmp/x"};
  ASSERT_TRUE(tk.drop_files(w, drop));
  ASSERT_TRUE(tk.drop_files(w, {}));  // nothing local in it: nobody hears of it
  EXPECT_EQ(first, std::vector<std::vector<std::string>>{drop});
  EXPECT_EQ(second, std::vector<std::vector<std::string>>{drop});

  tk.destroy(w);
  // False now that the window is closed, whereas the empty drop above returned true with nobody
  // called.
  EXPECT_FALSE(tk.drop_files(w, drop));
  tk.on_files_dropped(w, [&](std::vector<std::string>) { ADD_FAILURE() << "closed window"; });
  EXPECT_EQ(first.size(), 1U);
}

}  // namespace
