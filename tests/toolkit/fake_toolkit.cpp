/*
 * Stands in for the window system, so that a test can play the user, the page and the desktop
 * against the real toolkit core. The core's calls arrive in FakeWindows, which changes its records
 * and log under one mutex and wakes waiting tests. In the other direction most FakeToolkit methods
 * go through calls() and raise WindowEvents on the core. Posted tasks sit in a queue with its own
 * mutex and run only when somebody turns the loop: run_loop(), run_pending(), or a wait made on
 * the GUI thread. Events and callbacks are raised with the state mutex released, because the core
 * may call straight back.
 */
#include "tests/toolkit/fake_toolkit.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/toolkit/native_windows.h"

namespace shell::toolkit::testing {

// The core inherits WindowEvents privately, which hides the plain name
// inside FakeToolkit's members.
using Engine = WindowEvents;

// One bridge call of the fake page, waiting for its answer.
struct PageCall {
  // Guards `answer`, which the thread that settles the call writes and the thread waiting in
  // call_bridge() reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::pair<bool, std::string>> answer;

  // The first answer wins; a later one is ignored, so a waiter cannot see the result change under
  // it.
  void settle(bool ok, std::string text) {
    {
      std::lock_guard lock(mutex);
      if (answer) return;
      answer.emplace(ok, std::move(text));
    }
    // Notified after the lock is gone, so that a woken waiter does not block on it again at once.
    changed.notify_all();
  }
  // For a caller that turns the loop itself and so polls between tasks instead of waiting on
  // `changed`.
  bool done() {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }
};

// The adapter: windows are records; the loop is a queue of posted tasks that
// run() or a waiting GUI-thread caller works through.
class FakeWindows final : public NativeWindows {
 public:
  using Record = FakeToolkit::Record;

  // Kept as a plain pointer and not owned. It is null until this call, so the core has to attach
  // before it creates a window.
  void attach(WindowEvents& events) override { _events = &events; }

  // The record is in place before the core hears of the window, since its handlers may come back
  // for it by id.
  void create(WindowId id, const WindowSpec& spec, const std::string&) override {
    change([&] {
      _records.push_back(Record{id, spec, true});
      _log.push_back("create " + std::to_string(id) + " " + spec.title);
    });
    _events->document_committed(id);
    // Without a position in the spec the core is told a default Position, while the record keeps
    // the empty optional, so a test can still see that none was asked for.
    _events->geometry_changed(id, Size{spec.width, spec.height},
                              spec.position.value_or(Position{}));
  }
  void set_title(WindowId id, const std::string& title) override {
    change([&] {
      record(id).spec.title = title;
      _log.push_back("title " + std::to_string(id) + " " + title);
    });
  }
  void load_html(WindowId id, const std::string& html) override {
    change([&] {
      record(id).spec.html = html;
      // An empty url makes send() give "about:blank" as the page's address.
      record(id).spec.url.clear();
      _log.push_back("load-html " + std::to_string(id));
    });
    _events->document_committed(id);
  }
  void load_url(WindowId id, const std::string& url) override {
    change([&] {
      // This is the address send() later reports for the page's bridge messages.
      record(id).spec.url = url;
      _log.push_back("load-url " + std::to_string(id) + " " + url);
    });
    _events->document_committed(id);
  }
  // The record stays, marked closed, so windows() still lists it. The log line is written before
  // the core's callbacks run, so whatever they log comes after "close".
  void destroy(WindowId id) override {
    change([&] {
      record(id).open = false;
      _menus.erase(id);
      _log.push_back("close " + std::to_string(id));
    });
    // The page of a closed window still waits for its calls' answers: a
    // handler may close the window before it answers.
    _events->window_destroyed(id);
    change([] {});  // waiters see what the closed callbacks did
  }

  void end_page(WindowId id) override {
    change([&] { _log.push_back("end-page " + std::to_string(id)); });
  }

