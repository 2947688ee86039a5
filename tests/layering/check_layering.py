#!/usr/bin/env python3
"""Checks that the shell's subsystem folders include each other only downwards.

The folders under src/shell form layers, lowest first. A file may include
headers of its own folder and of lower folders, never of a higher one; the
top-level shell/shell.h (the shell's version) is below everything. Because
the order is a line, the include graph between folders has no cycle.

The transfer library's headers (libcurl) belong to the network layer's
backend files alone (net/*_curl.cpp and the header they share): the rest of
net and every layer above speak to the network only through shell/net, so a
port swaps those files and nothing else.

Inside the toolkit, the web engine's headers (GTK, WebKit, GLib, libsoup)
belong to its adapter files alone: the core and the neutral helpers never see
the engine. The product includes nothing of the tests, and a test library
given after the tree (the toolkit's fake adapter) sits at the toolkit's level:
it includes the toolkit and what lies below, never the engine.

The test tree mirrors the product: each folder under tests/ is named for the
subsystem of src/shell it tests, or is one of the few folders that test no
single subsystem (TEST_ONLY), so a subsystem's tests are found by its name.

    check_layering.py SRC_SHELL [TEST_LIBRARY_FILE...]
                                      check the tree, print the folder graph
    check_layering.py --tests TESTS   check that the test folders mirror the layers
    check_layering.py --self-test     show that a wrong include is caught
"""
import pathlib
import re
import sys
import tempfile

