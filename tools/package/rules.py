"""What the relocatable package carries and what it leaves out.

Shared by assemble.py (which lays the package out) and check.py (which
verifies it), so that both work from one set of rules.
"""

import fnmatch
import json
import os
import re

PYTHON_VERSION = "3.11"

# Folder layout inside the package, from the table the shell's build reads
# too (layout.json beside this file): the shell looks for its files where
# these name them. The runtime recognises a packaged shell by the client
# package in BUNDLE beside the executable and uses PYTHON_HOME as the
# interpreter's home: the standard library lives in <home>/lib/python3.11 and
# extension modules in its lib-dynload. The interpreter's site module puts
# <home>/lib/python3/dist-packages on the path, which is where the add-on
# packages go. http_get and certifi read the CA bundle, when there is one.
LAYOUT_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout.json")
_INSIDE_RESOURCES = ("bundle", "python_home", "icons", "desktop", "licenses")


def load_layout(path):
    """{key: path relative to the package folder} from the layout table at
    `path`. Each path is plain names joined by "/" (no "." or ".." parts), and
    every place but the CA bundle lies inside the resources folder, which is
    compiled and checked as a whole. Exits with the reason otherwise."""
    with open(path, encoding="utf-8") as f:
        table = {key: value for key, value in json.load(f).items() if not key.startswith("_")}
    paths = {}
    for key, value in table.items():
        if not isinstance(value, str) or not re.fullmatch(
                r"[A-Za-z0-9_][A-Za-z0-9._-]*(/[A-Za-z0-9_][A-Za-z0-9._-]*)*", value):
            raise SystemExit(f"{path}: \"{key}\" must be a relative path of plain names joined by '/'")
        paths[key] = os.path.join(*value.split("/"))
    missing = {"resources", "ca_bundle", *_INSIDE_RESOURCES} - set(paths)
    if missing:
        raise SystemExit(f"{path}: no " + ", ".join(sorted(missing)))
    for key in _INSIDE_RESOURCES:
        if not paths[key].startswith(paths["resources"] + os.sep):
            raise SystemExit(f"{path}: \"{key}\" must lie inside \"resources\"")
    return paths


_LAYOUT = load_layout(LAYOUT_FILE)
EXECUTABLE = "korvalin"
LIB = "lib"
RESOURCES = _LAYOUT["resources"]
BUNDLE = _LAYOUT["bundle"]
PYTHON_HOME = _LAYOUT["python_home"]
STDLIB = os.path.join(PYTHON_HOME, "lib", "python" + PYTHON_VERSION)
DYNLOAD = os.path.join(STDLIB, "lib-dynload")
SITE = os.path.join(PYTHON_HOME, "lib", "python3", "dist-packages")
CA_BUNDLE = _LAYOUT["ca_bundle"]
LICENSES = _LAYOUT["licenses"]

# The Debian package installs the same folder, less what Debian keeps up to
# date itself: every shared library comes from the packages it depends on,
# and the CA certificates from ca-certificates. A security update or a CA
# distrust then reaches an installed shell with the system's own updates,
# not only with the next package. Without cacert.pem beside it the shell
# trusts OpenSSL's default store, which on Debian is SYSTEM_CA_FILE; the
# carried certifi answers the same file. The interpreter's standard library
# stays in the folder (see docs/packaging.md for why).
CERTIFI_CA_BUNDLE = os.path.join(SITE, "certifi", "cacert.pem")
SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt"
FROM_THE_SYSTEM = [LIB, CA_BUNDLE, CERTIFI_CA_BUNDLE]
# Debian packages the Debian package needs beyond what dpkg-shlibdeps finds
# from its ELF files.
SYSTEM_DEPENDS = ["ca-certificates"]

# The application the package is for, from the same file the shell's build
# read (package.sh passes it in KORVALIN_APPLICATION; by default the source
# tree's application.json). Paths in it are relative to its own folder.
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APPLICATION_FILE = os.path.abspath(os.environ.get("KORVALIN_APPLICATION")
                                   or os.path.join(SOURCE_ROOT, "application.json"))
with open(APPLICATION_FILE, encoding="utf-8") as _f:
    _APPLICATION = json.load(_f)
_BASE = os.path.dirname(APPLICATION_FILE)

# What a desktop needs to show the application in its menu. The id is the
# desktop entry's file name (without ".desktop"), the icon's name in the icon
# theme and the class of the shell's windows, so that a desktop groups the
# running windows under the entry. The folder carries the entry, the
# AppStream description and the icon in the hicolor theme's layout, rendered
# from the application's one drawing; the windows fall back to these icons
# when no theme has one, and the menu script adds them to a user's menu.
APPLICATION_ID = _APPLICATION["id"]
APPLICATION_NAME = _APPLICATION["name"]
APPLICATION_SUMMARY = _APPLICATION["summary"]
APPLICATION_DESCRIPTION = _APPLICATION["description"]
APPLICATION_DEVELOPER = _APPLICATION["developer"]
DATA_FOLDER = _APPLICATION["data_folder"]
ICON_SVG = os.path.join(_BASE, _APPLICATION["icon"])
ICONS = _LAYOUT["icons"]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
DESKTOP = _LAYOUT["desktop"]
DESKTOP_ENTRY = os.path.join(DESKTOP, APPLICATION_ID + ".desktop")
METAINFO = os.path.join(DESKTOP, APPLICATION_ID + ".metainfo.xml")
MENU_SCRIPT = "install-menu-entry.sh"