  // Answers before it returns: `done` runs inside this call. Only a JavascriptError becomes a
  // script result; any other exception from the scripted answers passes through and `done` is not
  // called.
  void evaluate(WindowId id, const std::string& script, ScriptDone done) override {
    FakeToolkit::ScriptAnswers answers;
    change([&] {
      _log.push_back("evaluate " + std::to_string(id) + " " + script);
      // Copied under the lock and run outside it, so the test's function may use the toolkit
      // itself.
      answers = _answers;
    });
    if (!answers) {
      throw std::logic_error(
          "the fake toolkit runs no JavaScript: evaluate_js answers only what a test scripted");
    }
    ScriptResult result;
    try {
      result.json = answers(id, script);
    } catch (const JavascriptError& error) {
      result.error = error.what();
    }
    done(std::move(result));
  }

  // No JavaScript runs here, so there is nothing to post with; page messages enter through send()
  // instead.
  std::string bridge_post_function() const override { return "null"; }
  void set_bridge_script(WindowId, const std::string&) override {}

  // Sends one message as the page of `id` would; `call` gets the answer.
  void send(WindowId id, const std::string& text, const std::shared_ptr<PageCall>& call) {
    // Numbers only count up, so a late answer cannot reach a newer call. The call is entered in
    // the table before the message goes out, because the core may answer from inside
    // bridge_message().
    const std::uint64_t number = _next_call++;
    _calls.emplace(number, call);
    const Record& shown = record(id);
    // The conditional yields a copy of the url, so the message does not depend on `shown` if a
    // handler opens a window and _records grows.
    _events->bridge_message(id, text, shown.spec.url.empty() ? "about:blank" : shown.spec.url,
                            number);
  }
  // On success the page gets the value as JSON text; on failure it gets the bare error message,
  // without JSON quotes.
  void answer_call(WindowId, std::uint64_t call, const std::string& answer) override {
    const auto page = take(call);
    if (!page) return;
    const auto parsed = nlohmann::json::parse(answer);
    if (parsed.at("ok").get<bool>()) {
      // The value's own text, as the handler gave it.
      const std::string prefix = R"({"ok":true,"value":)";
      // Cuts off the prefix and the closing brace. For {"ok":true,"value":true} that is 24
      // characters less 19 and 1, which leaves "true". It relies on the core writing exactly these
      // keys in this order without spaces.
      page->settle(true, answer.substr(prefix.size(), answer.size() - prefix.size() - 1));
    } else {
      page->settle(false, parsed.at("error").get<std::string>());
    }
  }
  void refuse_call(WindowId, std::uint64_t call, const std::string& message) override {
    if (const auto page = take(call)) page->settle(false, message);
  }
  // Settling with the CALL_DROPPED text lets a test tell a dropped call from a refused one, and
  // frees the caller that waits in call_bridge().
  void drop_call(WindowId, std::uint64_t call) override {
    if (const auto page = take(call)) page->settle(false, FakeToolkit::CALL_DROPPED);
  }

