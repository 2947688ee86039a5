"""Lays out the relocatable package around an installed shell executable.

    assemble.py TREE [--source SRC] --provides PROVIDES_JSON

TREE already holds the executable (cmake --install). This adds, from the
build machine's Debian packages and the source tree, in the places that
layout.json names (rules.py's names in brackets):
  the built-in bundle [BUNDLE]: the packages the application file names, from
      its bundle folder (or SRC)
  the interpreter's standard library and the add-on packages [PYTHON_HOME]
  the CA bundle that http_get and certifi use [CA_BUNDLE]
  every shared library the shell needs that the platform lacks [LIB]
  the copyright files of everything taken from Debian [LICENSES]
Run it with the interpreter the shell is linked against: its standard library
is the one copied.
"""

import argparse
import compileall
import glob
import json
import os
import py_compile
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf  # noqa: E402
import rules  # noqa: E402

MOZILLA_CAS = "/usr/share/ca-certificates/mozilla"


def fail(message):
    raise SystemExit("package: " + message)


def ignore_caches(_folder, names):
    return [n for n in names if n == "__pycache__" or n.endswith((".pyc", ".pyo"))]


def copy_bundle(tree, source):
    target = os.path.join(tree, rules.BUNDLE)
    for name in rules.BUNDLE_PACKAGES:
        shutil.copytree(os.path.join(source, name), os.path.join(target, name), ignore=ignore_caches)
    return [os.path.join(source, name) for name in rules.BUNDLE_PACKAGES]


def copy_stdlib(tree):
    """The standard library without what no bundle needs; returns the source files used."""
    import _ssl  # an extension module: its folder is lib-dynload

    stdlib = os.path.dirname(os.__file__)
    dynload = os.path.dirname(_ssl.__file__)
    target = os.path.join(tree, rules.STDLIB)
    os.makedirs(target)
    used = []
    for name in sorted(os.listdir(stdlib)):
        path = os.path.join(stdlib, name)
        if path == dynload or rules.left_out(name, rules.STDLIB_LEFT_OUT):
            continue
        if os.path.isdir(path):
            shutil.copytree(path, os.path.join(target, name), ignore=ignore_caches)
        else:
            shutil.copy2(path, os.path.join(target, name))
        used.append(path)

    target = os.path.join(tree, rules.DYNLOAD)
    os.makedirs(target)
    for name in sorted(os.listdir(dynload)):
        if rules.left_out(name, rules.DYNLOAD_LEFT_OUT):
            continue
        shutil.copy2(os.path.join(dynload, name), os.path.join(target, name))
        used.append(os.path.join(dynload, name))
    return used


# Started without the site module, whose .pth files would import things of
# the build machine's own; the site folders are put on the path by hand.
PROBE = r"""
import importlib, importlib.metadata, json, os, site, sys
sys.path += [p for p in site.getsitepackages() if os.path.isdir(p)]
before = set(sys.modules)
for name in json.loads(sys.argv[1]):
    importlib.import_module(name)
files = {}
for name, module in list(sys.modules.items()):
    if name not in before and getattr(module, "__file__", None):
        files[name] = module.__file__
print(json.dumps({"files": files, "dists": importlib.metadata.packages_distributions()}))
"""