# The built-in bundle: these top-level packages of the application's bundle
# folder. Each is one plain folder name, since it is joined to paths.
BUNDLE_SOURCE = os.path.join(_BASE, _APPLICATION["bundle"]["folder"])
BUNDLE_PACKAGES = _APPLICATION["bundle"]["packages"]
if "client" not in BUNDLE_PACKAGES or not all(
        re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) for name in BUNDLE_PACKAGES):
    raise SystemExit(f"{APPLICATION_FILE}: bundle.packages must be plain package names, "
                     "\"client\" among them")


def icon_files():
    """The icon's files inside the folder, every size and the drawing."""
    hicolor = os.path.join(ICONS, "hicolor")
    files = [os.path.join(hicolor, f"{n}x{n}", "apps", APPLICATION_ID + ".png") for n in ICON_SIZES]
    return files + [os.path.join(hicolor, "scalable", "apps", APPLICATION_ID + ".svg")]

# Top-level entries of the standard library that no guaranteed facility needs
# and that bundle code has no use for inside a GUI application, with why.
STDLIB_LEFT_OUT = {
    "test": "the interpreter's own test suite",
    "idlelib": "the IDLE editor",
    "tkinter": "the Tk GUI toolkit (the shell has its own)",
    "turtle.py": "turtle graphics, which needs Tk",
    "turtledemo": "turtle graphics demos",
    "ensurepip": "installs pip into an environment",
    "venv": "creates virtual environments, meaningless for a frozen application",
    "lib2to3": "the Python 2 converter",
    "distutils": "building extension modules (deprecated)",
    "_distutils_system_mod.py": "the build system's distutils defaults",
    "pydoc_data": "the texts of the interactive help()",
    "curses": "terminal user interfaces",
    "config-*": "the static library and Makefile for building against the interpreter",
    "sitecustomize.py": "the build machine's crash-reporter hook",
    "EXTERNALLY-MANAGED": "pip's marker for the build system's interpreter",
    "__phello__": "frozen-module test data",
    "__hello__.py": "frozen-module test data",
}

# Extension modules left out, by file-name pattern, with why.
DYNLOAD_LEFT_OUT = {
    "_test*": "test helpers of the interpreter's test suite",
    "_ctypes_test*": "test helper of the interpreter's test suite",
    "_xxtestfuzz*": "test helper of the interpreter's test suite",
    "_xxsubinterpreters*": "experimental, used only by the test suite",
    "xxlimited*": "example extension modules",
    "readline*": "line editing for interactive terminals",
    "_curses*": "terminal user interfaces",
    "ossaudiodev*": "the obsolete OSS sound interface",
    "nis*": "the obsolete NIS directory service",
}

# Folders inside add-on packages that hold their own test suites.
PACKAGE_TESTS = {"tests", "test"}

# The add-on packages the shell carries, by import name, each with the modules
# whose import loads everything of it that bundles can reach. Some packages
# import parts of themselves, and their dependencies, only when first used:
# those parts are named here so that their dependencies come along.
COLLECTED_IMPORTS = {
    "certifi": ["certifi"],
    "urllib3": ["urllib3"],
    "requests": ["requests"],
    "selenium": ["selenium", "selenium.webdriver", "selenium.webdriver.common.bidi.cdp"],
    "platformdirs": ["platformdirs"],
}

# Guaranteed add-on packages that are part of the executable itself.
BUILT_IN = {"korvalin_toolkit": "the shell's own web-view toolkit, built into the executable"}

# Guaranteed add-on packages that this build does not carry, with why.
NOT_INCLUDED = {
    "undetected_chromedriver": "no Debian package exists for it, and the build uses Debian's packages only",
}

# The platform's web view. GTK 3 and WebKitGTK 4.1 are to a Linux desktop what
# WebView2 is to Windows and WKWebView to macOS: the package uses the
# system's copy and everything these libraries need, and carries every other
# library itself.
PLATFORM_ROOTS = [
    "libgtk-3.so.0",
    "libgdk-3.so.0",
    "libwebkit2gtk-4.1.so.0",
    "libjavascriptcoregtk-4.1.so.0",
]

# The C library: always the system's, never carried (it must match the
# dynamic loader of the machine).
GLIBC = {
    "linux-vdso.so.1",
    "ld-linux-x86-64.so.2",
    "ld-linux-aarch64.so.1",
    "libc.so.6",
    "libm.so.6",
    "libpthread.so.0",
    "libdl.so.2",
    "librt.so.1",
    "libutil.so.1",
    "libresolv.so.2",
    "libanl.so.1",
    "libmvec.so.1",
}


def left_out(name, patterns):
    """The reason `name` is left out under `patterns`, or None when it is kept."""
    for pattern, why in patterns.items():
        if fnmatch.fnmatch(name, pattern):
            return why
    return None
