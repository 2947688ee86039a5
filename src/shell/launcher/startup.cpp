#include "shell/launcher/startup.h"

#include <iostream>

#include <pybind11/embed.h>

#include "shell/log/log.h"
#include "shell/log/trace.h"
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

namespace fs = std::filesystem;
namespace py = pybind11;

namespace launcher {

using runtime::builtin_bundle;
using runtime::detect_layout;
using runtime::import_and_launch;
using runtime::Layout;
using shell::launch::LaunchError;
using shell::launch::LauncherInfo;
using shell::launch::run_bundles;

bool StartupRecord::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool StartupRecord::started() const {
  std::lock_guard lock(mutex_);
  return shutdown_.has_value();
}

void StartupRecord::set_shutdown(ShutdownAction action) {
  std::lock_guard lock(mutex_);
  shutdown_ = std::move(action);
}

std::optional<ShutdownAction> StartupRecord::shutdown() const {
  std::lock_guard lock(mutex_);
  return shutdown_;
}

void StartupRecord::on_splash_closed() {
  std::lock_guard lock(mutex_);
  if (!shutdown_) cancelled_ = true;
}

void boot(const BootContext& context, toolkit::WindowId splash) {
  auto show_error = [&](const std::exception& error) {
    shell::log::error("無法啟動", shell::log::describe(error));
    context.toolkit.create_window(error_window(error.what()));
  };
  try {
    try {
      shell::log::trace("boot");
      const std::string best = context.store.candidates(context.builtin).front().version;
      const CheckResult result =
          check_update(server_url(context.data_folder), context.store, shell::SHELL_VERSION,
                       context.os_name, best, context.fetch, context.public_key,
                       context.fetch_range);
      shell::log::trace("checked");
      context.runtime_ready();
      auto started = run_bundles(context.store, context.builtin, context.start,
                                 result.shell_update_url, result.target,
                                 [&record = context.record] { return record.cancelled(); });
      context.record.set_shutdown(std::move(started.second));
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

int start_up(int argc, char** argv, const std::string& public_key) {
  const Layout layout = detect_layout();
  // Interpreter-child mode and process-pool workers: starts the bundle
  // runtime made itself end here, before anything of the user's is touched.
  if (auto status = runtime::run_auxiliary_start(argc, argv, layout)) return *status;

  const fs::path data = shell::platform::data_folder();
  fs::create_directories(data);
  shell::log::attach_file(data / "launcher.log");

  // Held until the process ends; the kernel releases it even after a crash.
  auto lock = shell::platform::acquire_lock(data);
  if (!lock) {
    shell::log::info("App 已經在執行中");
    auto toolkit = toolkit::make_native_toolkit();
    toolkit->create_window(already_running_window());
    toolkit->run();
    return 0;
  }

  const shell::bundles::Bundle builtin = builtin_bundle(layout);
  const shell::bundles::Store store(data / "bundles", builtin.version);
  store.recover_crash();
  const std::string os = shell::platform::os_name();
  StartupRecord record;

  // The interpreter starts on its own thread while the GUI comes up here.
  runtime::InterpreterOptions options;
  options.executable = layout.executable;
  if (layout.packaged) options.home = layout.resources / "python";
  options.argv.assign(argv, argv + argc);
  runtime::RuntimeThread python(std::move(options), [packaged = layout.packaged] {
    runtime::prepare_process_pools(packaged);
    runtime::route_python_logging();
  });

  auto toolkit = toolkit::make_native_toolkit();
  const toolkit::WindowId splash = toolkit->create_window(splash_window());
  toolkit->on_closed(splash, [&record] { record.on_splash_closed(); });

  StartFunction bound;
  BootContext context{*toolkit,
                      store,
                      builtin,
                      data,
                      os,
                      [&bound](const std::string& version, const fs::path& folder,
                               const std::shared_ptr<LauncherInfo>& info) {
                        return bound(version, folder, info);
                      },
                      http_get,
                      public_key,
                      record,
                      [&] {
                        python.wait_ready();
                        py::gil_scoped_acquire gil;
                        bound = import_and_launch(runtime::bind_toolkit(*toolkit));
                      }};
  toolkit->run([&context, splash] { boot(context, splash); });

  std::optional<ShutdownAction> shutdown = record.shutdown();
  record.set_shutdown(ShutdownAction());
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
  toolkit.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv, const std::string& public_key) {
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

}  // namespace launcher
