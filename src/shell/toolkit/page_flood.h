// What keeps one window's page from flooding the log and the engine: its
// warnings are rate-limited, and its refusals are counted against a budget
// whose overrun stops the page. Only bookkeeping over times the caller
// passes in, so that a test plays the clock; the core (window_host.cpp)
// writes the lines and stops the page. Internal to the toolkit; each value
// belongs to one window and is used on the GUI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace shell::toolkit {

using TimePoint = std::chrono::steady_clock::time_point;
// Where the core reads the time; steady_clock::now in the product.
using Clock = std::function<TimePoint()>;

// A window's warnings: the first FIRST_WARNINGS are written as they come;
// after them, at most one line per SUMMARY_INTERVAL, which says how many
// were left out since the last line and repeats the newest of them.
class WarningLimit {
 public:
  static constexpr int FIRST_WARNINGS = 5;
  static constexpr std::chrono::seconds SUMMARY_INTERVAL{60};

  // The line to write for `message`, given at `now`: the message itself, a
  // summary that counts it, or nothing.
  std::optional<std::string> admit(const std::string& message, TimePoint now);
  // The summary of what was left out since the last line, nothing when
  // nothing was; the count starts again. For a window that ends or stops.
  std::optional<std::string> flush();

 private:
  int _written = 0;
  std::uint64_t _left_out = 0;
  std::string _newest;
  TimePoint _last_line{};
};

// A window's refusals (navigations, responses, downloads): more than
// FLOOD_REFUSALS within FLOOD_SPAN is a flood. No page the user works with
// comes near it; a frame that keeps sending the window away passes it
// within a second.
class RefusalBudget {
 public:
  static constexpr std::size_t FLOOD_REFUSALS = 50;
  static constexpr std::chrono::seconds FLOOD_SPAN{10};

  // Counts one refusal at `now`; true when it overruns the budget, which
  // then starts afresh.
  bool overrun(TimePoint now);

 private:
  std::deque<TimePoint> _recent;  // the last FLOOD_REFUSALS at most
};

}  // namespace shell::toolkit
