/*
 * Two counters over times the caller supplies: one thins a window's warnings to a few lines and
 * spaced summaries, the other tells when refusals come too fast.
 */
#include "shell/toolkit/page_flood.h"

namespace shell::toolkit {

std::optional<std::string> WarningLimit::admit(const std::string& message, TimePoint now) {
  if (_written < FIRST_WARNINGS) {
    ++_written;
    _last_line = now;
    return message;
  }
  ++_left_out;
  _newest = message;
  if (now - _last_line < SUMMARY_INTERVAL) return std::nullopt;
  _last_line = now;
  return flush();
}

std::optional<std::string> WarningLimit::flush() {
  if (_left_out == 0) return std::nullopt;
  std::string line =
      "同一視窗的警告過多，已略過 " + std::to_string(_left_out) + " 則，最後一則：" + _newest;
  _left_out = 0;
  _newest.clear();
  return line;
}

bool RefusalBudget::overrun(TimePoint now) {
  while (!_recent.empty() && now - _recent.front() >= FLOOD_SPAN) _recent.pop_front();
  if (_recent.size() < FLOOD_REFUSALS) {
    _recent.push_back(now);
    return false;
  }
  // With 50 refusals still inside the span, the 51st overruns; it is not recorded itself, so
  // counting restarts from zero.
  _recent.clear();
  return true;
}

}  // namespace shell::toolkit
