#include "shell/runtime/python_log.h"

#include <pybind11/embed.h>

#include "shell/log/log.h"

namespace py = pybind11;

// The bridge from Python's logging into the shell's sink.
PYBIND11_EMBEDDED_MODULE(_korvalin_log, m) {
  m.def("write", [](const std::string& text) { shell::log::write_formatted(text); });
}

namespace runtime {

void route_python_logging() {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  // Python's own Formatter produces the time stamp and the traceback lines,
  // so bundle records look exactly like the shell's.
  py::exec(R"(
import logging as _logging
import _korvalin_log

class _ShellSink(_logging.Handler):
    def emit(self, record):
        try:
            _korvalin_log.write(self.format(record))
        except Exception:
            self.handleError(record)

_handler = _ShellSink()
_handler.setFormatter(_logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
_root = _logging.getLogger()
_root.addHandler(_handler)
_root.setLevel(_logging.INFO)
del _handler, _root, _ShellSink, _logging
)",
           scope);
}

}  // namespace runtime
