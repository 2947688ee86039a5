#include "shell/runtime/python_log.h"

#include <pybind11/embed.h>

#include "shell/log/log.h"

namespace py = pybind11;

// The bridge from Python's logging into the shell's sink.
PYBIND11_EMBEDDED_MODULE(_korvalin_log, m) {
  m.def("write", [](const std::string& head, const std::string& details) {
    shell::log::write_formatted(head, details);
  });
}

namespace shell::runtime {

void route_python_logging() {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  // Python's own Formatter produces the time stamp and the traceback lines,
  // so bundle records look exactly like the shell's. The head line and the
  // traceback travel apart: the sink escapes line breaks inside a message
  // but keeps those between the traceback's lines.
  py::exec(R"(
import logging as _logging
import _korvalin_log

class _ShellFormatter(_logging.Formatter):
    def head(self, record):
        record.message = record.getMessage()
        record.asctime = self.formatTime(record, self.datefmt)
        return self.formatMessage(record)

    def details(self, record):
        parts = []
        if record.exc_info and not record.exc_text:
            record.exc_text = self.formatException(record.exc_info)
        if record.exc_text:
            parts.append(record.exc_text)
        if record.stack_info:
            parts.append(self.formatStack(record.stack_info))
        return "\n".join(parts)

class _ShellSink(_logging.Handler):
    def emit(self, record):
        try:
            formatter = self.formatter
            # A lone surrogate (a file name decoded with surrogateescape)
            # has no UTF-8 form; written as \\udc80 it stays in the record
            # instead of failing it.
            _korvalin_log.write(formatter.head(record).encode("utf-8", "backslashreplace"),
                                formatter.details(record).encode("utf-8", "backslashreplace"))
        except Exception:
            self.handleError(record)

_handler = _ShellSink()
_handler.setFormatter(_ShellFormatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
_root = _logging.getLogger()
_root.addHandler(_handler)
_root.setLevel(_logging.INFO)
del _handler, _root, _ShellSink, _ShellFormatter, _logging
)",
           scope);
}

}  // namespace shell::runtime
