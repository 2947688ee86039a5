#include "shell/log/log.h"

#include <algorithm>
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

// The attached file, under the name it was attached as.
struct Sink {
  std::filesystem::path path;
  platform::AppendFile file;
  std::uint64_t max_bytes;
  // After a failed rotation: the size at which to try again.
  std::uint64_t retry_at = 0;
};

std::mutex sink_mutex;
std::optional<Sink> sink;

// Opens the file the sink's name gives now; keeps the old one when that
// fails, so records still go somewhere.
void reopen(Sink& sink) {
  try {
    sink.file = platform::AppendFile(sink.path);
    sink.retry_at = 0;
  } catch (const std::exception&) {
  }
}

// Renames the file away under the lock that every rotating process takes,
// unless another process did so since this one looked, then follows the
// name to the new file.
void rotate(Sink& sink, std::uint64_t size) {
  if (!sink.file.lock()) {
    sink.retry_at = size + sink.max_bytes;
    return;
  }
  bool renamed = true;
  try {
    if (sink.file.is_named(sink.path)) {
      platform::replace_file(sink.path, previous_file(sink.path));
    }
  } catch (const std::exception&) {
    renamed = false;
  }
  sink.file.unlock();
  if (!renamed) {
    sink.retry_at = size + sink.max_bytes;
    return;
  }
  reopen(sink);
}

// Makes room for a record of `bytes` before it is written. sink_mutex held.
void make_room(Sink& sink, std::size_t bytes) {
  // Another process may have rotated the file: its name leads to the new one.
  if (!sink.file.is_named(sink.path)) reopen(sink);
  const std::optional<std::uint64_t> size = sink.file.size();
  if (!size || *size == 0 || *size + bytes <= sink.max_bytes || *size < sink.retry_at) return;
  rotate(sink, *size);
}

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
  }
  return "INFO";
}

// One append per record, so records from different threads never
// interleave inside a line.
void append(const std::string& text) {
  std::lock_guard lock(sink_mutex);
  if (!sink) return;
  make_room(*sink, text.size());
  // A failed write (a full disk) must not stop the application.
  sink->file.append(text);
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

// What starts every continuation line of a details block. A record starts
// with its time stamp, a digit, so an indented line can never be taken for
// a record of its own, whatever text a server or bundle put in it.
constexpr std::string_view DETAILS_INDENT = "  ";

// Appends the record's body: the head line, then the details block, each
// escaped, the details keeping the breaks between their lines and each of
// their lines indented.
void append_record(std::string& line, std::string_view head, std::string_view details) {
  line += escape_controls(head);
  while (!details.empty() && details.back() == '\n') details.remove_suffix(1);
  while (!details.empty()) {
    const std::size_t end = std::min(details.find('\n'), details.size());
    line += '\n';
    line += DETAILS_INDENT;
    line += escape_controls(details.substr(0, end));
    details.remove_prefix(std::min(end + 1, details.size()));
  }
  line += '\n';
}

constexpr char HEX[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += HEX[byte >> 4];
  out += HEX[byte & 0x0F];
}

void append_code_point_escape(std::string& out, char32_t code_point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(code_point >> shift) & 0x0F];
}

// The length of the well-formed UTF-8 sequence at the start of `text` (no
// overlong form, no surrogate, nothing above U+10FFFF), with its code point
// in `code_point`; 0 when the first byte does not start one.
std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  // The range of the second byte narrows where the lead byte alone would
  // allow an overlong form, a surrogate or a code point past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return length;
}

// Code points that are valid text but change how a viewer shows the
// surrounding line: C1 controls (U+0085 breaks a line in some viewers, CSI
// U+009B starts a terminal sequence), the bidirectional embeddings,
// overrides and isolates that can show a line in another order than it was
// written, and the line and paragraph separators that some viewers break on.
bool is_hidden_control(char32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9F) ||
         (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0x2028 ||
         code_point == 0x2029;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = decode_utf8(text, code_point);
    if (length == 0) {
      // Only the first byte is taken: the bytes after it are looked at
      // again, so a valid character after a truncated one stays as it is.
      append_byte_escape(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (code_point < 0x20 || code_point == 0x7F)
      append_byte_escape(out, static_cast<unsigned char>(code_point));
    else if (is_hidden_control(code_point)) append_code_point_escape(out, code_point);
    else out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::filesystem::path previous_file(const std::filesystem::path& file) {
  std::filesystem::path previous = file;
  previous += ".1";
  return previous;
}

void attach_file(const std::filesystem::path& file, std::uint64_t max_bytes) {
  platform::AppendFile opened(file);
  std::lock_guard lock(sink_mutex);
  sink.emplace(Sink{file, std::move(opened), max_bytes});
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
