#include "shell/launcher/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include <pybind11/embed.h>

#include "shell/log/log.h"
#include "shell/log/trace.h"
#include "shell/launcher/second_start.h"
#include "shell/launcher/shell_windows.h"
#include "shell/platform/lock.h"
#include "shell/platform/platform.h"
#include "shell/runtime/interpreter.h"
#include "shell/runtime/interpreter_child.h"
#include "shell/runtime/loader.h"
#include "shell/runtime/python_log.h"
#include "shell/runtime/runtime_thread.h"
#include "shell/runtime/toolkit_module.h"
#include "shell/shell.h"
#include "shell/update/background.h"

namespace fs = std::filesystem;
namespace py = pybind11;

namespace shell::launcher {

using shell::runtime::builtin_bundle;
using shell::runtime::detect_layout;
using shell::runtime::import_and_launch;
using shell::runtime::Layout;
using shell::sequence::LauncherInfo;
using shell::sequence::LaunchError;
using shell::sequence::run_bundles;

bool StartupRecord::cancelled() const {
  std::lock_guard lock(_mutex);
  return _cancelled;
}

bool StartupRecord::started() const {
  std::lock_guard lock(_mutex);
  return _shutdown.has_value();
}

void StartupRecord::set_shutdown(sequence::ShutdownAction action) {
  std::lock_guard lock(_mutex);
  _shutdown = std::move(action);
}

std::optional<sequence::ShutdownAction> StartupRecord::shutdown() const {
  std::lock_guard lock(_mutex);
  return _shutdown;
}

void StartupRecord::on_splash_closed() {
  std::lock_guard lock(_mutex);
  if (!_shutdown) _cancelled = true;
}

update::CheckObserver SplashProgress::observer() {
  update::CheckObserver observer;
  observer.downloading = [this](const std::string&) {
    _started = std::chrono::steady_clock::now();
  };
  observer.progress = [this](std::uint64_t received, std::optional<std::uint64_t> total) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    if (!total || *total == 0 || now - _started < 1s || now - _shown < 200ms) return;
    const int percent = static_cast<int>(std::min<std::uint64_t>(received, *total) * 100 / *total);
    if (percent == _percent) return;
    _percent = percent;
    _shown = now;
    show("正在下載更新… " + std::to_string(percent) + "%");
    if (!std::exchange(_traced, true)) shell::log::trace("splash-progress");
  };
  observer.installing = [this] {
    shell::log::trace("downloaded");
    show("正在安裝更新…");
  };
  return observer;
}

void SplashProgress::show_in(shell::toolkit::Toolkit& toolkit, shell::toolkit::WindowId splash) {
  std::lock_guard lock(_mutex);
  _toolkit = &toolkit;
  _splash = splash;
}

void SplashProgress::show(const std::string& text) {
  shell::toolkit::Toolkit* toolkit = nullptr;
  shell::toolkit::WindowId splash = 0;
  {
    std::lock_guard lock(_mutex);
    toolkit = _toolkit;
    splash = _splash;
  }
  if (toolkit == nullptr) return;
  try {
    // The status line is the page's last element; the text is the shell's
    // own, with nothing to escape inside a JavaScript string.
    toolkit->evaluate_js(splash,
                         "(() => { const all = document.querySelectorAll('div');"
                         " if (all.length) all[all.length - 1].textContent = '" +
                             text + "'; })()");
  } catch (const std::exception& error) {
    shell::log::warning("無法更新啟動畫面：" + std::string(error.what()));
  }
}

