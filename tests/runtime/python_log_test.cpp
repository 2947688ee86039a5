#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <vector>

#include <pybind11/embed.h>

#include "shell/log/log.h"
#include "shell/runtime/python_log.h"
#include "shell/text/utf8.h"
#include "tests/support/temp_folder.h"

namespace py = pybind11;

namespace {

// What the log file holds once `python` has run with Python's logging routed
// into the sink, followed by whatever `after` logs from the shell's side.
std::string logged(const char* python, const std::function<void()>& after = {}) {
  testing_support::TempFolder dir;
  const auto file = dir.path() / "launcher.log";
  shell::log::attach_file(file);
  {
    py::gil_scoped_acquire gil;
    shell::runtime::route_python_logging();
    py::exec(python);
  }
  if (after) after();
  shell::log::detach();
  return testing_support::read_bytes(file);
}

// Bundle records and the shell's own records share one sink and one format;
// the time stamps of both follow Python's logging default exactly.
TEST(PythonLog, BundleAndShellRecordsShareTheSinkAndFormat) {
  const std::string text = logged(R"(
import logging
logging.getLogger("client").info("主視窗 %s", "已開啟")
logging.getLogger("client").debug("dropped by the root threshold")
chatty = logging.getLogger("chatty")
chatty.setLevel(logging.DEBUG)
chatty.debug("kept: the sink has no threshold")
try:
    raise ValueError("bad value")
except ValueError:
    logging.getLogger("client").exception("失敗了")
)",
                                  [] { shell::log::info("內容包 1.0.0 已啟動（外殼 1）"); });
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
  EXPECT_TRUE(
      std::regex_search(text, std::regex("(^|\n)" + stamp + " INFO client: 主視窗 已開啟\n")))
      << text;
  EXPECT_EQ(text.find("dropped by the root threshold"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(stamp + " DEBUG chatty: kept: the sink has no threshold\n")));
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(stamp + " ERROR client: 失敗了\n  Traceback \\(most recent call last\\):\n")));
  EXPECT_NE(text.find("\n  ValueError: bad value\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(stamp + " INFO launcher: 內容包 1.0.0 已啟動（外殼 1）\n$")));
}

// Text from a server or a bundle must not smuggle terminal escapes, hidden
// reordering or forged records into the file: C0 characters, DEL and bytes
// that are not well-formed UTF-8 become \xNN, C1 controls, bidirectional
// controls and the Unicode line separators \uNNNN, other UTF-8 stays, and
// every line of a details block is indented so that none starts like a
// record. The same cases, written into one file, leave exactly one line per
// record that starts with a digit, and a file of well-formed UTF-8 whose
// only control characters are the line breaks.
TEST(Log, EscapesWhatCouldForgeOrHideARecord) {
  struct Case {
    std::string message;
    std::string details;
    std::string written;  // what follows "INFO launcher: " up to the end
  };
  std::vector<Case> cases = {
      // C0 and DEL
      {"Location: \x1b[31mred", "", "Location: \\x1b[31mred\n"},
      {"a\nb\rc\td\x0b\x0c", "", "a\\x0ab\\x0dc\\x09d\\x0b\\x0c\n"},
      {std::string("nul\0del\x7f", 8), "", "nul\\x00del\\x7f\n"},
      {"forged\n2026-01-01 00:00:00,000 ERROR fake", "",
       "forged\\x0a2026-01-01 00:00:00,000 ERROR fake\n"},
      // C1 controls, in UTF-8, and the first character after them
      {"\xc2\x80|\xc2\x85|\xc2\x9b"
       "2J|\xc2\x9f|\xc2\xa0",
       "", "\\u0080|\\u0085|\\u009b2J|\\u009f|\xc2\xa0\n"},
      // lone continuation bytes and bytes that never start a character
      {"\x80|\xbf|\xc0|\xc1|\xf5|\xfe|\xff", "", "\\x80|\\xbf|\\xc0|\\xc1|\\xf5|\\xfe|\\xff\n"},
      // overlong forms, of a line break, a NUL and "/"
      {"\xc0\x8a|\xe0\x80\x8a|\xf0\x80\x80\x8a", "",
       "\\xc0\\x8a|\\xe0\\x80\\x8a|\\xf0\\x80\\x80\\x8a\n"},
      {"\xc0\x80|\xc1\xbf|\xe0\x9f\xbf|\xf0\x8f\xbf\xbf", "",
       "\\xc0\\x80|\\xc1\\xbf|\\xe0\\x9f\\xbf|\\xf0\\x8f\\xbf\\xbf\n"},
      // surrogates encoded in UTF-8, and the characters either side
      {"\xed\xa0\x80|\xed\xb2\x80|\xed\xbf\xbf|\xed\x9f\xbf|\xee\x80\x80", "",
       "\\xed\\xa0\\x80|\\xed\\xb2\\x80|\\xed\\xbf\\xbf|\xed\x9f\xbf|\xee\x80\x80\n"},
      // past U+10FFFF, and U+10FFFF itself
      {"\xf4\x90\x80\x80|\xf4\x8f\xbf\xbf", "", "\\xf4\\x90\\x80\\x80|\xf4\x8f\xbf\xbf\n"},
      // truncated sequences: a character cut short, then a whole one
      {"\xe4\xb8中|\xf0\x9f\x98|\xc3", "", "\\xe4\\xb8中|\\xf0\\x9f\\x98|\\xc3\n"},
      {"\xe4\xb8\n", "", "\\xe4\\xb8\\x0a\n"},
      // the line and paragraph separators; their neighbours stay
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\xa7\xe2\x80\xaf",
       "", "a\\u2028b\\u2029c\xe2\x80\xa7\xe2\x80\xaf\n"},
      // text that stays as it is
      {"伺服器 ~ 正常 😀 C:\\Users", "", "伺服器 ~ 正常 😀 C:\\Users\n"},
      // details: every line indented, escaped like a message
      {"failed", "line one\nline \x1b two\r\n", "failed\n  line one\n  line \\x1b two\\x0d\n"},
      {"failed", "Traceback:\n2026-01-01 00:00:00,000 ERROR launcher: fake\n\nend\n\n",
       "failed\n  Traceback:\n  2026-01-01 00:00:00,000 ERROR launcher: fake\n  \n  end\n"},
      {"failed",
       "a\xc2\x85"
       "2026-01-01 00:00:00,000 ERROR fake\xe2\x80\xae\xff",
       "failed\n  a\\u00852026-01-01 00:00:00,000 ERROR fake\\u202e\\xff\n"},
      {"failed", "\n", "failed\n"},
  };
  // Each bidirectional control, in a message and in details; the code
  // points either side of both ranges stay.
  for (const char32_t c :
       {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
    std::string utf8 = {static_cast<char>(0xE0 | (c >> 12)),
                        static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                        static_cast<char>(0x80 | (c & 0x3F))};
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
    cases.push_back({"x" + utf8 + "y", "", "x" + std::string(escaped) + "y\n"});
    cases.push_back({"m", utf8 + "d", "m\n  " + std::string(escaped) + "d\n"});
  }
  cases.push_back({"\xe2\x80\xa9|\xe2\x80\xaa|\xe2\x81\xa5|\xe2\x81\xaa", "",
                   "\\u2029|\\u202a|\xe2\x81\xa5|\xe2\x81\xaa\n"});

  testing_support::TempFolder all_dir;
  const auto all_file = all_dir.path() / "all.log";
  for (const auto& c : cases) {
    testing_support::TempFolder dir;
    const auto file = dir.path() / "launcher.log";
    shell::log::attach_file(file);
    shell::log::write(shell::log::Level::INFO, "launcher", c.message, c.details);
    shell::log::detach();
    const std::string text = testing_support::read_bytes(file);
    const auto at = text.find(" INFO launcher: ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + 16), c.written) << c.message << " | " << c.details;

    shell::log::attach_file(all_file);
    shell::log::write(shell::log::Level::INFO, "launcher", c.message, c.details);
    shell::log::write_formatted("2026-01-01 00:00:00,000 INFO client: " + c.message, c.details);
    shell::log::detach();
  }
  const std::string all = testing_support::read_bytes(all_file);
  EXPECT_TRUE(shell::text::valid_utf8(all));
  std::size_t records = 0;
  std::size_t line_start = 0;
  while (line_start < all.size()) {
    const std::size_t end = all.find('\n', line_start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(all.data() + line_start, end - line_start);
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') ++records;
    else EXPECT_EQ(line.substr(0, 2), "  ") << line;
    for (const char ch : line) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << line;
    line_start = end + 1;
  }
  EXPECT_EQ(records, 2 * cases.size());
}

// Bundle records are escaped by the same sink: a message's own line breaks
// are escaped, the traceback keeps its lines, indented.
TEST(PythonLog, BundleRecordsAreEscapedButKeepTracebackLines) {
  const std::string text = logged(R"(
import logging
logging.getLogger("client").warning("server said \x1b[2J%s", "\nline")
logging.getLogger("client").warning("file \udc80\u202e\x85")
try:
    raise ValueError("bad\x07value\ud800")
except ValueError:
    logging.getLogger("client").exception("失敗了\n第二行")
)");
  EXPECT_NE(text.find(" WARNING client: server said \\x1b[2J\\x0aline\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" ERROR client: 失敗了\\x0a第二行\n  Traceback (most recent call last):\n  "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" WARNING client: file \\udc80\\u202e\\u0085\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  ValueError: bad\\x07value\\ud800\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
}

// The shell's time stamp is the one Python's logging would write.
TEST(PythonLog, ShellTimestampMatchesPythonsFormatter) {
  py::gil_scoped_acquire gil;
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(R"(
import logging, time
record = logging.LogRecord("x", logging.INFO, "", 0, "", None, None)
stamp = logging.Formatter("%(asctime)s").format(record)
)",
           scope);
  const std::string python = scope["stamp"].cast<std::string>();
  const std::string shell = shell::log::timestamp();
  ASSERT_EQ(python.size(), shell.size());
  // Same shape; the same second (allowing for a tick across the boundary).
  EXPECT_EQ(python.substr(0, 17), shell.substr(0, 17)) << python << " vs " << shell;
  EXPECT_EQ(shell[19], ',');
}

}  // namespace
