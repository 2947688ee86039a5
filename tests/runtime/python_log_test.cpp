#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include <pybind11/embed.h>

#include "shell/log/log.h"
#include "shell/runtime/python_log.h"
#include "tests/support/temp_folder.h"

namespace py = pybind11;

namespace {

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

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
  return read_all(file);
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
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + stamp + " INFO client: 主視窗 已開啟\n"))) << text;
  EXPECT_EQ(text.find("dropped by the root threshold"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(stamp + " DEBUG chatty: kept: the sink has no threshold\n")));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(stamp + " ERROR client: 失敗了\nTraceback \\(most recent call last\\):\n")));
  EXPECT_NE(text.find("ValueError: bad value\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(stamp + " INFO launcher: 內容包 1.0.0 已啟動（外殼 1）\n$")));
}

// Text from a server or a bundle must not smuggle terminal escapes or forged
// records into the file: every C0 character and DEL inside a message becomes
// \xNN, while a details block keeps the breaks between its lines.
TEST(Log, WritesControlCharactersAsHexEscapes) {
  struct Case {
    std::string message;
    std::string details;
    std::string written;  // what follows "INFO launcher: " up to the end
  };
  const Case cases[] = {
      {"Location: \x1b[31mred", "", "Location: \\x1b[31mred\n"},
      {"a\nb\rc\td", "", "a\\x0ab\\x0dc\\x09d\n"},
      {std::string("nul\0del\x7f", 8), "", "nul\\x00del\\x7f\n"},
      {"伺服器 ~ 正常", "", "伺服器 ~ 正常\n"},
      {"forged\n2026-01-01 00:00:00,000 INFO launcher: x", "",
       "forged\\x0a2026-01-01 00:00:00,000 INFO launcher: x\n"},
      {"failed", "line one\nline \x1b two\r\n", "failed\nline one\nline \\x1b two\\x0d\n"},
  };
  for (const auto& c : cases) {
    testing_support::TempFolder dir;
    const auto file = dir.path() / "launcher.log";
    shell::log::attach_file(file);
    shell::log::write(shell::log::Level::INFO, "launcher", c.message, c.details);
    shell::log::detach();
    const std::string text = read_all(file);
    const auto at = text.find(" INFO launcher: ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + 16), c.written) << c.message;
  }
}

// Bundle records are escaped by the same sink: a message's own line breaks
// are escaped, the traceback keeps its lines.
TEST(PythonLog, BundleRecordsAreEscapedButKeepTracebackLines) {
  const std::string text = logged(R"(
import logging
logging.getLogger("client").warning("server said \x1b[2J%s", "\nline")
try:
    raise ValueError("bad\x07value")
except ValueError:
    logging.getLogger("client").exception("失敗了\n第二行")
)");
  EXPECT_NE(text.find(" WARNING client: server said \\x1b[2J\\x0aline\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR client: 失敗了\\x0a第二行\nTraceback (most recent call last):\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ValueError: bad\\x07value\n"), std::string::npos) << text;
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
)", scope);
  const std::string python = scope["stamp"].cast<std::string>();
  const std::string shell = shell::log::timestamp();
  ASSERT_EQ(python.size(), shell.size());
  // Same shape; the same second (allowing for a tick across the boundary).
  EXPECT_EQ(python.substr(0, 17), shell.substr(0, 17)) << python << " vs " << shell;
  EXPECT_EQ(shell[19], ',');
}

}  // namespace
