"""Shared-library dependencies of ELF files, as the dynamic loader resolves them.

ldd is used rather than reading DT_NEEDED by hand because only the loader
knows the search order (RUNPATH, cache, default folders) that decides which
copy of a library a file actually gets.
"""

import os
import re
import subprocess

import rules

_LDD_LINE = re.compile(r"^\s*(\S+)(?:\s+=>\s+(.*?))?\s+\(0x[0-9a-f]+\)\s*$|^\s*(\S+)\s+=>\s+not found\s*$")


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def elf_files(root):
    """Every regular ELF file below `root`, symbolic links not followed."""
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path) and is_elf(path):
                found.append(path)
    return sorted(found)


def _clean_env():
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    env.pop("LD_PRELOAD", None)
    return env


def dependencies(path):
    """{name: resolved path or None when not found} for everything `path` loads."""
    result = subprocess.run(["ldd", path], capture_output=True, text=True, env=_clean_env())
    deps = {}
    for line in result.stdout.splitlines():
        m = _LDD_LINE.match(line)
        if not m:
            continue
        if m.group(3):
            deps[m.group(3)] = None
            continue
        name, target = m.group(1), m.group(2)
        if target is None:  # the loader itself or the vDSO: "name (0x...)"
            deps[os.path.basename(name)] = name if os.path.isabs(name) else ""
        else:
            deps[name] = target
    if result.returncode != 0 and not deps:
        # "not a dynamic executable": a static file needs nothing.
        return {}
    return deps


def runpath(path):
    """The file's RUNPATH (or RPATH) entries."""
    out = subprocess.run(["patchelf", "--print-rpath", path], capture_output=True, text=True, check=True)
    text = out.stdout.strip()
    return text.split(":") if text else []


def set_runpath(path, entries):
    subprocess.run(["patchelf", "--set-rpath", ":".join(entries), path], check=True)


def system_library(name):
    """Where the loader's cache puts library `name` on this machine, or None."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.strip().split(" => ")
        if len(parts) == 2 and parts[0].split(" ")[0] == name and "x86-64" in parts[0]:
            return parts[1]
    for line in out.splitlines():
        parts = line.strip().split(" => ")
        if len(parts) == 2 and parts[0].split(" ")[0] == name:
            return parts[1]
    return None


def platform_libraries():
    """Names of the libraries the platform provides: the web view with
    everything it loads, and the C library."""
    names = set(rules.GLIBC)
    for root in rules.PLATFORM_ROOTS:
        path = system_library(root)
        if path is None:
            raise SystemExit(f"the platform library {root} is not installed on the build machine")
        names.add(root)
        names.update(dependencies(path))
    return names
