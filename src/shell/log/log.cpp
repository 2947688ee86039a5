#include "shell/log/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "shell/platform/files.h"
#include "shell/platform/platform.h"

namespace shell::log {
namespace {

std::mutex sink_mutex;
std::optional<platform::AppendFile> sink;

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
  }
  return "INFO";
}

// One append per record, so records from different threads never
// interleave inside a line.
void append(const std::string& text) {
  std::lock_guard lock(sink_mutex);
  // A failed write (a full disk) must not stop the application.
  if (sink) sink->append(text);
}

void describe_into(const std::exception& error, std::string& out, int depth) {
  if (depth > 0) out += "\nCaused by: ";
  if (auto* detailed = dynamic_cast<const Detailed*>(&error)) {
    out += detailed->details();
    while (!out.empty() && out.back() == '\n') out.pop_back();
  } else {
    out += platform::type_name(typeid(error));
    out += ": ";
    out += error.what();
  }
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    describe_into(cause, out, depth + 1);
  } catch (...) {
    out += "\nCaused by: unknown error";
  }
}

// Appends the record's body: the head line, then the details block, each
// escaped, the details keeping the breaks between their lines.
void append_record(std::string& line, std::string_view head, std::string_view details) {
  line += escape_controls(head);
  while (!details.empty() && details.back() == '\n') details.remove_suffix(1);
  if (!details.empty()) {
    line += '\n';
    line += escape_controls(details, /*keep_line_breaks=*/true);
  }
  line += '\n';
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_line_breaks) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte < 0x20 || byte == 0x7F) && !(keep_line_breaks && ch == '\n')) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

void attach_file(const std::filesystem::path& file) {
  platform::AppendFile opened(file);
  std::lock_guard lock(sink_mutex);
  sink = std::move(opened);
}

void detach() {
  std::lock_guard lock(sink_mutex);
  sink.reset();
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = platform::local_time(seconds);
  char buffer[48];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buffer + n, sizeof buffer - n, ",%03d", static_cast<int>(millis));
  return buffer;
}

void write(Level level, std::string_view logger, std::string_view message,
           std::string_view details) {
  if (level < Level::INFO) return;
  std::string line = timestamp();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += escape_controls(logger);
  line += ": ";
  append_record(line, message, details);
  append(line);
}

void write_formatted(std::string_view head, std::string_view details) {
  std::string line;
  append_record(line, head, details);
  append(line);
}

std::string describe(const std::exception& error) {
  std::string out;
  describe_into(error, out, 0);
  return out;
}

std::string describe(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace shell::log
