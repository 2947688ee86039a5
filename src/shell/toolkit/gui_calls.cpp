#include "shell/toolkit/gui_calls.h"

#include <exception>

#include "shell/log/log.h"

namespace shell::toolkit {

GuiCalls::GuiCalls(Post post)
    : _gui_thread(std::this_thread::get_id()),
      _post(std::move(post)),
      _state(std::make_shared<State>()) {}

bool GuiCalls::ended() const {
  std::lock_guard lock(_state->mutex);
  return _state->ended;
}

void GuiCalls::enqueue(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard lock(_state->mutex);
    if (!_state->ended) {
      _state->queue.push_back(call);
      if (!std::exchange(_state->drain_posted, true)) {
        // Posted under the lock, so that end() (and the owner's destruction
        // after it) cannot slip in between the check and the post.
        _post([state = _state] { drain(state); });
      }
      return;
    }
  }
  // After the loop has ended the answer is given here, without it.
  finish(*call, false);
}

void GuiCalls::post(std::function<void()> task) {
  auto queued = std::make_shared<Call>();
  queued->body = [task = std::move(task)](bool live) {
    if (!live) return;
    // Nobody waits for this call's promise to hear of a failure.
    try {
      task();
    } catch (...) {
      shell::log::error("介面工作失敗", shell::log::describe(std::current_exception()));
    }
  };
  enqueue(queued);
}

void GuiCalls::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::shared_ptr<Call> next;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        state->drain_posted = false;
        return;
      }
      next = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // One at a time, so that a call which ends the loop leaves the rest of
    // the queue to end()'s answers rather than to a dying loop.
    finish(*next, true);
  }
}

bool GuiCalls::end() {
  std::deque<std::shared_ptr<Call>> pending;
  {
    std::lock_guard lock(_state->mutex);
    if (_state->ended) return false;
    _state->ended = true;
    pending.swap(_state->queue);
  }
  for (const auto& queued : pending) finish(*queued, false);
  return true;
}

void GuiCalls::finish(Call& call, bool live) noexcept {
  try {
    call.body(live);
    call.done.set_value();
  } catch (...) {
    call.done.set_exception(std::current_exception());
  }
}

}  // namespace shell::toolkit
