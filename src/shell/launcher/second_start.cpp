/*
 * Carries word of a second start to the shell already running. In the later process the fixed
 * message is sent once; in the running one, a listener thread takes connections in turn, compares
 * each with that message and calls the toolkit on a match. A std::exception while sending or while
 * setting up the listener becomes a log line, so the start goes on without the channel.
 */
#include "shell/launcher/second_start.h"

#include <exception>
#include <string>
#include <utility>

#include "shell/log/log.h"
#include "shell/platform/platform.h"

namespace shell::launcher {

// A comparison with one fixed text: nothing of what a peer sends is parsed.
bool is_second_start(const shell::platform::Received& received) {
  return received.whole && received.bytes == SECOND_START_MESSAGE;
}

SecondStartListener::SecondStartListener(shell::platform::InstanceChannel channel,
                                         shell::toolkit::Toolkit& toolkit)
    : _channel(std::move(channel)), _toolkit(toolkit) {
  // Started in the body, once _channel and _toolkit are set, because the thread uses both. The
  // toolkit is held by reference and must outlive this object.
  _thread = std::thread([this]() noexcept {
    shell::platform::set_thread_name("second-start");
    try {
      // An empty result ends the loop and with it the thread; a connection with other content is a
      // result too, and is passed over.
      while (auto received = _channel.receive(SECOND_START_LIMIT, SECOND_START_READ_TIME)) {
        if (is_second_start(*received)) {
          shell::log::info("第二次啟動：交給執行中的程式");
          _toolkit.second_start();
        }
      }
    } catch (...) {
      shell::log::warning("不再接收第二次啟動的通知：" +
                          shell::log::describe(std::current_exception()));
    }
  });
}

SecondStartListener::~SecondStartListener() {
  _channel.close();
  if (_thread.joinable()) _thread.join();
}

std::unique_ptr<SecondStartListener> listen_for_second_starts(
    const std::filesystem::path& data_folder, const shell::platform::LockHandle& lock,
    shell::toolkit::Toolkit& toolkit) {
  try {
    return std::make_unique<SecondStartListener>(
        shell::platform::InstanceChannel::listen(data_folder, lock), toolkit);
  } catch (const std::exception& error) {
    shell::log::warning("無法接收第二次啟動的通知：" + shell::log::describe(error));
    return nullptr;
  }
}

bool announce_second_start(const std::filesystem::path& data_folder) {
  try {
    shell::platform::send_to_instance(data_folder, SECOND_START_MESSAGE, SECOND_START_SEND_TIME);
    return true;
  } catch (const std::exception& error) {
    shell::log::info("無法通知執行中的程式：" + shell::log::describe(error));
    return false;
  }
}

}  // namespace shell::launcher