void boot(const BootContext& context, shell::toolkit::WindowId splash) {
  auto show_error = [&](const std::exception& error) {
    shell::log::error("無法啟動", shell::log::describe(error));
    context.toolkit.create_window(error_window(error.what()));
  };
  try {
    try {
      shell::log::trace("boot");
      update::CheckOutcome result;
      if (context.checked) {
        result = context.checked();
      } else {
        SplashProgress progress;
        progress.show_in(context.toolkit, splash);
        result =
            update::check_newest({.request = {.server = update::server_url(context.data_folder),
                                              .store = context.store,
                                              .shell_version = shell::SHELL_VERSION,
                                              .os_name = context.os_name,
                                              .current = {},  // the newest candidate, at the check
                                              .public_key = context.public_key,
                                              .get = context.fetch,
                                              .get_range = context.fetch_range},
                                  .builtin = context.builtin},
                                 update::UPDATE_TOTAL_TIMEOUT, progress.observer());
      }
      shell::log::trace("checked");
      context.runtime_ready();
      auto started = run_bundles(
          context.store, context.builtin, context.start, result.shell_update_url, result.target,
          [&record = context.record] { return record.cancelled(); }, context.services);
      context.record.set_shutdown(std::move(started.second));
      // The transfer the start gave up on goes on behind the running bundle,
      // which finds it with check_for_update(); the next start runs its result.
      if (result.overdue && context.services && context.services->check_for_update) {
        context.services->check_for_update(started.first, {});
      }
    } catch (const LaunchError& error) {
      // After the user closed the splash, a failed start is no news to them.
      if (!context.record.cancelled()) show_error(error);
    } catch (const std::exception& error) {
      show_error(error);
    }
  } catch (const std::exception& error) {
    // Not even the error window could be shown; the log is all that is left.
    shell::log::error("無法啟動", shell::log::describe(error));
  } catch (...) {
    shell::log::error("無法啟動", "unknown error");
  }
  try {
    context.toolkit.destroy(splash);
  } catch (const std::exception& error) {
    shell::log::error("無法啟動", shell::log::describe(error));
  }
}

namespace {

// How long the process waits, once the GUI loop has ended, for a `boot` that
// is still at work (a download that does not notice the cancellation, a
// bundle's launch() that never returns) before it ends without it.
constexpr auto BOOT_GRACE = std::chrono::seconds(5);

// `boot` on a thread of its own, named "boot", that can be waited for with a
// time limit: the process must not stay alive, invisible and holding the
// lock, after the user has closed every window.
class BootThread {
 public:
  explicit BootThread(std::function<void()> work, const char* name = "boot")
      : _thread([this, name, work = std::move(work)]() noexcept {
          shell::platform::set_thread_name(name);
          try {
            work();
          } catch (...) {
            shell::log::error("無法啟動", shell::log::describe(std::current_exception()));
          }
          std::lock_guard lock(_mutex);
          _done = true;
          _changed.notify_all();
        }) {}

  // Waits at most `limit` for the work to end; true when it has, and the
  // thread is then joined.
  bool join_within(std::chrono::steady_clock::duration limit) {
    {
      std::unique_lock lock(_mutex);
      if (!_changed.wait_for(lock, limit, [this] { return _done; })) return false;
    }
    if (_thread.joinable()) _thread.join();
    return true;
  }

