#include "shell/update/background.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "shell/log/log.h"
#include "shell/net/net.h"
#include "shell/platform/platform.h"
#include "shell/text/outside_json.h"
#include "shell/versions/versions.h"

namespace shell::update {
namespace {

// A background update has no overall deadline: nobody waits for it, and the
// minimum-rate bound still ends a transfer that trickles.
constexpr double NO_DEADLINE = 365.0 * 24 * 3600;

constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

// Set on every update worker thread: a wait there could be a wait for the
// thread itself, which runs the checks queued behind its current one.
thread_local bool t_update_worker = false;

// `text` as the bundle may be handed it: what a terminal or a viewer would
// act on escaped, and bounded.
std::string error_excerpt(std::string_view text) {
  return shell::text::text_excerpt(shell::log::escape_controls(text), ERROR_LIMIT);
}

}  // namespace

const char* state_name(UpdateState state) {
  switch (state) {
    case UpdateState::CHECKING:
      return "checking";
    case UpdateState::DOWNLOADING:
      return "downloading";
    case UpdateState::INSTALLING:
      return "installing";
    case UpdateState::READY:
      return "ready";
    case UpdateState::CURRENT:
      return "current";
    case UpdateState::FAILED:
      return "failed";
  }
  return "failed";
}

bool UpdateStatus::finished() const {
  return state == UpdateState::READY || state == UpdateState::CURRENT ||
         state == UpdateState::FAILED;
}

UpdateStatus Update::status() const {
  std::lock_guard lock(_mutex);
  return _status;
}

bool Update::wait(std::optional<std::chrono::duration<double>> timeout) const {
  std::unique_lock lock(_mutex);
  // A listener that waits would wait for itself, and a worker for the
  // update queued behind its own.
  if (t_update_worker || _publisher == std::this_thread::get_id()) return _status.finished();
  const auto done = [this] { return _settled; };
  if (!timeout) {
    _finished.wait(lock, done);
    return true;
  }
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min(*timeout, std::chrono::duration<double>(NO_DEADLINE)));
  return _finished.wait_for(lock, limit, done);
}

void Update::listen(UpdateListener listener) {
  if (!listener) return;
  std::lock_guard lock(_mutex);
  _listeners.push_back(std::move(listener));
}

void Update::set_state(UpdateState state) {
  UpdateStatus now;
  std::vector<UpdateListener> listeners;
  {
    std::lock_guard lock(_mutex);
    if (_status.finished() || _status.state == state) return;
    _status.state = state;
    now = _status;
    listeners = _listeners;
  }
  publish(now, listeners);
}

void Update::set_version(const std::string& version) {
  if (!shell::versions::parse(version)) return;
  std::lock_guard lock(_mutex);
  _status.version = version;
}

void Update::set_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  UpdateStatus now;
  std::vector<UpdateListener> listeners;
  {
    std::lock_guard lock(_mutex);
    if (_status.finished()) return;
    const bool news = total != _status.total || (total && received >= *total);
    _status.received = received;
    _status.total = total;
    const auto clock = std::chrono::steady_clock::now();
    if (!news && clock - _last_progress < PROGRESS_INTERVAL) return;
    _last_progress = clock;
    now = _status;
    listeners = _listeners;
  }
  publish(now, listeners);
}

void Update::finish(UpdateState state, std::optional<std::string> error) {
  UpdateStatus now;
  std::vector<UpdateListener> listeners;
  {
    std::lock_guard lock(_mutex);
    if (_status.finished()) return;
    _status.state = state;
    if (error) _status.error = error_excerpt(*error);
    now = _status;
    listeners = std::exchange(_listeners, {});
  }
  // Told before the waiters wake, so that whoever waited sees what the
  // listeners were told.
  publish(now, listeners);
  {
    std::lock_guard lock(_mutex);
    _settled = true;
  }
  _finished.notify_all();
}

void Update::publish(const UpdateStatus& status, const std::vector<UpdateListener>& listeners) {
  if (listeners.empty()) return;
  const std::shared_ptr<Update> self = shared_from_this();
  {
    std::lock_guard lock(_mutex);
    _publisher = std::this_thread::get_id();
  }
  for (const auto& listener : listeners) {
    try {
      listener(self, status);
    } catch (...) {
      shell::log::error("更新進度的處理失敗", shell::log::describe(std::current_exception()));
    }
  }
  std::lock_guard lock(_mutex);
  _publisher = std::thread::id();
}

