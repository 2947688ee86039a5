// The process-wide log: one sink appending to launcher.log, shared by the
// shell's own records and the bundle's (the runtime forwards Python's root
// logger here, see runtime/python_log.h).
//
// Line format: "YYYY-MM-DD HH:MM:SS,mmm LEVEL name: message" in local time,
// with an optional details block (an error's kind, message and origin) on the
// following lines, each of them indented by two spaces. Text from servers and
// bundles ends up in records, and what a terminal or viewer would act on
// there could rewrite what it shows or forge a record, so escape_controls()
// rewrites it: C0 characters, DEL and bytes that are not well-formed UTF-8
// become \xNN (the byte), C1 controls, bidirectional embeddings, overrides
// and isolates and the line and paragraph separators become \uNNNN (the code
// point, four lowercase hex digits). Other UTF-8, Chinese included, is kept.
// The only raw line breaks in the file end a record or start one of its
// indented details lines, so no line inside a record can start like a
// record. Thread: every function may be called from any thread.
#pragma once

#include <cstdint>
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

// How large the log file may grow before it is rotated.
inline constexpr std::uint64_t MAX_LOG_BYTES = 10 * 1024 * 1024;

// The one previous log file that rotation keeps: `file` with ".1" added
// (launcher.log.1).
std::filesystem::path previous_file(const std::filesystem::path& file);

// Opens (creating if needed) `file` for appending and makes it the sink.
// Throws std::system_error when it cannot be opened. Until a sink is
// attached, records are dropped.
//
// The file stays within `max_bytes`: when a record would take a non-empty
// file past it, the file is renamed to previous_file(file), replacing the
// one there, and a new file takes the record. A record is never split, so a
// file exceeds the bound only by holding a single record larger than it.
// Other processes may append to the same file (a second start that finds
// the shell running, a restarted shell while this one ends): before each
// record the sink checks that `file` still names the file it holds and
// follows the name when another process rotated it, and a rotation renames
// only under an exclusive lock on the open file, after checking the name
// again, so two processes never rotate the same file twice over each other.
// A record another process writes while the file is renamed lands at the end
// of the previous file. A failed rotation (the previous file held open on
// Windows) leaves the file growing and is tried again once it has grown by
// `max_bytes` more.
void attach_file(const std::filesystem::path& file, std::uint64_t max_bytes = MAX_LOG_BYTES);

// Detaches and closes the sink (tests; the shell keeps it for its lifetime).
void detach();

// Formats and writes one record. Records below INFO are dropped: the root
// threshold of the process is INFO.
void write(Level level, std::string_view logger, std::string_view message,
           std::string_view details = {});

// Writes a record that another logging front end (Python's logging) already
// formatted: `head` is its first line (time stamp, level, name, message),
// `details` its traceback or stack, "" when it has none. Escaped and
// indented like write().
void write_formatted(std::string_view head, std::string_view details = {});

// `text` as one line of the log: escaped as described at the top, line
// breaks included. Throws nothing but std::bad_alloc.
std::string escape_controls(std::string_view text);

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