def collected_sources():
    """{top-level name: source path} of the add-on packages and everything they
    load, found by importing them with the build machine's interpreter."""
    imports = [m for mods in rules.COLLECTED_IMPORTS.values() for m in mods]
    out = subprocess.run([sys.executable, "-I", "-S", "-c", PROBE, json.dumps(imports)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        fail("the add-on packages do not import on the build machine:\n" + out.stderr)
    probe = json.loads(out.stdout)
    stdlib = os.path.dirname(os.__file__) + os.sep
    tops = {}
    for name, path in probe["files"].items():
        top = name.split(".")[0]
        if path.startswith(stdlib):
            continue
        if "." not in name:
            # A package's folder, or a single-file module.
            tops[top] = os.path.dirname(path) if os.path.basename(path).startswith("__init__.") else path
    missing = set(rules.COLLECTED_IMPORTS) - set(tops)
    if missing:
        fail("add-on packages not found: " + ", ".join(sorted(missing)))
    return tops, probe["dists"]


def ignore_package_tests(_folder, names):
    return ignore_caches(_folder, names) + [n for n in names if n in rules.PACKAGE_TESTS]


def copy_collected(tree):
    tops, dists = collected_sources()
    target = os.path.join(tree, rules.SITE)
    os.makedirs(target)
    used = []
    for top, path in sorted(tops.items()):
        if os.path.isdir(path):
            shutil.copytree(path, os.path.join(target, top), ignore=ignore_package_tests)
        else:
            shutil.copy2(path, os.path.join(target, os.path.basename(path)))
        used.append(path)
        # Their metadata, so that importlib.metadata finds them as installed.
        for dist in dists.get(top, []):
            site = os.path.dirname(path)
            for meta in glob.glob(os.path.join(site, f"{dist.replace('-', '_')}-*.*-info")) + \
                    glob.glob(os.path.join(site, f"{dist}-*.*-info")):
                dest = os.path.join(target, os.path.basename(meta))
                if os.path.exists(dest):
                    continue
                if os.path.isdir(meta):
                    shutil.copytree(meta, dest, ignore=ignore_caches)
                else:
                    shutil.copy2(meta, dest)
    print("package: add-on packages: " + ", ".join(sorted(tops)))
    return used


# Debian's certifi answers the system's CA file, which a machine without
# ca-certificates lacks; in the package it answers the bundle it carries.
CERTIFI_CORE = '''"""
certifi.py
~~~~~~~~~~

The CA bundle carried by the packaged Korvalin shell: cacert.pem in this package.
"""

import os


def where() -> str:
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "cacert.pem")


def contents() -> str:
    with open(where(), "r", encoding="ascii") as data:
        return data.read()
'''


def write_ca_bundle(tree):
    """The Mozilla CA set exactly as the ca-certificates package ships it. The
    build machine's merged /etc/ssl/certs file is not used: it also holds
    whatever certificates the machine's administrator added locally."""
    import ssl

    files = sorted(glob.glob(os.path.join(MOZILLA_CAS, "*.crt")))
    if not files:
        fail(f"no CA certificates in {MOZILLA_CAS} (package ca-certificates)")
    pem = b""
    for path in files:
        with open(path, "rb") as f:
            pem += f.read().rstrip(b"\n") + b"\n"
    targets = [os.path.join(tree, rules.CA_BUNDLE), os.path.join(tree, rules.CERTIFI_CA_BUNDLE)]
    for target in targets:
        with open(target, "wb") as f:
            f.write(pem)
    context = ssl.create_default_context(cafile=targets[0])
    if context.cert_store_stats()["x509_ca"] != len(files):
        fail("the CA bundle does not load completely")
    core = os.path.join(tree, rules.SITE, "certifi", "core.py")
    with open(core, "w", encoding="utf-8") as f:
        f.write(CERTIFI_CORE)
    return files[:1]


def copy_libraries(tree, platform):
    """Copies every library that an ELF file of the package loads and the
    platform does not provide into lib/, and points the files that need them
    there by a run path relative to themselves."""
    lib = os.path.join(tree, rules.LIB)
    os.makedirs(lib, exist_ok=True)
    wanted = {}
    users = {}
    for path in elf.elf_files(tree):
        for name, resolved in elf.dependencies(path).items():
            if name in platform:
                continue
            if resolved is None:
                fail(f"{os.path.relpath(path, tree)} needs {name}, which is not installed")
            wanted[name] = resolved
            users.setdefault(path, set()).add(name)
    for name, resolved in sorted(wanted.items()):
        target = os.path.join(lib, name)
        shutil.copyfile(resolved, target)
        os.chmod(target, 0o755)
        elf.set_runpath(target, ["$ORIGIN"])
    for path in users:
        if os.path.dirname(path) == lib:
            continue
        if path == os.path.join(tree, rules.EXECUTABLE):
            if elf.runpath(path) != ["$ORIGIN/" + rules.LIB]:
                fail("the executable's run path is not $ORIGIN/lib (configure with -DKORVALIN_PACKAGE=ON)")
            continue
        elf.set_runpath(path, ["$ORIGIN/" + os.path.relpath(lib, os.path.dirname(path))])
    print(f"package: {len(wanted)} libraries carried: " + " ".join(sorted(wanted)))
    return sorted(set(wanted.values()))


def compile_python(tree):
    """Compiles every module once, here: the installed package may be
    read-only, and without compiled files each start would compile all it
    imports again. The files are checked by hash of nothing (unchecked), so
    copying the folder, which changes time stamps, does not make them stale."""
    ok = compileall.compile_dir(
        os.path.join(tree, rules.RESOURCES), quiet=1, stripdir=tree, workers=0,
        invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    if not ok:
        fail("some modules do not compile")


def owners(paths):
    """The Debian packages that installed `paths`."""
    candidates = []
    for path in paths:
        real = os.path.realpath(path)
        candidates += [path, real]
        for a, b in (("/lib/", "/usr/lib/"), ("/usr/lib/", "/lib/")):
            if real.startswith(a):
                candidates.append(b + real[len(a):])
    out = subprocess.run(["dpkg-query", "-S", *candidates], capture_output=True, text=True)
    found = set()
    for line in out.stdout.splitlines():
        if ": " in line:
            for package in line.split(": ", 1)[0].split(", "):
                found.add(package.split(":")[0])
    return found


def write_licenses(tree, sources):
    target = os.path.join(tree, rules.LICENSES)
    os.makedirs(target, exist_ok=True)
    representative = []
    for path in sources:
        if os.path.isdir(path):
            for folder, _, files in os.walk(path):
                py = [f for f in files if not f.endswith(".pyc")]
                if py:
                    representative.append(os.path.join(folder, py[0]))
                    break
        else:
            representative.append(path)
    for package in sorted(owners(representative)):
        copyright_file = f"/usr/share/doc/{package}/copyright"
        if os.path.exists(copyright_file):
            shutil.copyfile(copyright_file, os.path.join(target, package + ".txt"))


def check_facilities(provides_json):
    """Every guaranteed add-on package must be carried, built in or known to
    be missing: a new entry in the shell's list must not slip through."""
    with open(provides_json, encoding="utf-8") as f:
        provides = json.load(f)
    known = set(rules.COLLECTED_IMPORTS) | set(rules.BUILT_IN) | set(rules.NOT_INCLUDED)
    unknown = set(provides["collected"]) - known
    if unknown:
        fail("the packaging does not know how to carry: " + ", ".join(sorted(unknown)))
    for name, why in sorted(rules.NOT_INCLUDED.items()):
        print(f"package: {name}: not included in this build ({why})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tree")
    parser.add_argument("--source", default=rules.BUNDLE_SOURCE,
                        help="the folder holding the bundle's packages (by default the application file's)")
    parser.add_argument("--provides", required=True, help="the guaranteed facilities as JSON")
    args = parser.parse_args()
    if sys.version_info[:2] != tuple(int(x) for x in rules.PYTHON_VERSION.split(".")):
        fail(f"run with Python {rules.PYTHON_VERSION}, the interpreter the shell is linked against")
    tree = os.path.abspath(args.tree)
    if not os.path.isfile(os.path.join(tree, rules.EXECUTABLE)):
        fail(f"no {rules.EXECUTABLE} in {tree}: install the shell there first")

    check_facilities(args.provides)
    platform = elf.platform_libraries()
    copy_bundle(tree, os.path.abspath(args.source))
    sources = copy_stdlib(tree)
    sources += copy_collected(tree)
    sources += write_ca_bundle(tree)
    sources += copy_libraries(tree, platform)
    compile_python(tree)
    write_licenses(tree, sources)


if __name__ == "__main__":
    main()