Updater::Updater(CheckSetup setup) : _setup(std::move(setup)) {}

Updater::~Updater() {
  stop();
  std::lock_guard lock(_mutex);
  // A worker that outlived stop() is left to the process's end.
  if (_worker.joinable()) _worker.detach();
}

std::shared_ptr<Update> Updater::check_for_update(const std::string& running,
                                                  UpdateListener listener) {
  std::unique_lock lock(_mutex);
  if (_current && !_current->status().finished()) {
    _current->listen(std::move(listener));
    return _current;
  }
  auto update = std::make_shared<Update>();
  update->listen(std::move(listener));
  if (_stopped) {
    lock.unlock();
    update->finish(UpdateState::FAILED, "程式正在結束");
    return update;
  }
  _current = update;
  // The worker is still telling the listeners of the last update's end (a
  // listener may be the one asking, on the worker itself): it takes this
  // one next, instead of anyone waiting for it.
  if (_working) {
    _queued = Job{update, running};
    return update;
  }
  // A worker that has taken its last job ends right after.
  if (_worker.joinable()) _worker.join();
  _working = true;
  _worker = std::thread([this, job = Job{update, running}]() mutable { work(std::move(job)); });
  return update;
}

bool Updater::stop(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(_mutex);
  _stopped = true;
  if (!_ended.wait_for(lock, limit, [this] { return !_working; })) return false;
  if (_worker.joinable()) _worker.join();
  return true;
}

void Updater::work(Job job) {
  shell::platform::set_thread_name("update");
  t_update_worker = true;
  // A job taken from the queue after stop() is not begun; one begun before
  // sees its fetches cancelled.
  bool refused = false;
  for (;;) {
    if (refused) {
      job.update->finish(UpdateState::FAILED, "程式正在結束");
    } else {
      try {
        run(job.update, job.running);
      } catch (...) {
        const std::string message = shell::log::describe(std::current_exception());
        shell::log::error("背景更新失敗", message);
        job.update->finish(UpdateState::FAILED, message);
      }
    }
    // Taken or ended under the lock that check_for_update queues under, so
    // that no job is queued behind a worker that has left.
    std::lock_guard lock(_mutex);
    if (!_queued) {
      _working = false;
      _ended.notify_all();
      return;
    }
    job = std::move(*_queued);
    _queued.reset();
    refused = _stopped;
  }
}

void Updater::run(const std::shared_ptr<Update>& update, const std::string& running) {
  const auto stopped = [this] {
    std::lock_guard lock(_mutex);
    return _stopped;
  };
  CheckSetup setup = _setup;
  setup.request = with_cancellation(std::move(setup.request), stopped);

  CheckObserver observer;
  // Only a release newer than the one running is fetched: a withdrawal
  // takes effect at the next start, never inside this process.
  observer.wanted = [&running](const std::string& version) {
    return shell::versions::newer(version, running);
  };
  observer.downloading = [&update](const std::string& version) {
    update->set_version(version);
    update->set_state(UpdateState::DOWNLOADING);
  };
  observer.progress = [&update](std::uint64_t received, std::optional<std::uint64_t> total) {
    update->set_progress(received, total);
  };
  observer.installing = [&update] { update->set_state(UpdateState::INSTALLING); };

  const CheckOutcome outcome = check_newest(setup, NO_DEADLINE, observer);
  if (outcome.kind == CheckOutcome::Kind::NEEDS_NEWER_SHELL) {
    const std::string& version = outcome.refused_version.value();
    update->set_version(version);
    update->finish(UpdateState::FAILED, "內容包 " + version + " 需要較新的啟動器（第 " +
                                            std::to_string(outcome.min_shell) + " 版以上）");
    return;
  }
  if (!outcome.target) {
    update->finish(UpdateState::FAILED, outcome.message);
    return;
  }
  update->set_version(*outcome.target);
  // The running version is judged first: a release no newer than it is no
  // update here, whatever the store holds of it. Only such a release is left
  // unfetched, so every other failure concerns a newer one.
  if (!shell::versions::newer(*outcome.target, running)) {
    update->finish(UpdateState::CURRENT);
  } else if (outcome.kind == CheckOutcome::Kind::FAILED) {
    update->finish(UpdateState::FAILED, outcome.message);
  } else {
    // Updated, current or withdrawn to a version newer than the running
    // one: it is in the store, for the next start.
    update->finish(UpdateState::READY);
  }
}

}  // namespace shell::update