  // A thread still running here is abandoned: the process is about to end.
  ~BootThread() {
    if (_thread.joinable()) _thread.detach();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  std::thread _thread;
};

int start_up(int argc, char** argv, const std::string& public_key) {
  const Layout layout = detect_layout();
  // Interpreter-child mode and process-pool workers: starts the bundle
  // runtime made itself end here, before anything of the user's is touched.
  if (auto status = shell::runtime::run_auxiliary_start(argc, argv, layout)) return *status;

  const fs::path data = shell::platform::data_folder();
  fs::create_directories(data);
  shell::log::attach_file(data / "launcher.log");

  // Held until the process ends; the kernel releases it even after a crash.
  auto lock = shell::platform::acquire_lock(data);
  if (!lock) {
    shell::log::info("App 已經在執行中");
    // The running shell hears of it first; the notice comes either way.
    announce_second_start(data);
    auto toolkit = shell::toolkit::make_native_toolkit();
    toolkit->create_window(already_running_window());
    toolkit->run();
    return 0;
  }

  const shell::bundles::Bundle builtin = builtin_bundle(layout);
  const shell::bundles::Store store(data / "bundles", builtin.version);
  store.recover_crash();
  const std::string os = shell::platform::os_name();
  StartupRecord record;

  // Every fetch gives up soon after the user closed the splash before a
  // bundle started: nobody is waiting for its answer any more.
  update::Fetch fetch = [&record](const std::string& url, double timeout, std::uint64_t limit,
                                  const update::FetchBounds& bounds) {
    update::FetchBounds cancellable = bounds;
    cancellable.cancelled = [&record] { return record.cancelled(); };
    return update::http_get(url, timeout, limit, cancellable);
  };
  update::RangeFetch fetch_range = [&record](const std::string& url, double timeout,
                                             std::uint64_t limit, const std::string& range,
                                             const update::FetchBounds& bounds) {
    update::FetchBounds cancellable = bounds;
    cancellable.cancelled = [&record] { return record.cancelled(); };
    return update::http_get_range(url, timeout, limit, range, cancellable);
  };

  // The start's check begins now, on a thread of its own, while the
  // interpreter and the GUI come up on the others; boot takes its result.
  // Closing the splash still abandons it (the fetches above).
  const update::CheckSetup check_setup{.request = {.server = update::server_url(data),
                                                   .store = store,
                                                   .shell_version = shell::SHELL_VERSION,
                                                   .os_name = os,
                                                   .current = {},  // at each check
                                                   .public_key = public_key,
                                                   .get = fetch,
                                                   .get_range = fetch_range},
                                       .builtin = builtin};
  SplashProgress splash_progress;
  std::promise<update::CheckOutcome> check_promise;
  std::shared_future<update::CheckOutcome> check_result = check_promise.get_future().share();
  BootThread check(
      [&] {
        try {
          shell::log::trace("check");
          update::CheckOutcome result = update::check_newest(
              check_setup, update::UPDATE_TOTAL_TIMEOUT, splash_progress.observer());
          shell::log::trace("check-done");
          check_promise.set_value(std::move(result));
        } catch (...) {
          check_promise.set_exception(std::current_exception());
        }
      },
      "check");
  // Should anything below fail before boot takes over (no display, say), the
  // check is abandoned and ends before what it uses goes away.
  struct CheckGuard {
    StartupRecord& record;
    BootThread& check;
    ~CheckGuard() {
      record.on_splash_closed();
      if (!check.join_within(BOOT_GRACE)) std::_Exit(1);
    }
  } check_guard{record, check};

  // The running bundle's updates: the start's own check, off the start, with
  // fetches that the closed splash does not cancel.
  update::CheckSetup update_setup = check_setup;
  update_setup.request.get = &update::http_get;
  update_setup.request.get_range = &update::http_get_range;
  update::Updater updater(std::move(update_setup));

  // The interpreter starts on its own thread while the GUI comes up here.
  shell::runtime::InterpreterOptions options;
  options.executable = layout.executable;
  if (layout.packaged) options.home = layout.resources / "python";
  options.argv.assign(argv, argv + argc);
  shell::runtime::RuntimeThread python(std::move(options), [packaged = layout.packaged] {
    shell::runtime::prepare_process_pools(packaged);
    shell::runtime::route_python_logging();
  });

  // Pages of the bundle keep what they store in the data folder, across
  // starts and bundle versions; only this process, holding the lock, uses it.
  auto toolkit = shell::toolkit::make_native_toolkit(
      {.data = data / "webdata", .cache = shell::platform::cache_folder() / "webcache"});
  std::atomic<bool> restart{false};
  auto services = std::make_shared<sequence::ShellServices>();
  services->check_for_update = [&updater](const std::string& running,
                                          update::UpdateListener listener) {
    return updater.check_for_update(running, std::move(listener));
  };
  services->restart = [&restart, &toolkit] {
    restart = true;
    toolkit->destroy_all();
  };
  const shell::toolkit::WindowId splash = toolkit->create_window(splash_window());
  shell::log::trace("splash");
  toolkit->on_closed(splash, [&record] { record.on_splash_closed(); });
  splash_progress.show_in(*toolkit, splash);
  // Second starts reach this shell from now until its loop has ended; the
  // listener goes before the lock does.
  auto second_starts = listen_for_second_starts(data, *lock, *toolkit);

  sequence::StartFunction bound;
  BootContext context{*toolkit, store, builtin, data, os,
                      // Bundle code starts on the interpreter's main thread:
                      // the threads it starts are then joined at exit.
                      [&bound, &python](const std::string& version, const fs::path& folder,
                                        const std::shared_ptr<LauncherInfo>& info) {
                        sequence::ShutdownAction action;
                        python.call([&] { action = bound(version, folder, info); });
                        return action;
                      },
                      fetch, public_key, record,
                      [&] {
                        python.wait_ready();
                        py::gil_scoped_acquire gil;
                        bound = import_and_launch(shell::runtime::bind_toolkit(*toolkit));
                      },
                      fetch_range, services, [check_result] { return check_result.get(); }};
  {
    BootThread worker([&context, splash] { boot(context, splash); });
    toolkit->run();
    // Boot waits for the check, so the check is over once boot is; this
    // covers a boot that ended early.
    if (!worker.join_within(BOOT_GRACE) || !check.join_within(BOOT_GRACE)) {
      // The attempt in progress stays recorded as trying, so the next start
      // counts it. Nothing else is left to tidy: the kernel releases the lock.
      shell::log::warning("視窗都已關閉，但啟動工作 " + std::to_string(BOOT_GRACE.count()) +
                          " 秒後仍未結束，程式直接結束");
      std::_Exit(0);
    }
  }

  // The loop has ended: a second start now finds nobody to tell, and shows
  // its notice alone.
  second_starts.reset();

  // The loop has ended: a background transfer is abandoned now. Its
  // listeners call into Python, so it ends before the interpreter does.
  const bool updater_ended = updater.stop(std::chrono::seconds(2));
  if (!updater_ended) shell::log::warning("背景更新 2 秒內沒有結束，程式結束時放棄它");

  std::optional<sequence::ShutdownAction> shutdown = record.shutdown();
  record.set_shutdown(sequence::ShutdownAction());
  bound = nullptr;
  int status = 0;
  if (shutdown && *shutdown) {
    try {
      (*shutdown)();
    } catch (const std::exception& error) {
      std::cerr << shell::log::describe(error) << "\n";
      status = 1;
    }
  }
  // Everything that holds Python objects goes before the interpreter does.
  shutdown.reset();
  // The bundle's non-daemon threads finish and its exit hooks run here, and
  // they may still use the toolkit (whose calls now answer at once) and the
  // LauncherInfo they were given.
  python.finish();
  // The toolkit is never destroyed: a daemon thread of the bundle may still
  // be inside one of its calls while the process exits. Its windows are
  // already gone with the loop.
  static_cast<void>(toolkit.release());
  if (restart) {
    // The new process must find the lock free: it is released first.
    lock.reset();
    try {
      shell::platform::start_detached(
          layout.executable, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
      shell::log::info("重新啟動");
    } catch (const std::exception& error) {
      shell::log::error("無法重新啟動", shell::log::describe(error));
    }
  }
  // An install the updater is still making is atomic; the process need not
  // wait for it, but must not tear down what its worker still uses.
  if (!updater_ended) std::_Exit(status);
  return status;
}

}  // namespace

int main(int argc, char** argv, const std::string& public_key) {
  shell::log::trace("main");
  try {
    return start_up(argc, argv, public_key);
  } catch (const std::exception& error) {
    std::cerr << "korvalin: " << error.what() << "\n";
    return 1;
  } catch (...) {
    std::cerr << "korvalin: unknown error\n";
    return 1;
  }
}

}  // namespace shell::launcher