  // May be called from any thread and from inside a running task; the task runs later, in queue
  // order.
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(_loop_mutex);
      _tasks.push_back(std::move(task));
    }
    _loop_changed.notify_all();
  }
  // Clearing _quit on entry lets the loop run again after an earlier quit.
  void run_loop() override {
    _quit = false;
    while (!_quit) iterate();
  }
  // The loop stops after the task in hand; tasks still queued stay there for the next turn.
  void quit_loop() override {
    _quit = true;
    post([] {});  // wakes the loop if it waits
  }
  // No deadline: blocks until a task is there to run.
  void iterate() override { turn(std::nullopt); }
  // Runs one task when one is queued; false when none was.
  bool turn_if_ready() {
    std::function<void()> task;
    {
      std::lock_guard lock(_loop_mutex);
      if (_tasks.empty()) return false;
      // Taken off the queue before it runs, so a task that turns the loop itself does not meet
      // itself again.
      task = std::move(_tasks.front());
      _tasks.pop_front();
    }
    // Run unlocked, since tasks post further tasks.
    task();
    return true;
  }
  // One turn, waiting for work until `deadline` at most.
  void turn(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // At most one task per turn, so that a caller can look at its own condition again between
    // tasks.
    std::function<void()> task;
    {
      std::unique_lock lock(_loop_mutex);
      const auto ready = [this] { return !_tasks.empty(); };
      if (!deadline) {
        _loop_changed.wait(lock, ready);
      } else if (!_loop_changed.wait_until(lock, *deadline, ready)) {
        // Returns quietly when time is up with nothing queued; the caller checks the clock itself.
        return;
      }
      task = std::move(_tasks.front());
      _tasks.pop_front();
    }
    task();
  }

  // Window placement, size and state: recorded only; the test plays what
  // the window system would report.
  void resize(WindowId id, Size size) override {
    // Neither the record's spec changes nor a geometry event follows; a test that wants the core
    // to see a new size calls report_geometry().
    note("resize " + std::to_string(id) + " " + std::to_string(size.width) + " " +
         std::to_string(size.height));
  }
  void move(WindowId id, Position position) override {
    note("move " + std::to_string(id) + " " + std::to_string(position.x) + " " +
         std::to_string(position.y));
  }
  void set_min_size(WindowId id, Size size) override {
    note("min-size " + std::to_string(id) + " " + std::to_string(size.width) + " " +
         std::to_string(size.height));
  }
  void minimize(WindowId id) override { note("minimize " + std::to_string(id)); }
  void maximize(WindowId id) override { note("maximize " + std::to_string(id)); }
  void restore(WindowId id) override { note("restore " + std::to_string(id)); }
  void set_fullscreen(WindowId id, bool on) override {
    note("fullscreen " + std::to_string(id) + (on ? " on" : " off"));
  }
  void hide(WindowId id) override { note("hide " + std::to_string(id)); }
  void show(WindowId id) override { note("show " + std::to_string(id)); }
  void focus(WindowId id) override { note("focus " + std::to_string(id)); }
  void set_on_top(WindowId id, bool on) override {
    note("on-top " + std::to_string(id) + (on ? " on" : " off"));
  }
  // Goes through change(), so a bare log line also wakes the waiters.
  void note(const std::string& line) {
    change([&] { _log.push_back(line); });
  }

  // Events to the page: recorded, in the order the core delivered them.
  void deliver_event(WindowId id, const std::string& event) override {
    // The JSON begins at the first brace of the line, which is where the example test cuts it out;
    // the text before it must stay free of braces.
    change([&] { _log.push_back("event " + std::to_string(id) + " " + event); });
  }

  // Menus: each open window's bar on show, and a log line per change.
  void set_menu(WindowId id, const MenuBar* menu) override {
    // A null `menu` takes the bar away. Otherwise a copy is kept for shown_menu(), which outlives
    // the core's pointer.
    change([&] {
      if (menu) {
        _menus[id] = *menu;
      } else {
        _menus.erase(id);
      }
      _log.push_back("menu " + std::to_string(id) + (menu ? " " + menu_text(*menu) : " none"));
    });
  }
  // Submenus recurse. A menu "File" with item 3 "Open" on key "o", a separator and a submenu
  // "Recent" holding item 4 "A" reads File[Open#3@o,-,Recent[A#4]].
  static std::string menu_text(const std::vector<MenuEntry>& entries) {
    std::string text;
    for (const MenuEntry& entry : entries) {
      if (!text.empty()) text += ",";
      using Kind = MenuEntrySpec::Kind;
      if (entry.kind == Kind::SEPARATOR) {
        text += "-";
      } else if (entry.kind == Kind::SUBMENU) {
        text += entry.label + "[" + menu_text(entry.entries) + "]";
      } else {
        text += entry.label + "#" + std::to_string(entry.item);
        if (entry.shortcut) text += "@" + entry.shortcut->key;
      }
    }
    return text;
  }
  // Menus of the bar are parted by a space, entries inside one by a comma.
  static std::string menu_text(const MenuBar& bar) {
    std::string text;
    for (const Menu& menu : bar) {
      if (!text.empty()) text += " ";
      text += menu.label + "[" + menu_text(menu.entries) + "]";
    }
    return text;
  }
  std::map<WindowId, MenuBar> _menus;  // under `mutex`

  // For the toolkit's queries, any thread.
  mutable std::mutex mutex;
  // Mutable, like the mutex, because the const queries of FakeToolkit lock and wait too.
  mutable std::condition_variable changed;
  std::vector<Record> _records;
  std::vector<std::string> _log;
  // Empty until script_answers() fills it; evaluate() throws as long as it is.
  FakeToolkit::ScriptAnswers _answers;
  // Counts answers, refusals and drops whose call number take() did not find, such as a second
  // answer to one call.
  int stray = 0;
  std::uint64_t generation = 0;  // bumped on every change

  // Native dialogs: each window's dialog on show, until the test answers it
  // or the core takes it down.
  void show_dialog(WindowId id, const DialogRequest& request, DialogDone done) override {
    {
      std::lock_guard lock(mutex);
      // A second dialog over the first would leave the first unanswerable.
      if (_dialogs.count(id) != 0) throw std::logic_error("the core showed two dialogs at once");
    }
    // `done` is only stored here; answer_dialog() runs it when the test plays the user's choice.
    change([&] {
      _dialogs[id] = ShownDialog{request, std::move(done)};
      _log.push_back(dialog_event(id, request));
    });
  }
  void close_dialog(WindowId id) override {
    // The stored `done` goes with the entry and is not called. With no dialog on show nothing is
    // logged.
    change([&] {
      if (_dialogs.erase(id) != 0) _log.push_back("close-dialog " + std::to_string(id));
    });
  }
  // Gives, for instance, "save-file-dialog 1 Export". A family other than the three named counts
  // as a message dialog.
  static std::string dialog_event(WindowId id, const DialogRequest& request) {
    using Family = DialogRequest::Family;
    const char* family = request.family == Family::OPEN_FILE   ? "open-file-dialog"
                         : request.family == Family::SAVE_FILE ? "save-file-dialog"
                         : request.family == Family::FOLDER    ? "folder-dialog"
                                                               : "message-dialog";
    return std::string(family) + " " + std::to_string(id) + " " + request.title;
  }
  struct ShownDialog {
    DialogRequest request;
    DialogDone done;
  };
  std::map<WindowId, ShownDialog> _dialogs;  // under `mutex`

  // The clipboard: what the desktop's holds (nullptr: no text), and reads
  // the test keeps unanswered. A read is answered through the loop, later,
  // as a clipboard that another program owns answers.
  void request_clipboard_text(ClipboardDone done) override {
    // Carries the decision out of the lock. `done` is moved into the held list only when this is
    // true, so otherwise it is still whole for the answer below.
    bool held = false;
    change([&] {
      _log.push_back("clipboard-read");
      held = _hold_clipboard_reads;
      if (held) _held_reads.push_back(std::move(done));
    });
    if (!held) answer_clipboard_read(std::move(done));
  }
  void set_clipboard_text(const std::string& text) override {
    change([&] {
      _clipboard = std::make_shared<std::string>(text);
      _log.push_back("clipboard-set " + text);
    });
  }
  void answer_clipboard_read(ClipboardDone done) {
    // The clipboard is read when the task runs, not when the core asked, so text set in between is
    // what the core receives. No text comes through as a null pointer.
    post([this, done = std::move(done)] {
      std::shared_ptr<std::string> text;
      {
        std::lock_guard lock(mutex);
        // A copy: the core may take the text it is given.
        if (_clipboard) text = std::make_shared<std::string>(*_clipboard);
      }
      done(std::move(text));
    });
  }
  std::shared_ptr<std::string> _clipboard;  // under `mutex`
  bool _hold_clipboard_reads = false;       // under `mutex`
  std::vector<ClipboardDone> _held_reads;   // under `mutex`

 private:
  // The one path for the adapter's own changes: apply, count, unlock, notify. `apply` must not
  // lock `mutex` again, as std::mutex is not recursive, so events to the core are raised after
  // this returns. If it throws, nothing is counted or notified.
  template <typename Change>
  void change(Change&& apply) {
    {
      std::lock_guard lock(mutex);
      apply();
      ++generation;
    }
    changed.notify_all();
  }
  // Finds closed windows too, as records are not removed. The reference holds only until create()
  // adds another record.
  Record& record(WindowId id) {
    for (Record& r : _records) {
      if (r.id == id) return r;
    }
    throw std::logic_error("the core named a window it never made");
  }
  // Removing the entry is what limits a call to one answer; the next one for the same number
  // counts as stray.
  std::shared_ptr<PageCall> take(std::uint64_t call) {
    auto it = _calls.find(call);
    if (it == _calls.end()) {
      std::lock_guard lock(mutex);
      ++stray;
      return nullptr;
    }
    auto page = it->second;
    _calls.erase(it);
    return page;
  }

  WindowEvents* _events = nullptr;
  // GUI thread only.
  std::map<std::uint64_t, std::shared_ptr<PageCall>> _calls;
  std::uint64_t _next_call = 1;
  bool _quit = false;
  // The loop's queue, any thread.
  std::mutex _loop_mutex;
  std::condition_variable _loop_changed;
  std::deque<std::function<void()>> _tasks;
};

