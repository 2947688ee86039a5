// Menus on a window: what a program asks for (MenuBarSpec, with callbacks
// and shortcuts as text), and the checked, engine-neutral model an adapter
// builds its menu bar from (MenuBar, with item ids and parsed shortcuts).
// The checks and the shortcut reader live here so that every engine refuses
// the same menus. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::toolkit {

// A key combination that runs a menu item while its window has the focus.
struct Shortcut {
  enum Modifier : unsigned { CTRL = 1, SHIFT = 2, ALT = 4, SUPER = 8 };
  unsigned modifiers = 0;  // Modifier bits
  // The key's canonical name: "A" to "Z", "0" to "9", "F1" to "F12",
  // "Delete", "Escape", "Enter", "Tab" or "Space".
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

// Reads a shortcut written as modifiers and a key joined by "+", such as
// "Ctrl+O", "Ctrl+Shift+S" or "F5": the modifiers Ctrl, Shift, Alt and Super
// at most once each, in any order, then the key (a letter in either case).
// Keys that type or edit text (letters, digits, Space, Tab, Enter, Delete)
// need Ctrl, Alt or Super: alone or with Shift they would take the key from
// every text field on the page. nullopt for anything else.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// What a program asks for. An entry is a separator, an action (label,
// callback, optional shortcut text) or a submenu (label, entries).
struct MenuEntrySpec {
  enum class Kind { SEPARATOR, ACTION, SUBMENU };
  Kind kind = Kind::SEPARATOR;
  std::string label;
  std::function<void()> callback{};
  std::optional<std::string> shortcut{};
  std::vector<MenuEntrySpec> entries{};
};
// One menu of the bar: its title and entries.
struct MenuSpec {
  std::string label;
  std::vector<MenuEntrySpec> entries;
};
using MenuBarSpec = std::vector<MenuSpec>;

// The checked model an adapter shows: item ids instead of callbacks.
struct MenuEntry {
  MenuEntrySpec::Kind kind = MenuEntrySpec::Kind::SEPARATOR;
  std::string label;
  std::uint64_t item = 0;  // an action's id, unique within its bar
  std::optional<Shortcut> shortcut{};
  std::vector<MenuEntry> entries{};
};
struct Menu {
  std::string label;
  std::vector<MenuEntry> entries;
};
using MenuBar = std::vector<Menu>;

// How deep submenus may nest: a bound for the checks' own recursion, far
// beyond any menu a person can use.
inline constexpr int MAX_MENU_DEPTH = 16;

// A checked menu bar and its actions' callbacks by item id.
struct CheckedMenuBar {
  MenuBar bar;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

// Checks `spec` whole and numbers its actions from 1. Throws
// std::invalid_argument when the bar has no menu, a label is empty, holds a
// NUL byte or is no UTF-8, an action has no callback, a shortcut does not
// read (parse_shortcut) or is given twice, or submenus nest deeper than
// MAX_MENU_DEPTH.
CheckedMenuBar check_menu_bar(const MenuBarSpec& spec);

}  // namespace shell::toolkit
