#include "shell/runtime/provides.h"

namespace shell::runtime {

const std::array<std::string_view, 71> STDLIB = {
    // Language support: abstract base classes, exit hooks, record classes,
    // containers, enumerations, functional and iteration tools, operators,
    // copying, typing, introspection, weak references, the number hierarchy,
    // context managers, tracebacks.
    "abc",
    "atexit",
    "dataclasses",
    "collections",
    "collections.abc",
    "enum",
    "functools",
    "itertools",
    "operator",
    "copy",
    "typing",
    "inspect",
    "weakref",
    "numbers",
    "contextlib",
    "traceback",
    // Text and data: strings, wrapping, regular expressions, the Unicode
    // database, HTML escaping, CSV, JSON, base64, packing numbers into bytes,
    // in-memory streams.
    "string",
    "textwrap",
    "re",
    "unicodedata",
    "html",
    "csv",
    "json",
    "base64",
    "struct",
    "io",
    // Numbers and time: math, decimals, statistics, random numbers, secure
    // tokens, bisection, heaps, calendars, dates, times, time zones, locale.
    "math",
    "decimal",
    "statistics",
    "random",
    "secrets",
    "bisect",
    "heapq",
    "calendar",
    "datetime",
    "time",
    "zoneinfo",
    "locale",
    // The operating system: access, the interpreter's state, paths, glob and
    // name matching, file operations, temporary files, gzip and ZIP archives,
    // subprocesses, signals, platform identification, command-line parsing.
    "os",
    "os.path",
    "sys",
    "pathlib",
    "glob",
    "fnmatch",
    "shutil",
    "tempfile",
    "gzip",
    "zipfile",
    "subprocess",
    "signal",
    "platform",
    "argparse",
    // Concurrency: threads, process pools, futures, queues.
    "threading",
    "multiprocessing",
    "concurrent.futures",
    "queue",
    // Networking: sockets, TLS, HTTP client and server, URL parsing and
    // fetching, e-mail date utilities, UUIDs, opening a web browser.
    "socket",
    "ssl",
    "http.client",
    "http.server",
    "urllib.parse",
    "urllib.request",
    "email.utils",
    "uuid",
    "webbrowser",
    // Storage and security: SQLite, hashing, HMAC.
    "sqlite3",
    "hashlib",
    "hmac",
    // Logging with its handlers.
    "logging",
    "logging.handlers",
    // The Windows registry.
    "winreg",
};

const std::array<std::string_view, 1> WINDOWS_ONLY = {"winreg"};

const std::array<std::string_view, 7> COLLECTED = {
    "certifi",                  // CA-certificate bundle
    "urllib3",                  // HTTP connection pools
    "korvalin_toolkit",         // the web-view toolkit
    "requests",                 // high-level HTTP client
    "selenium",                 // browser automation
    "platformdirs",             // per-user application directories
    "undetected_chromedriver",  // browser-driver launcher that hides automation
};

}  // namespace shell::runtime
