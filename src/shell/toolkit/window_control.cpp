// The core's half of window placement, size and state: argument checks, the
// cross-thread calls, closed windows, and the size, position and state the
// window system last reported, with their callbacks. The adapter only makes
// the native calls and reports what the window system did.
#include <stdexcept>
#include <string>

#include "shell/log/log.h"
#include "shell/toolkit/toolkit_shared.h"
#include "shell/toolkit/window_host.h"

namespace shell::toolkit {
namespace {

void require_extent(int extent, const char* what) {
  if (extent <= 0 || extent > MAX_WINDOW_EXTENT) {
    throw std::invalid_argument(std::string("a window's ") + what + " must be from 1 to " +
                                std::to_string(MAX_WINDOW_EXTENT) + ", not " +
                                std::to_string(extent));
  }
}

void require_size(int width, int height) {
  require_extent(width, "width");
  require_extent(height, "height");
}

// Runs a window's callbacks for one change. A copy, because a callback may
// subscribe or close the window.
template <typename Value>
void notify(std::vector<std::function<void(Value)>> callbacks, Value value,
            const char* what) noexcept {
  for (const auto& callback : callbacks) detail::run_callback(callback, what, value);
}

}  // namespace

const char* state_name(WindowState state) {
  switch (state) {
    case WindowState::NORMAL:
      return "normal";
    case WindowState::MINIMIZED:
      return "minimized";
    case WindowState::MAXIMIZED:
      return "maximized";
    case WindowState::FULLSCREEN:
      return "fullscreen";
    case WindowState::HIDDEN:
      return "hidden";
  }
  return "normal";
}

void WindowHost::check_sizes(const WindowSpec& spec) {
  require_size(spec.width, spec.height);
  if (spec.min_size) require_size(spec.min_size->width, spec.min_size->height);
}

// Until the adapter's first report (which create() gives), the window is
// what it was asked to be.
void WindowHost::place(Window& window, const WindowSpec& spec) {
  window.size = Size{spec.width, spec.height};
  window.position = spec.position.value_or(Position{});
  window.state = spec.hidden       ? WindowState::HIDDEN
                 : spec.fullscreen ? WindowState::FULLSCREEN
                 : spec.maximized  ? WindowState::MAXIMIZED
                                   : WindowState::NORMAL;
}

// What the window system last reported of an open window; nullopt for any
// other.
template <typename Value>
std::optional<Value> WindowHost::read_open(WindowId window, Value Window::*member) {
  return _calls->call<std::optional<Value>>(
      [&]() -> std::optional<Value> {
        if (const Window* w = find(window)) return w->*member;
        return std::nullopt;
      },
      [] { return std::nullopt; });
}

std::optional<Size> WindowHost::size(WindowId window) { return read_open(window, &Window::size); }

std::optional<Position> WindowHost::position(WindowId window) {
  return read_open(window, &Window::position);
}

std::optional<WindowState> WindowHost::state(WindowId window) {
  return read_open(window, &Window::state);
}

void WindowHost::resize(WindowId window, int width, int height) {
  require_size(width, height);
  on_open(window, [&](Window&) { _native->resize(window, Size{width, height}); });
}

void WindowHost::move(WindowId window, int x, int y) {
  on_open(window, [&](Window&) { _native->move(window, Position{x, y}); });
}

void WindowHost::set_min_size(WindowId window, int width, int height) {
  require_size(width, height);
  on_open(window, [&](Window&) { _native->set_min_size(window, Size{width, height}); });
}

void WindowHost::minimize(WindowId window) {
  on_open(window, [&](Window&) { _native->minimize(window); });
}

void WindowHost::maximize(WindowId window) {
  on_open(window, [&](Window&) { _native->maximize(window); });
}

void WindowHost::restore(WindowId window) {
  on_open(window, [&](Window&) { _native->restore(window); });
}

void WindowHost::set_fullscreen(WindowId window, bool on) {
  on_open(window, [&](Window&) { _native->set_fullscreen(window, on); });
}

// The window system reports an unmapped window only later, if at all; a
// caller that hides a window and then reads its state must find it hidden.
void WindowHost::hide(WindowId window) {
  on_open(window, [&](Window&) {
    _native->hide(window);
    state_changed(window, WindowState::HIDDEN);
  });
}

void WindowHost::show(WindowId window) {
  on_open(window, [&](Window&) { _native->show(window); });
}

// Window systems show a hidden window they are asked to focus; a window the
// bundle hid stays hidden until it shows it.
void WindowHost::focus(WindowId window) {
  on_open(window, [&](Window& w) {
    if (w.state != WindowState::HIDDEN) _native->focus(window);
  });
}

void WindowHost::set_on_top(WindowId window, bool on) {
  on_open(window, [&](Window&) { _native->set_on_top(window, on); });
}

void WindowHost::on_resized(WindowId window, std::function<void(Size)> callback) {
  on_open(window, [&](Window& w) { w.resized_callbacks.push_back(std::move(callback)); });
}

void WindowHost::on_moved(WindowId window, std::function<void(Position)> callback) {
  on_open(window, [&](Window& w) { w.moved_callbacks.push_back(std::move(callback)); });
}

void WindowHost::on_state_changed(WindowId window, std::function<void(WindowState)> callback) {
  on_open(window, [&](Window& w) { w.state_callbacks.push_back(std::move(callback)); });
}

// Both callbacks are decided before either runs: the first may close the
// window.
void WindowHost::geometry_changed(WindowId id, Size size, Position position) {
  Window* window = find(id);
  if (window == nullptr) return;
  const bool resized = !(window->size == size);
  const bool moved = !(window->position == position);
  window->size = size;
  window->position = position;
  const auto on_moved = moved ? window->moved_callbacks : decltype(window->moved_callbacks){};
  if (resized) notify(window->resized_callbacks, size, "視窗大小改變事件的處理失敗");
  notify(on_moved, position, "視窗移動事件的處理失敗");
}

void WindowHost::state_changed(WindowId id, WindowState state) {
  Window* window = find(id);
  if (window == nullptr || window->state == state) return;
  window->state = state;
  notify(window->state_callbacks, state, "視窗狀態改變事件的處理失敗");
}

}  // namespace shell::toolkit