FakeToolkit::FakeToolkit() : FakeToolkit(&std::chrono::steady_clock::now) {}

// The given clock drives the core only. The waits below read steady_clock themselves, so a test's
// clock does not stretch or shorten their timeouts.
FakeToolkit::FakeToolkit(Clock clock)
    : FakeToolkit(std::make_unique<FakeWindows>(), std::move(clock)) {}

// The base takes ownership of the adapter and is built first; `_fake` then refers to that same
// object. The cast holds because native() is the FakeWindows handed over here.
FakeToolkit::FakeToolkit(std::unique_ptr<FakeWindows> windows, Clock clock)
    : WindowHost(std::move(windows), std::move(clock)),
      _fake(static_cast<FakeWindows&>(native())) {}

// Returns the core's verdict alone: a permitted navigation changes no record here and loads
// nothing.
bool FakeToolkit::navigate(WindowId window, const std::string& uri) {
  return window_events().navigation_allowed(window, uri, false, false);
}

bool FakeToolkit::respond(WindowId window, const std::string& uri) {
  return window_events().response_allowed(window, uri, true, true);
}

void FakeToolkit::download(WindowId window, const std::string& uri) {
  window_events().download_refused(window, uri);
}

// Also runs the tasks that these tasks post, and stops when the queue is empty, without waiting
// for other threads.
void FakeToolkit::run_pending() {
  while (_fake.turn_if_ready()) {
  }
}

