// Menus: the shortcut reader and the checks of a menu bar, engine-neutral,
// and the core's half of menus and dropped files.
#include "shell/toolkit/menus.h"

#include <array>
#include <cctype>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "shell/log/log.h"
#include "shell/text/utf8.h"
#include "shell/toolkit/window_host.h"

namespace shell::toolkit {
namespace {

// The names of the keys beyond letters and digits, as the bundle writes them.
constexpr std::array<std::string_view, 5> NAMED_KEYS = {"Delete", "Escape", "Enter", "Tab",
                                                        "Space"};

std::optional<unsigned> modifier(std::string_view name) {
  if (name == "Ctrl") return Shortcut::CTRL;
  if (name == "Shift") return Shortcut::SHIFT;
  if (name == "Alt") return Shortcut::ALT;
  if (name == "Super") return Shortcut::SUPER;
  return std::nullopt;
}

// The canonical name of `name` as a key, and whether it types or edits text.
std::optional<std::pair<std::string, bool>> key(std::string_view name) {
  if (name.size() == 1) {
    const auto c = static_cast<unsigned char>(name[0]);
    if (std::isalpha(c) != 0) return std::pair{std::string(1, char(std::toupper(c))), true};
    if (std::isdigit(c) != 0) return std::pair{std::string(name), true};
    return std::nullopt;
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    const std::string_view digits = name.substr(1);
    if (digits[0] == '0') return std::nullopt;  // "F01" is no key
    int number = 0;
    for (char d : digits) {
      if (std::isdigit(static_cast<unsigned char>(d)) == 0) return std::nullopt;
      number = number * 10 + (d - '0');
    }
    if (number >= 1 && number <= 12) return std::pair{std::string(name), false};
    return std::nullopt;
  }
  for (std::string_view named : NAMED_KEYS) {
    if (name == named) return std::pair{std::string(name), named != "Escape"};
  }
  return std::nullopt;
}

void check_label(const std::string& label, const char* what) {
  if (label.empty()) throw std::invalid_argument(std::string(what) + " has an empty label");
  if (label.find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string(what) + " label holds a NUL byte");
  }
  if (!shell::text::valid_utf8(label)) {
    throw std::invalid_argument(std::string(what) + " label is no UTF-8");
  }
}

class Checker {
 public:
  CheckedMenuBar result;

  std::vector<MenuEntry> entries(const std::vector<MenuEntrySpec>& specs, int depth) {
    if (depth > MAX_MENU_DEPTH) {
      throw std::invalid_argument("submenus nest deeper than " + std::to_string(MAX_MENU_DEPTH) +
                                  " levels");
    }
    std::vector<MenuEntry> checked;
    checked.reserve(specs.size());
    for (const MenuEntrySpec& spec : specs) checked.push_back(entry(spec, depth));
    return checked;
  }

 private:
  MenuEntry entry(const MenuEntrySpec& spec, int depth) {
    using Kind = MenuEntrySpec::Kind;
    MenuEntry checked{spec.kind};
    if (spec.kind == Kind::SEPARATOR) return checked;
    check_label(spec.label, spec.kind == Kind::SUBMENU ? "a submenu" : "a menu item");
    checked.label = spec.label;
    if (spec.kind == Kind::SUBMENU) {
      checked.entries = entries(spec.entries, depth + 1);
      return checked;
    }
    if (!spec.callback) throw std::invalid_argument("menu item " + spec.label + " has no callback");
    if (spec.shortcut) {
      checked.shortcut = parse_shortcut(*spec.shortcut);
      if (!checked.shortcut) {
        throw std::invalid_argument("menu item " + spec.label +
                                    " has no valid shortcut: " + *spec.shortcut);
      }
      // One key combination can run only one item.
      if (!_shortcuts.insert({checked.shortcut->modifiers, checked.shortcut->key}).second) {
        throw std::invalid_argument("shortcut " + *spec.shortcut + " is given twice");
      }
    }
    checked.item = _next_item++;
    result.callbacks.emplace(checked.item, spec.callback);
    return checked;
  }

  std::uint64_t _next_item = 1;
  std::set<std::pair<unsigned, std::string>> _shortcuts;
};

}  // namespace

std::optional<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  for (;;) {
    const std::size_t plus = text.find('+');
    if (plus == std::string_view::npos) break;
    const std::optional<unsigned> bit = modifier(text.substr(0, plus));
    if (!bit || (shortcut.modifiers & *bit) != 0) return std::nullopt;
    shortcut.modifiers |= *bit;
    text.remove_prefix(plus + 1);
  }
  auto named = key(text);
  if (!named) return std::nullopt;
  constexpr unsigned COMMAND = Shortcut::CTRL | Shortcut::ALT | Shortcut::SUPER;
  if (named->second && (shortcut.modifiers & COMMAND) == 0) return std::nullopt;
  shortcut.key = std::move(named->first);
  return shortcut;
}

CheckedMenuBar check_menu_bar(const MenuBarSpec& spec) {
  if (spec.empty()) throw std::invalid_argument("a menu bar needs at least one menu");
  Checker checker;
  for (const MenuSpec& menu : spec) {
    check_label(menu.label, "a menu");
    checker.result.bar.push_back(Menu{menu.label, checker.entries(menu.entries, 1)});
  }
  return std::move(checker.result);
}

// The core's half of menus and dropped files: the checks on the caller's
// thread, the callbacks by item id, closed windows.

void WindowHost::set_menu(WindowId window, const std::optional<MenuBarSpec>& menu) {
  // Checked whole before the loop sees it: a bad menu changes nothing.
  std::optional<CheckedMenuBar> checked;
  if (menu) checked = check_menu_bar(*menu);
  on_open(window, [&](Window& shown) {
    _native->set_menu(window, checked ? &checked->bar : nullptr);
    shown.menu_callbacks = checked ? std::move(checked->callbacks)
                                   : std::map<std::uint64_t, std::function<void()>>{};
  });
}

void WindowHost::on_files_dropped(WindowId window,
                                  std::function<void(std::vector<std::string>)> callback) {
  on_open(window, [&](Window& shown) { shown.dropped_callbacks.push_back(std::move(callback)); });
}

// A copy of the callback runs: it may replace the window's menu or close it.
void WindowHost::menu_item_activated(WindowId window, std::uint64_t item) {
  Window* shown = find(window);
  if (shown == nullptr) return;
  auto it = shown->menu_callbacks.find(item);
  if (it == shown->menu_callbacks.end()) return;  // an item of a bar since replaced
  const std::function<void()> callback = it->second;
  try {
    callback();
  } catch (...) {
    shell::log::error("選單項目的處理失敗", shell::log::describe(std::current_exception()));
  }
}

void WindowHost::files_dropped(WindowId window, std::vector<std::string> paths) {
  Window* shown = find(window);
  if (shown == nullptr || paths.empty()) return;
  // A copy, because a callback may subscribe or close the window.
  const auto callbacks = shown->dropped_callbacks;
  for (const auto& callback : callbacks) {
    try {
      if (callback) callback(paths);
    } catch (...) {
      shell::log::error("拖放檔案的處理失敗", shell::log::describe(std::current_exception()));
    }
  }
}

}  // namespace shell::toolkit
