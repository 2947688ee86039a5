// A toolkit without a display, for tests: windows are records, and a test can
// close one as a user would, finish its load, or call its bridge as the page
// would. Same threading contract as Toolkit, except that window callbacks run
// on the thread of the test call that triggers them.
//
// It runs no JavaScript: evaluate_js() is a scripted fake that answers with
// what the test set through script_answers(), and throws std::logic_error
// when the test set nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "shell/toolkit/toolkit.h"

namespace shell::toolkit {

class HeadlessToolkit : public Toolkit {
 public:
  struct Record {
    WindowId id;
    WindowSpec spec;
    bool open;
  };

  // The fake's answer to one script: the JSON text of its value, nullopt
  // for none; throw JavascriptError to play a script that threw.
  using ScriptAnswers =
      std::function<std::optional<std::string>(WindowId window, const std::string& script)>;

  WindowId create_window(const WindowSpec& spec) override;
  void on_closed(WindowId window, std::function<void()> callback) override;
  void on_loaded(WindowId window, std::function<void()> callback) override;
  void on_closing(WindowId window, std::function<bool()> callback) override;
  void destroy(WindowId window) override;
  void destroy_all() override;
  void set_title(WindowId window, const std::string& title) override;
  void load_html(WindowId window, const std::string& html) override;
  void load_url(WindowId window, const std::string& url) override;
  std::optional<std::string> evaluate_js(WindowId window, const std::string& script) override;
  void run(std::function<void()> start = {}) override;

  // Closes an open window as the user would: its closing callbacks run
  // first and may keep it open; then its closed callbacks run, all on the
  // calling thread. Returns whether the window closed.
  bool close(WindowId window);

  // Plays "the page has finished loading": the loaded callbacks run on the
  // calling thread. Returns false when the window is not open.
  bool finish_load(WindowId window);

  // Calls the window's bridge as its page would and waits for the answer:
  // {ok, JSON text of the result or the error message}. A closed window, or
  // one without a bridge, answers {false, message}.
  std::pair<bool, std::string> call_bridge(WindowId window, const std::string& method,
                                           const std::string& args_json);

  // Sets the scripted answers of evaluate_js(); see the class comment.
  void script_answers(ScriptAnswers answers);

  // Every window ever created, in creation order. A window asked for after
  // the loop has ended is listed as never open and has no "create" event.
  std::vector<Record> windows() const;
  // The open windows' ids, in creation order.
  std::vector<WindowId> open_windows() const;
  // What happened, in order: "create <id> <title>", "close <id>",
  // "title <id> <title>", "load-html <id>", "load-url <id> <url>" and
  // "evaluate <id> <script>".
  std::vector<std::string> events() const;

  // Blocks until a window satisfying `pred` is open, or `timeout_ms` passes.
  // `pred` runs on the calling thread without the toolkit's lock held.
  std::optional<WindowId> wait_for_window(const std::function<bool(const Record&)>& pred,
                                          int timeout_ms = 5000) const;

 private:
  // Closes an open window: records it, then runs its callbacks with the lock
  // released (they may call back into the toolkit) and, if that was the last
  // window while run() is looping, ends the loop.
  void close_locked(std::unique_lock<std::mutex>& lock, WindowId window);
  bool any_open_locked() const;
  Record* open_record_locked(WindowId window);

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  WindowId _next_id = 1;
  std::vector<Record> _records;
  std::map<WindowId, std::vector<std::function<void()>>> _callbacks;
  std::map<WindowId, std::vector<std::function<void()>>> _loaded_callbacks;
  std::map<WindowId, std::vector<std::function<bool()>>> _closing_callbacks;
  std::map<WindowId, bool> _unheard_load;
  ScriptAnswers _script_answers;
  std::vector<std::string> _events;
  bool _loop_ended = false;
  bool _running = false;
  // Closes whose callbacks are still running: the loop must not end under
  // them, since a callback may open the next window.
  int _closing = 0;
  // Bumped on every change, so waiters can tell a missed change from none.
  std::uint64_t _generation = 0;
};

}  // namespace shell::toolkit