// Plays the user's close, which the core may refuse; false means refused, or closed already by
// other means. A close by the program goes through destroy() and does not ask.
bool FakeToolkit::close(WindowId window) {
  return calls().call<bool>(
      [&] {
        if (!is_open(window) || !window_events().close_requested(window)) return false;
        // A closing callback may have closed it already.
        if (!is_open(window)) return false;
        destroy(window);
        return true;
      },
      [] { return false; });
}

// Takes a pointer to a WindowEvents member whose only argument is the window, so events that carry
// more need methods of their own. A closed window gets no event and gives false.
bool FakeToolkit::play(WindowId window, EngineEvent event) {
  return calls().call<bool>(
      [&] {
        if (!is_open(window)) return false;
        (window_events().*event)(window);
        return true;
      },
      [] { return false; });
}

bool FakeToolkit::start_load(WindowId window) { return play(window, &Engine::load_started); }

bool FakeToolkit::finish_load(WindowId window) { return play(window, &Engine::load_finished); }

// Tells the core only; the spec in windows() keeps the size it was created with.
bool FakeToolkit::report_geometry(WindowId window, Size size, Position position) {
  return calls().call<bool>(
      [&] {
        if (!is_open(window)) return false;
        window_events().geometry_changed(window, size, position);
        return true;
      },
      [] { return false; });
}

// State and geometry are separate reports, and their order matters: the example test reports
// MAXIMIZED before 1280 by 800, and the 600 by 700 from before is what gets stored.
bool FakeToolkit::report_state(WindowId window, WindowState state) {
  return calls().call<bool>(
      [&] {
        if (!is_open(window)) return false;
        window_events().state_changed(window, state);
        return true;
      },
      [] { return false; });
}

