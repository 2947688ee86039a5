// The one way from any thread into the GUI loop, and how calls answer once
// that loop has ended. Engine-neutral: the engine only supplies `post`, which
// schedules a task on its loop. Internal to the toolkit.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace shell::toolkit {

class GuiCalls {
 public:
  // Runs `task` once on the GUI loop, later; callable from any thread. It is
  // called only while the calls have not ended.
  using Post = std::function<void(std::function<void()> task)>;

  // The constructing thread becomes the GUI thread.
  explicit GuiCalls(Post post);

  // Whether the calling thread is the GUI thread. Any thread.
  bool on_gui_thread() const { return std::this_thread::get_id() == _gui_thread; }

  // Whether end() has been called. Any thread.
  bool ended() const;

  // Enters the ended state: every queued call is answered at once by its
  // `after_end`, and later calls never queue. Returns false when the calls
  // had ended already. GUI thread.
  bool end();

  // Runs `live()` on the GUI thread and returns its result; other threads
  // wait for it there. Once the calls have ended (or when they end while the
  // call waits), `after_end()` answers instead, on the calling thread or the
  // GUI thread, without the loop. What `live` throws reaches the caller.
  template <typename R, typename Live, typename Ended>
  R call(Live&& live, Ended&& after_end);

  // Runs `task` once on the GUI thread, later, and returns at once, without
  // waiting for the loop; from any thread, the GUI thread too. Posts and
  // calls run in the order they were made. Once the calls have ended (or when
  // they end first) the task is dropped unrun. What it throws is logged.
  void post(std::function<void()> task);

 private:
  // One call carried to the loop. `body(true)` does the GUI work;
  // `body(false)` gives the answer for an ended loop.
  struct Call {
    std::function<void(bool live)> body;
    std::promise<void> done;
  };
  // Shared with the posted drain tasks, which may run after the owner is
  // gone (they then find the queue empty).
  struct State {
    std::mutex mutex;
    std::deque<std::shared_ptr<Call>> queue;
    bool drain_posted = false;
    bool ended = false;
  };

  void enqueue(const std::shared_ptr<Call>& call);
  static void drain(const std::shared_ptr<State>& state);
  static void finish(Call& call, bool live) noexcept;

  const std::thread::id _gui_thread;
  const Post _post;
  const std::shared_ptr<State> _state;
};

template <typename R, typename Live, typename Ended>
R GuiCalls::call(Live&& live, Ended&& after_end) {
  if (on_gui_thread()) return ended() ? after_end() : live();

  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  auto queued = std::make_shared<Call>();
  // The body refers to this frame; that is safe because this thread waits
  // for it below, and it is never run after `done` is set.
  queued->body = [&](bool alive) {
    if constexpr (std::is_void_v<R>) {
      alive ? live() : after_end();
    } else {
      result.emplace(alive ? live() : after_end());
    }
  };
  std::future<void> done = queued->done.get_future();
  enqueue(queued);
  done.get();  // rethrows what the GUI side threw
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace shell::toolkit