LAYERS = [
    "text",       # checks of text from outside, needing nothing
    "platform",   # the operating system
    "log",        # the process-wide log
    "versions",   # version texts and their order
    "signing",    # digests and signatures
    "bundles",    # the bundle store
    "net",        # the bounded HTTPS fetch, byte ranges, proxies, trust store
    "update",     # the update check
    "sequence",   # the launch sequence and what a launch hands the bundle
    "toolkit",    # the web-view window toolkit
    "runtime",    # the embedded interpreter and bundle loading
    "launcher",   # start-up and the shell's own windows
]
# Test folders that belong to no single subsystem.
TEST_ONLY = {
    "core",       # the core's tests again, built for Windows
    "e2e",        # the real binary end to end
    "layering",   # this check
    "package",    # the relocatable and Debian packages
    "release",    # the release tool (tools/release)
    "support",    # what the tests share
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"shell/([^"/]+)/[^"]*"', re.MULTILINE)
ENGINE_INCLUDE = re.compile(
    r'^\s*#\s*include\s+<(gtk|gdk|gdk-pixbuf|webkit2|jsc|libsoup|glib|gio)/', re.MULTILINE)
# The toolkit's files that may talk to the engine: its adapter folder,
# toolkit/gtk/ (paths below SRC_SHELL).
ENGINE_ADAPTER = re.compile(r"toolkit/gtk/")
TRANSFER_INCLUDE = re.compile(r'^\s*#\s*include\s+<curl/', re.MULTILINE)
# The network layer's backend files (paths below SRC_SHELL), one set per
# transfer library.
TRANSFER_BACKEND = re.compile(r"net/(\w+_curl\.cpp|curl_options\.h)")
TEST_INCLUDE = re.compile(r'^\s*#\s*include\s+"tests/', re.MULTILINE)
SOURCES = {".h", ".hpp", ".cpp", ".in"}


def check(root: pathlib.Path) -> tuple[list[str], dict[str, set[str]]]:
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems, graph = [], {}
    for folder in sorted(p for p in root.iterdir() if p.is_dir()):
        if folder.name not in rank:
            problems.append(f"{folder.name}/: a folder with no place in the layer order "
                            f"(add it to LAYERS in {pathlib.Path(__file__).name})")
            continue
        for file in sorted(folder.rglob("*")):
            if file.suffix not in SOURCES and not file.name.endswith(".cpp.in"):
                continue
            text = file.read_text(encoding="utf-8", errors="replace")
            name = file.relative_to(root).as_posix()
            if ENGINE_INCLUDE.search(text) and not ENGINE_ADAPTER.match(name):
                problems.append(f"{name}: includes the web engine outside its adapter")
            if TRANSFER_INCLUDE.search(text) and not TRANSFER_BACKEND.fullmatch(name):
                problems.append(f"{name}: includes libcurl outside the network layer's backend")
            if TEST_INCLUDE.search(text):
                problems.append(f"{name}: the product includes a test file")
            for target in INCLUDE.findall(text):
                if target == folder.name:
                    continue
                graph.setdefault(folder.name, set()).add(target)
                if target not in rank:
                    problems.append(f"{file.relative_to(root)}: includes shell/{target}/, "
                                    "which is no subsystem folder")
                elif rank[target] > rank[folder.name]:
                    problems.append(f"{file.relative_to(root)}: {folder.name} includes "
                                    f"shell/{target}/, a higher layer")
    return problems, graph


def check_test_library(files: list[pathlib.Path]) -> list[str]:
    """A test library stands at the toolkit's level, beside the product."""
    problems = []
    top = LAYERS.index("toolkit")
    for file in files:
        text = file.read_text(encoding="utf-8", errors="replace")
        if ENGINE_INCLUDE.search(text):
            problems.append(f"{file.name}: a test library includes the web engine")
        for target in INCLUDE.findall(text):
            if target not in LAYERS or LAYERS.index(target) > top:
                problems.append(f"{file.name}: a test library includes shell/{target}/, "
                                "above the toolkit")
    return problems


def check_tests(tests: pathlib.Path) -> list[str]:
    """Every test folder is named for a subsystem or is one of TEST_ONLY."""
    return [f"tests/{folder.name}/: named for no subsystem of src/shell (nor in TEST_ONLY)"
            for folder in sorted(p for p in tests.iterdir() if p.is_dir())
            if folder.name not in LAYERS and folder.name not in TEST_ONLY
            and not folder.name.startswith((".", "__"))]


def self_test() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "log").mkdir()
        (root / "runtime").mkdir()
        (root / "log" / "log.cpp").write_text('#include "shell/platform/platform.h"\n')
        (root / "runtime" / "loader.h").write_text('#include "shell/log/log.h"\n')
        ok, _ = check(root)
        (root / "runtime" / "loader.h").write_text('#include "shell/launcher/startup.h"\n')
        (root / "odd").mkdir()
        wrong, _ = check(root)
        (root / "toolkit" / "gtk").mkdir(parents=True)
        (root / "toolkit" / "gtk" / "gtk_webkit.cpp").write_text("#include <webkit2/webkit2.h>\n")
        adapter, _ = check(root)
        (root / "toolkit" / "window_host.cpp").write_text(
            '#include <gtk/gtk.h>\n#include "tests/toolkit/fake_toolkit.h"\n')
        engine, _ = check(root)
        (root / "net").mkdir()
        (root / "net" / "transfer_curl.cpp").write_text("#include <curl/curl.h>\n")
        backend, _ = check(root)
        (root / "net" / "http_get.cpp").write_text("#include <curl/curl.h>\n")
        (root / "runtime" / "fetch.cpp").write_text("#include <curl/curl.h>\n")
        transfer, _ = check(root)
        for name in ("net/http_get.cpp", "runtime/fetch.cpp"):
            (root / name).unlink()
        fake = root / "fake_toolkit.cpp"
        fake.write_text('#include "shell/toolkit/window_host.h"\n')
        fake_ok = check_test_library([fake])
        fake.write_text('#include "shell/runtime/loader.h"\n#include <gtk/gtk.h>\n')
        fake_wrong = check_test_library([fake])
        tests = root / "tests"
        for name in ("bundles", "launcher", "e2e", "support"):
            (tests / name).mkdir(parents=True)
        tests_ok = check_tests(tests)
        (tests / "store").mkdir()
        tests_wrong = check_tests(tests)
    if (ok or len(wrong) != 2 or adapter != wrong or len(engine) != 4 or backend != engine
            or len(transfer) != 6 or fake_ok
            or len(fake_wrong) != 2 or tests_ok or len(tests_wrong) != 1):
        print("self-test failed:", ok, wrong, adapter, engine, backend, transfer, fake_ok, fake_wrong, tests_ok,
              tests_wrong)
        return 1
    print("self-test passed")
    return 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) == 3 and sys.argv[1] == "--tests":
        problems = check_tests(pathlib.Path(sys.argv[2]))
        for problem in problems:
            print("error:", problem)
        return 1 if problems else 0
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    problems, graph = check(pathlib.Path(sys.argv[1]))
    problems += check_test_library([pathlib.Path(f) for f in sys.argv[2:]])
    for name in reversed(LAYERS):
        print(f"{name:9} -> {', '.join(sorted(graph.get(name, ()), key=LAYERS.index)) or '-'}"
              if all(t in LAYERS for t in graph.get(name, ())) else name)
    for problem in problems:
        print("error:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