// Blocks until the core answers, refuses or drops the call. The pair holds true with the value as
// JSON text, or false with a message.
std::pair<bool, std::string> FakeToolkit::call_bridge(WindowId window, const std::string& method,
                                                      const std::string& args_json) {
  // Shared between this frame and the adapter's call table, which lets go of its share when the
  // answer is taken.
  auto call = std::make_shared<PageCall>();
  // The method name is escaped as JSON but the arguments are pasted in as they stand, so
  // `args_json` has to be JSON text such as [0].
  const bool sent = calls().call<bool>(
      [&] {
        if (!is_open(window)) return false;
        // Written as the bridge script writes it.
        _fake.send(window,
                   R"({"secret":")" + bridge_secret(window) + R"(","name":)" +
                       nlohmann::json(method).dump() + R"(,"args":)" + args_json + "}",
                   call);
        return true;
      },
      [] { return false; });
  if (!sent) return {false, "the window is closed"};
  // Waiting on the condition here would stop the very loop that brings the answer, so this thread
  // works through tasks until the call is settled.
  if (calls().on_gui_thread()) {
    // The answer comes through this thread's loop.
    while (!call->done()) _fake.iterate();
  } else {
    std::unique_lock lock(call->mutex);
    // The predicate covers an answer that came before the wait began.
    call->changed.wait(lock, [&] { return call->answer.has_value(); });
  }
  std::lock_guard lock(call->mutex);
  return *call->answer;
}

void FakeToolkit::script_answers(ScriptAnswers answers) {
  std::lock_guard lock(_fake.mutex);
  _fake._answers = std::move(answers);
}

// A copy in order of creation, closed windows included, with titles and pages as last set.
std::vector<FakeToolkit::Record> FakeToolkit::windows() const {
  std::lock_guard lock(_fake.mutex);
  return _fake._records;
}

std::vector<WindowId> FakeToolkit::open_windows() const {
  std::lock_guard lock(_fake.mutex);
  std::vector<WindowId> ids;
  for (const Record& r : _fake._records) {
    if (r.open) ids.push_back(r.id);
  }
  return ids;
}

// The whole log since the start; it is not cleared by reading, so a test filters it or looks at
// its end.
std::vector<std::string> FakeToolkit::events() const {
  std::lock_guard lock(_fake.mutex);
  return _fake._log;
}

int FakeToolkit::stray_answers() const {
  std::lock_guard lock(_fake.mutex);
  return _fake.stray;
}

// Gives the oldest open window that satisfies `pred`, or nothing when time runs out.
std::optional<WindowId> FakeToolkit::wait_for_window(const std::function<bool(const Record&)>& pred,
                                                     int timeout_ms) const {
  // Fixed once, so repeated turns and wake-ups share a single time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (calls().on_gui_thread()) {
    // Windows opened elsewhere come through this thread's loop: turn it.
    for (;;) {
      for (const Record& r : windows()) {
        if (r.open && pred(r)) return r.id;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Ends after one task or at the deadline. Either way the windows are looked at once more
      // before the clock, so one that opened at the last moment still counts.
      _fake.turn(deadline);
    }
  }
  std::unique_lock lock(_fake.mutex);
  for (;;) {
    std::vector<Record> open;
    for (const Record& r : _fake._records) {
      if (r.open) open.push_back(r);
    }
    // Read under the same lock as the copy. If the count is 7 here and a window opens while `pred`
    // runs, it becomes 8 and the wait below returns at once instead of missing it.
    const std::uint64_t seen = _fake.generation;
    // The predicate is the test's code: run it unlocked so that it may use
    // the toolkit itself.
    lock.unlock();
    for (const Record& r : open) {
      if (pred(r)) return r.id;
    }
    lock.lock();
    if (!_fake.changed.wait_until(lock, deadline, [&] { return _fake.generation != seen; })) {
      return std::nullopt;
    }
  }
}

// Native dialogs.

std::optional<DialogRequest> FakeToolkit::shown_dialog(WindowId window) const {
  // Only looks: the dialog stays on show until it is answered or taken down.
  std::lock_guard lock(_fake.mutex);
  auto it = _fake._dialogs.find(window);
  if (it == _fake._dialogs.end()) return std::nullopt;
  return it->second.request;
}

