// The update a running bundle asks for: the start's own check, run on a
// worker thread while the application runs, so that the next start finds the
// release installed. It never changes the launch state and never removes a
// folder: the running version and its kept archive stay as they are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/bundles/store.h"
#include "shell/update/update.h"

namespace shell::update {

enum class UpdateState { CHECKING, DOWNLOADING, INSTALLING, READY, CURRENT, FAILED };

// "checking", "downloading", "installing", "ready", "current" or "failed".
const char* state_name(UpdateState state);

// Bytes an update's error holds at most.
inline constexpr std::size_t ERROR_LIMIT = 512;

struct UpdateStatus {
  UpdateState state = UpdateState::CHECKING;
  // The version the server named, once it named a valid one: never other
  // server text, which reaches the bundle only inside `error`.
  std::optional<std::string> version;
  // Bytes of the transfer so far, and its length once known.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  // Why it failed: the shell's own text, quoting outside text only as a
  // short escaped excerpt; UTF-8 without control characters, cut at
  // ERROR_LIMIT bytes (and a closing "…").
  std::optional<std::string> error;
  // READY, CURRENT or FAILED: nothing changes any more.
  bool finished() const;
};

class Update;

// Told of an update and its status: at each change of state, and during a
// transfer at most ten times a second. Called on the update's worker
// thread, never the GUI thread (an update that fails at once because the
// Updater has stopped tells it on the thread that asked); an exception it
// throws is logged and swallowed. It may ask for the next check
// (Updater::check_for_update), at any state, the final one included.
using UpdateListener =
    std::function<void(const std::shared_ptr<Update>& update, const UpdateStatus& status)>;

// One background update, shared by its worker and whoever asked for it.
// Made only with std::make_shared. All members may be called from any thread.
class Update : public std::enable_shared_from_this<Update> {
 public:
  UpdateStatus status() const;
  // Waits until the update has finished and its listeners have been told,
  // or `timeout` has passed (none: as long as it takes). True once
  // finished. Called by a listener or anywhere else on an update worker
  // thread, it answers at once: that thread may be the one to run it.
  bool wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt) const;
  // Adds a listener for the changes still to come.
  void listen(UpdateListener listener);

  // The worker's side.
  void set_state(UpdateState state);
  // Ignored unless `version` is a valid version text.
  void set_version(const std::string& version);
  // Progress reaches the listeners at most ten times a second, and always
  // when `total` becomes known or the transfer completes.
  void set_progress(std::uint64_t received, std::optional<std::uint64_t> total);
  // Ends the update in `state` (READY, CURRENT or FAILED) with `error`,
  // which is kept as an excerpt (see UpdateStatus::error).
  void finish(UpdateState state, std::optional<std::string> error = std::nullopt);

 private:
  void publish(const UpdateStatus& status, const std::vector<UpdateListener>& listeners);

  mutable std::mutex _mutex;
  mutable std::condition_variable _finished;
  UpdateStatus _status;
  // Finished, and the listeners told of it.
  bool _settled = false;
  // The thread telling the listeners, while it does.
  std::thread::id _publisher;
  std::vector<UpdateListener> _listeners;
  std::chrono::steady_clock::time_point _last_progress{};
};

// Runs this process's background updates, one at a time, on a worker
// thread ("update"). A check asked for while the worker is still telling
// the listeners of the last one's end runs next on that same worker, so a
// listener may start it. Any thread.
class Updater {
 public:
  // `setup` is the start's own; its fetches are made cancellable here.
  explicit Updater(CheckSetup setup);
  // Stops as stop() does.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The update now running, with `listener` added, or a new one started for
  // the bundle `running` (the version this process runs): the same query as
  // at start, with the newest candidate as the current version. Never waits
  // for an update: while the worker finishes the last one, the new one is
  // queued behind it. After stop(), the update returned has failed at once.
  std::shared_ptr<Update> check_for_update(const std::string& running,
                                           UpdateListener listener = {});

  // Abandons the running update's transfer (within about a fifth of a
  // second) and waits up to `limit` for its worker to end. An install that
  // has begun is atomic: cut short by the process's end it never counts.
  // True when no worker is left. A check queued behind the running one
  // fails at once, as do later check_for_update() calls.
  bool stop(std::chrono::steady_clock::duration limit = std::chrono::seconds(2));

 private:
  struct Job {
    std::shared_ptr<Update> update;
    std::string running;
  };
  // The worker thread: `first`, then every job queued meanwhile.
  void work(Job first);
  void run(const std::shared_ptr<Update>& update, const std::string& running);

  const CheckSetup _setup;
  std::mutex _mutex;
  std::condition_variable _ended;
  // The newest update asked for: running, queued or finished.
  std::shared_ptr<Update> _current;
  // Asked for while the worker was finishing the one before.
  std::optional<Job> _queued;
  std::thread _worker;
  // The worker runs and has not yet taken its last job.
  bool _working = false;
  bool _stopped = false;
};

}  // namespace shell::update
