"""Checks a relocatable package.

    check.py TREE --provides PROVIDES_JSON            the files: layout, libraries, left-out parts, size
    check.py TREE --provides PROVIDES_JSON --imports  also start the shell (needs an X display) and
                                                      import every guaranteed facility inside it

The file check makes sure that every shared library a file of the package
loads comes from the package itself or from the platform (the web view and
the C library), that run paths are relative, and that nothing is carried that
nothing needs: the parts of the standard library left out on purpose, test
suites, stray compiled files, and libraries no file loads. The import check
runs the packaged shell with a bundle that imports every guaranteed facility
and reports what failed, what was loaded from outside the package, and which
carried add-on packages no facility uses.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf  # noqa: E402
import rules  # noqa: E402


def load_provides(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def size_of(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            full = os.path.join(folder, name)
            if not os.path.islink(full):
                total += os.path.getsize(full)
    return total


def megabytes(n):
    return f"{n / 1e6:.1f} MB"


def check_files(tree, from_the_system=False):
    """Returns (errors, report lines). With `from_the_system`, `tree` is the
    Debian package's folder: what rules.FROM_THE_SYSTEM names must be absent,
    and every library must come from the system, through no run path."""
    errors, report = [], []
    parts = [rules.EXECUTABLE, os.path.join(rules.BUNDLE, "client"), os.path.join(rules.STDLIB, "os.py"),
             rules.DYNLOAD, rules.SITE, rules.CA_BUNDLE, rules.DESKTOP_ENTRY, rules.METAINFO,
             rules.MENU_SCRIPT, *rules.icon_files()]
    if from_the_system:
        parts.remove(rules.CA_BUNDLE)
        errors += [f"carried, but the system's is to be used: {part}" for part in rules.FROM_THE_SYSTEM
                   if os.path.lexists(os.path.join(tree, part))]
    for part in parts:
        if not os.path.exists(os.path.join(tree, part)):
            errors.append(f"missing: {part}")
    if errors:
        return errors, report

    platform = elf.platform_libraries()
    needed = set()
    for path in elf.elf_files(tree):
        rel = os.path.relpath(path, tree)
        for entry in elf.runpath(path):
            if from_the_system:
                errors.append(f"{rel}: run path {entry}, where every library is the system's")
            elif not entry.startswith("$ORIGIN"):
                errors.append(f"{rel}: run path {entry} is not relative to the file")
        for name, resolved in elf.dependencies(path).items():
            if resolved is None:
                errors.append(f"{rel}: {name} not found")
            elif os.path.realpath(resolved).startswith(tree + os.sep):
                needed.add(os.path.basename(resolved))
                if from_the_system:
                    errors.append(f"{rel}: loads {resolved} of the folder, not the system's {name}")
            elif name not in platform and not from_the_system:
                errors.append(f"{rel}: loads the build machine's {resolved}, which the package should carry")

    lib = os.path.join(tree, rules.LIB)
    for name in sorted(os.listdir(lib)) if os.path.isdir(lib) else []:
        if name not in needed:
            errors.append(f"{rules.LIB}/{name}: carried, but no file of the package loads it")

    stdlib = os.path.join(tree, rules.STDLIB)
    for name in sorted(os.listdir(stdlib)):
        why = rules.left_out(name, rules.STDLIB_LEFT_OUT)
        if why:
            errors.append(f"standard library {name}: carried, but only {why}")
    for name in sorted(os.listdir(os.path.join(tree, rules.DYNLOAD))):
        why = rules.left_out(name, rules.DYNLOAD_LEFT_OUT)
        if why and name != "__pycache__":
            errors.append(f"extension module {name}: carried, but only {why}")
    for folder, dirs, files in os.walk(os.path.join(tree, rules.SITE)):
        for name in dirs:
            if name in rules.PACKAGE_TESTS:
                errors.append(f"{os.path.relpath(os.path.join(folder, name), tree)}: a test suite")
    for folder, dirs, files in os.walk(os.path.join(tree, rules.RESOURCES)):
        if os.path.basename(folder) != "__pycache__":
            continue
        sources = set(os.listdir(os.path.dirname(folder)))
        for name in files:
            module = name.split(".")[0] + ".py"
            if ".opt-" in name or module not in sources:
                errors.append(f"{os.path.relpath(os.path.join(folder, name), tree)}: compiled file without use")

    total = size_of(tree)
    report.append(f"size: {megabytes(total)} in {sum(len(f) for _, _, f in os.walk(tree))} files")
    parts = [(rules.EXECUTABLE, "the executable"), (rules.LIB, "shared libraries"),
             (rules.DYNLOAD, "extension modules"), (rules.SITE, "add-on packages"),
             (rules.BUNDLE, "built-in bundle"), (rules.CA_BUNDLE, "CA bundle"), (rules.LICENSES, "licences"),
             (rules.ICONS, "icons")]
    accounted = 0
    for part, what in parts:
        n = size_of(os.path.join(tree, part))
        accounted += n
        report.append(f"  {megabytes(n):>9}  {part} ({what})")
    stdlib_only = size_of(stdlib) - size_of(os.path.join(tree, rules.DYNLOAD))
    accounted += stdlib_only
    report.append(f"  {megabytes(stdlib_only):>9}  {rules.STDLIB} (standard library)")
    if total != accounted:
        report.append(f"  {megabytes(total - accounted):>9}  other")
    return errors, report


# The bundle that imports every facility inside the packaged shell's runtime
# and writes down what happened. It opens no window, so the shell ends once
# the splash is gone.
CHECK_BUNDLE = r'''
import importlib, json, os, sys

RESULTS = {results!r}
NAMES = {names!r}


def launch(toolkit, info):
    imports = {{}}
    for name in NAMES:
        try:
            importlib.import_module(name)
            imports[name] = None
        except BaseException as error:
            imports[name] = type(error).__name__ + ": " + str(error)
    files = {{name: getattr(module, "__file__", None) for name, module in list(sys.modules.items())}}
    report = {{"imports": imports, "files": files, "path": sys.path, "executable": sys.executable,
              "frozen": bool(getattr(sys, "frozen", False))}}
    with open(RESULTS + ".tmp", "w", encoding="utf-8") as f:
        json.dump(report, f)
    os.replace(RESULTS + ".tmp", RESULTS)
    info.mark_good()
'''


def facility_imports(provides):
    """The modules the import check imports: every facility this platform has,
    and the lazily loaded parts of the add-on packages."""
    names = [n for n in provides["stdlib"] if n not in provides["windows_only"]]
    names += provides["collected"]
    for modules in rules.COLLECTED_IMPORTS.values():
        names += [m for m in modules if m not in names]
    return names


def run_import_check(tree, provides, command_prefix=(), env=None, timeout=120):
    """Starts the packaged shell with the check bundle, with its own data
    folder; returns the bundle's report. `command_prefix` goes before the
    executable (for example to start it in a restricted mount namespace);
    `env` adds to the environment."""
    home = tempfile.mkdtemp(prefix="korvalin-check-")
    try:
        data = os.path.join(home, rules.DATA_FOLDER)
        bundle = os.path.join(data, "bundles", "9999.0.0")
        os.makedirs(os.path.join(bundle, "client"))
        with open(os.path.join(data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"server_url": "http://127.0.0.1:1"}, f)
        results = os.path.join(home, "imports.json")
        with open(os.path.join(bundle, "client", "__init__.py"), "w", encoding="utf-8") as f:
            f.write("")
        with open(os.path.join(bundle, "client", "main.py"), "w", encoding="utf-8") as f:
            f.write(CHECK_BUNDLE.format(results=results, names=facility_imports(provides)))
        with open(os.path.join(bundle, ".verified"), "w", encoding="utf-8") as f:
            f.write("0" * 64)
        run_env = dict(os.environ, XDG_DATA_HOME=home, NO_AT_BRIDGE="1", **(env or {}))
        proc = subprocess.Popen([*command_prefix, os.path.join(tree, rules.EXECUTABLE)], env=run_env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while not os.path.exists(results) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        try:
            proc.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        output = proc.stdout.read().decode("utf-8", "replace")
        proc.stdout.close()
        if not os.path.exists(results):
            log = os.path.join(data, "launcher.log")
            log_text = open(log, encoding="utf-8").read() if os.path.exists(log) else ""
            raise RuntimeError(f"the check bundle never reported (exit {proc.returncode})\n{output}\n{log_text}")
        with open(results, encoding="utf-8") as f:
            report = json.load(f)
        report["bundle"] = bundle
        report["exit"] = proc.returncode
        return report
    finally:
        shutil.rmtree(home, ignore_errors=True)


def judge_imports(tree, report):
    """Returns (errors, notes) for an import check's report."""
    errors, notes = [], []
    tree_real = os.path.realpath(tree) + os.sep
    for name, problem in report["imports"].items():
        if name in rules.NOT_INCLUDED:
            if problem is None:
                notes.append(f"{name}: imports, although this build means not to include it")
            else:
                notes.append(f"{name}: not included in this build ({rules.NOT_INCLUDED[name]})")
        elif problem is not None:
            errors.append(f"{name} does not import: {problem}")

    loaded_tops = set()
    for name, path in report["files"].items():
        if not path:
            continue
        real = os.path.realpath(path)
        if real.startswith(os.path.realpath(report["bundle"]) + os.sep):
            continue
        if not real.startswith(tree_real):
            errors.append(f"{name} was loaded from outside the package: {path}")
        loaded_tops.add(name.split(".")[0])

    site = os.path.join(tree, rules.SITE)
    for entry in sorted(os.listdir(site)):
        if entry.endswith(("-info", ".pth")) or entry == "__pycache__":
            continue
        top = entry[:-3] if entry.endswith(".py") else entry
        if top not in loaded_tops:
            errors.append(f"add-on package {top}: carried, but no guaranteed facility loads it")

    stdlib = os.path.join(tree, rules.STDLIB)
    unused = []
    for entry in sorted(os.listdir(stdlib)):
        top = entry[:-3] if entry.endswith(".py") else entry
        if entry.endswith(".py") or os.path.isfile(os.path.join(stdlib, entry, "__init__.py")):
            if top not in loaded_tops:
                unused.append((top, size_of(os.path.join(stdlib, entry))))
    if unused:
        total = sum(n for _, n in unused)
        notes.append(f"standard modules that no facility imports at once ({megabytes(total)}, kept: "
                     "bundles may use them, and facilities import some of them when first used): "
                     + " ".join(top for top, _ in unused))
    return errors, notes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tree")
    parser.add_argument("--provides", required=True)
    parser.add_argument("--imports", action="store_true", help="also run the import check (needs DISPLAY)")
    parser.add_argument("--from-the-system", action="store_true",
                        help="the Debian package's folder, whose libraries and CA certificates are the system's")
    args = parser.parse_args()
    tree = os.path.realpath(args.tree)
    errors, report = check_files(tree, args.from_the_system)
    notes = []
    if args.imports and not errors:
        more, notes = judge_imports(tree, run_import_check(tree, load_provides(args.provides)))
        errors += more
    for line in report + notes:
        print("package: " + line)
    for line in errors:
        print("package check: " + line, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