std::optional<DialogRequest> FakeToolkit::wait_for_dialog(WindowId window, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (calls().on_gui_thread()) {
    // A dialog asked for elsewhere comes through this thread's loop: turn it.
    for (;;) {
      if (auto shown = shown_dialog(window)) return shown;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      _fake.turn(deadline);
    }
  }
  std::unique_lock lock(_fake.mutex);
  // Needs no unlocking as in wait_for_window(), since the condition runs no test code.
  if (!_fake.changed.wait_until(lock, deadline,
                                [&] { return _fake._dialogs.count(window) != 0; })) {
    return std::nullopt;
  }
  // The lock has been held since the wait ended, so the entry is still there.
  return _fake._dialogs.at(window).request;
}

bool FakeToolkit::answer_dialog(WindowId window, DialogResult result) {
  return calls().call<bool>(
      [&] {
        DialogDone done;
        {
          std::lock_guard lock(_fake.mutex);
          auto it = _fake._dialogs.find(window);
          if (it == _fake._dialogs.end()) return false;
          // The entry goes before `done` runs, and `done` runs unlocked: the core may show its
          // next dialog from inside it, and show_dialog() throws if the old one is still listed.
          done = std::move(it->second.done);
          _fake._dialogs.erase(it);
          // Counted and notified by hand, because change() is private to the adapter.
          ++_fake.generation;
        }
        _fake.changed.notify_all();
        done(std::move(result));
        return true;
      },
      [] { return false; });
}

// Menus and files dropped on a window.

std::optional<MenuBar> FakeToolkit::shown_menu(WindowId window) const {
  std::lock_guard lock(_fake.mutex);
  auto it = _fake._menus.find(window);
  if (it == _fake._menus.end()) return std::nullopt;
  return it->second;
}

// `item` is the number that menu_text() writes after "#". It is passed on without a look at
// whether the bar on show has it.
bool FakeToolkit::activate_menu_item(WindowId window, std::uint64_t item) {
  return calls().call<bool>(
      [&] {
        if (!is_open(window)) return false;
        window_events().menu_item_activated(window, item);
        return true;
      },
      [] { return false; });
}

bool FakeToolkit::drop_files(WindowId window, const std::vector<std::string>& paths) {
  return calls().call<bool>(
      [&] {
        if (!is_open(window)) return false;
        window_events().files_dropped(window, paths);
        return true;
      },
      [] { return false; });
}

// The second start.

bool FakeToolkit::report_focus(WindowId window) {
  return calls().call<bool>(
      [&] {
        if (!is_open(window)) return false;
        window_events().focused(window);
        return true;
      },
      [] { return false; });
}

// The clipboard.

void FakeToolkit::set_desktop_clipboard(std::optional<std::string> text) {
  // Leaves no log line, unlike the core's own set_clipboard_text(), so the log shows only what the
  // core did. No text empties the clipboard.
  std::lock_guard lock(_fake.mutex);
  _fake._clipboard = text ? std::make_shared<std::string>(std::move(*text)) : nullptr;
}

std::optional<std::string> FakeToolkit::desktop_clipboard() const {
  std::lock_guard lock(_fake.mutex);
  if (!_fake._clipboard) return std::nullopt;
  return *_fake._clipboard;
}

// Turning the hold off answers the kept reads in the order they were asked, each through a posted
// task, so the core hears nothing until the loop turns.
void FakeToolkit::hold_clipboard_reads(bool hold) {
  std::vector<ClipboardDone> released;
  {
    std::lock_guard lock(_fake.mutex);
    _fake._hold_clipboard_reads = hold;
    // Emptied under the lock, so a read is released once only.
    if (!hold) released = std::exchange(_fake._held_reads, {});
  }
  for (ClipboardDone& done : released) _fake.answer_clipboard_read(std::move(done));
}

// Queues work behind whatever the core has posted already, as an engine with tasks of its own on
// the loop would.
void FakeToolkit::engine_task(std::function<void()> task) { _fake.post(std::move(task)); }

std::size_t FakeToolkit::held_clipboard_reads() const {
  std::lock_guard lock(_fake.mutex);
  return _fake._held_reads.size();
}

}  // namespace shell::toolkit::testing
