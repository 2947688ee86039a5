// The process-wide log: one sink appending to launcher.log, shared by the
// shell's own records and the bundle's (the runtime forwards Python's root
// logger here, see runtime/python_log.h).
//
// Line format: "YYYY-MM-DD HH:MM:SS,mmm LEVEL name: message" in local time,
// with an optional details block (an error's kind, message and origin) on the
// following lines. A record never carries control characters into the file:
// text from servers and bundles ends up in messages, and an ESC or a stray
// line break there could rewrite what a terminal shows or forge a record.
// C0 characters and DEL are written as \xNN, except the line breaks between
// the lines of a details block. Thread: every function may be called from any
// thread.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::log {

enum class Level { DEBUG, INFO, WARNING, ERROR };

// An error that carries its own details block, for example a Python
// traceback; describe() uses it instead of the error's kind and message.
class Detailed {
 public:
  virtual ~Detailed() = default;
  virtual std::string details() const = 0;
};

// Opens (creating if needed) `file` for appending and makes it the sink.
// Throws std::system_error when it cannot be opened. Until a sink is
// attached, records are dropped.
void attach_file(const std::filesystem::path& file);

// Detaches and closes the sink (tests; the shell keeps it for its lifetime).
void detach();

// Formats and writes one record. Records below INFO are dropped: the root
// threshold of the process is INFO.
void write(Level level, std::string_view logger, std::string_view message,
           std::string_view details = {});

// Writes a record that another logging front end (Python's logging) already
// formatted: `head` is its first line (time stamp, level, name, message),
// `details` its traceback or stack, "" when it has none. Escaped like write().
void write_formatted(std::string_view head, std::string_view details = {});

// `text` with every C0 character and DEL written as \xNN, except '\n' when
// `keep_line_breaks` is set.
std::string escape_controls(std::string_view text, bool keep_line_breaks = false);

// The time stamp in the sink's format for the current local time.
std::string timestamp();

// The details block for an exception: its kind and message, and those of
// every nested cause, one per line.
std::string describe(const std::exception& error);
std::string describe(std::exception_ptr error);

// The shell's own records use the logger name "launcher".
inline void info(std::string_view message) { write(Level::INFO, "launcher", message); }
inline void warning(std::string_view message) { write(Level::WARNING, "launcher", message); }
inline void error(std::string_view message, std::string_view details) {
  write(Level::ERROR, "launcher", message, details);
}

}  // namespace shell::log
