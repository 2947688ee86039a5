"""Builds the Debian package from the relocatable folder.

    deb.py TREE --version SHELL_VERSION --out DIST --work WORKDIR --date EPOCH

writes DIST/korvalin_<version>_<arch>.deb. The package installs the folder
as /opt/korvalin, less what Debian keeps up to date itself (rules.
FROM_THE_SYSTEM: the shared libraries and the CA certificates), with
/usr/bin/korvalin pointing at its executable, and the menu entry, AppStream
description and icons (desktop.py) in the system's folders. Its dependencies
are what dpkg-shlibdeps finds the folder's executable and extension modules
need from the system, and ca-certificates. All files are owned by root and
dated EPOCH (the last commit's time), so that the same tree gives the same
package.
"""

import argparse
import compileall
import gzip
import hashlib
import os
import py_compile
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
import elf  # noqa: E402
import rules  # noqa: E402

PACKAGE = "korvalin"
PREFIX = os.path.join("opt", "korvalin")
MAINTAINER = "Korvalin <packages@korvalin.app>"
SUMMARY = "青梧羅盤 desktop shell"
DESCRIPTION = """\
The shell of the 青梧羅盤 desktop application: it starts the application and
downloads, verifies and installs its signed content bundles for each user.
Updates of the shell itself come with this package; content bundles are
updated by the shell in each user's data folder.
"""

# What lintian reports about this package on purpose. The folder under /opt
# is the archive's relocatable folder, which carries its own interpreter
# modules and compiled modules so that it runs unchanged wherever it is
# unpacked; only its libraries and CA certificates are the system's.
LINTIAN_OVERRIDES = f"""\
# The relocatable folder is installed in /opt, as the archive unpacks it.
korvalin: dir-or-file-in-opt [{PREFIX}/*]
# Extension modules take the interpreter's symbols from the process that
# loads them, so some name no library at all.
korvalin: shared-library-lacks-prerequisites [{PREFIX}/{rules.DYNLOAD}/*]
# The interpreter's modules are compiled at packaging time in unchecked-hash
# mode: the installed folder is read-only, and without them every start
# compiles what it imports.
korvalin: package-installs-python-pycache-dir *
# The folder's own copies of the standard library and add-on packages, with
# their documents and licences.
korvalin: package-contains-documentation-outside-usr-share-doc *
korvalin: extra-license-file *
korvalin: repeated-path-segment *
# Modules of the standard library and add-on packages keep the "#!" line
# they were written with; inside the folder they are imported, never run.
korvalin: script-not-executable [{PREFIX}/{rules.PYTHON_HOME}/*]
korvalin: unusual-interpreter * [{PREFIX}/{rules.PYTHON_HOME}/*]
korvalin: interpreter-in-usr-local /usr/local/bin/python [{PREFIX}/{rules.STDLIB}/cgi.py]
"""

MANUAL = """\
.TH KORVALIN 1
.SH NAME
korvalin \\- the {name} desktop shell
.SH SYNOPSIS
.B korvalin
.SH DESCRIPTION
.B korvalin
starts the {name} desktop application. It checks for newer content bundles,
installs them in the user's data folder ($XDG_DATA_HOME/{folder}, by default
~/.local/share/{folder}) and starts the newest one that works.
.SH FILES
.TP
.I /opt/korvalin
the shell with its Python modules and built-in bundle
.TP
.I ~/.local/share/{folder}
the user's content bundles, settings and log (launcher.log)
"""

COPYRIGHT = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: korvalin
Comment: The shell carries components taken from Debian packages (the Python
 standard library and add-on packages).
 Their copyright files are installed in /{prefix}/{licenses}.

Files: *
Copyright: {year} {developer}
License: proprietary
 All rights reserved.
"""


def fail(message):
    raise SystemExit("deb: " + message)


def run(command, **kwargs):
    result = subprocess.run(command, text=True, capture_output=True, **kwargs)
    if result.returncode != 0:
        fail(f"{command[0]} failed: {result.stderr.strip()}")
    return result.stdout


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)
    os.chmod(path, mode)


def gzipped(text):
    # No name and no time in the header: the same text gives the same bytes.
    return gzip.compress(text.encode("utf-8"), compresslevel=9, mtime=0)


def changelog(version, date):
    stamp = run(["date", "-u", "-R", "-d", f"@{date}"]).strip()
    return (f"{PACKAGE} ({version}) stable; urgency=medium\n\n"
            f"  * Shell version {version}.\n\n -- {MAINTAINER}  {stamp}\n")


# Debian's own certifi answers the system's CA file; the folder's certifi,
# which answers the bundle the archive carries, is set back to that.
CERTIFI_CORE = f'''"""
certifi.py
~~~~~~~~~~

The CA certificates of the system (package ca-certificates), which Debian
keeps up to date for the installed Korvalin shell.
"""


def where() -> str:
    return "{rules.SYSTEM_CA_FILE}"


def contents() -> str:
    with open(where(), "r", encoding="ascii") as data:
        return data.read()
'''


def take_from_system(folder):
    """Removes from the installed folder what the system provides and
    Debian updates: the carried libraries and CA bundles. Files that named
    them are changed to find the system's copy: run paths are removed, so
    that no folder beside a file can ever supply a library, and certifi
    answers the system's CA file (its compiled module too: the folder's are
    never checked against their source)."""
    for rel in rules.FROM_THE_SYSTEM:
        path = os.path.join(folder, rel)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    for path in elf.elf_files(folder):
        if elf.runpath(path):
            run(["patchelf", "--remove-rpath", path])
    core = os.path.join(folder, os.path.dirname(rules.CERTIFI_CA_BUNDLE), "core.py")
    write(core, CERTIFI_CORE)
    if not compileall.compile_file(core, stripdir=folder, force=True, quiet=2,
                                   invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH):
        fail(f"{core} does not compile")


def lay_out(tree, root, version, date):
    """The package's files below `root`."""
    shutil.copytree(tree, os.path.join(root, PREFIX), symlinks=True)
    take_from_system(os.path.join(root, PREFIX))
    os.makedirs(os.path.join(root, "usr", "bin"))
    os.symlink("/" + os.path.join(PREFIX, rules.EXECUTABLE), os.path.join(root, "usr", "bin", PACKAGE))
    share = os.path.join(root, "usr", "share")
    with open(os.path.join(tree, rules.DESKTOP_ENTRY), encoding="utf-8") as f:
        write(os.path.join(share, "applications", rules.APPLICATION_ID + ".desktop"), f.read())
    with open(os.path.join(tree, rules.METAINFO), encoding="utf-8") as f:
        write(os.path.join(share, "metainfo", rules.APPLICATION_ID + ".metainfo.xml"), f.read())
    shutil.copytree(os.path.join(tree, rules.ICONS, "hicolor"), os.path.join(share, "icons", "hicolor"))
    doc = os.path.join(share, "doc", PACKAGE)
    year = run(["date", "-u", "-d", f"@{date}", "+%Y"]).strip()
    write(os.path.join(doc, "copyright"), COPYRIGHT.format(year=year, developer=rules.APPLICATION_DEVELOPER, prefix=PREFIX,
                                                        licenses=rules.LICENSES))
    write(os.path.join(doc, "changelog.gz"), gzipped(changelog(version, date)))
    manual = MANUAL.format(name=rules.APPLICATION_NAME, folder=rules.DATA_FOLDER)
    write(os.path.join(share, "man", "man1", PACKAGE + ".1.gz"), gzipped(manual))
    write(os.path.join(share, "lintian", "overrides", PACKAGE), LINTIAN_OVERRIDES)


# The only programs in the folder. The standard library has modules that are
# executable with a "#!" line of the build machine (cgi.py names
# /usr/local/bin/python): inside the folder they are modules, never run.
PROGRAMS = {rules.EXECUTABLE, rules.MENU_SCRIPT}


def normalise(root, date):
    """Permissions as Debian expects them (folders and programs 0755, shared
    libraries and every other file 0644) and every time stamp at `date`."""
    folder_root = os.path.join(root, PREFIX)
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            os.chmod(os.path.join(folder, name), 0o755)
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            if folder.startswith(folder_root + os.sep) or folder == folder_root:
                executable = os.path.relpath(path, folder_root) in PROGRAMS
            else:
                executable = os.stat(path).st_mode & 0o111
            os.chmod(path, 0o755 if executable else 0o644)
    os.chmod(root, 0o755)
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            os.utime(os.path.join(folder, name), (date, date), follow_symlinks=False)
    os.utime(root, (date, date))


def dependencies(root, work):
    """The Depends field: what dpkg-shlibdeps finds for every ELF file of the
    package, with minimum versions from the libraries' symbols files, and the
    system's CA certificates."""
    source = os.path.join(work, "source")
    write(os.path.join(source, "debian", "control"),
          f"Source: {PACKAGE}\n\nPackage: {PACKAGE}\nArchitecture: any\n")
    files = elf.elf_files(os.path.join(root, PREFIX))
    out = run(["dpkg-shlibdeps", "-O", f"-S{root}", *files], cwd=source)
    for line in out.splitlines():
        if line.startswith("shlibs:Depends="):
            return ", ".join([line.split("=", 1)[1], *rules.SYSTEM_DEPENDS])
    fail("dpkg-shlibdeps gave no dependencies: " + out)


def installed_size(root):
    """In KiB, counted as dpkg-gencontrol does: each file and link rounded up, one per folder."""
    total = 0
    for folder, dirs, files in os.walk(root):
        if folder == root:
            dirs.remove("DEBIAN")
        total += len(dirs)
        for name in files:
            path = os.path.join(folder, name)
            size = 0 if os.path.islink(path) else os.path.getsize(path)
            total += max(1, (size + 1023) // 1024)
    return total


def md5sums(root):
    lines = []
    for folder, dirs, files in os.walk(root):
        if folder == root:
            dirs.remove("DEBIAN")
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                digest = hashlib.md5(f.read()).hexdigest()
            lines.append(f"{digest}  {os.path.relpath(path, root)}\n")
    return "".join(lines)


def control(version, arch, depends, size):
    description = "".join(" " + line + "\n" if line else " .\n" for line in DESCRIPTION.splitlines())
    return (f"Package: {PACKAGE}\nVersion: {version}\nArchitecture: {arch}\nMaintainer: {MAINTAINER}\n"
            f"Installed-Size: {size}\nDepends: {depends}\nSection: utils\nPriority: optional\n"
            f"Description: {SUMMARY}\n{description}")


def build(tree, version, dist, work, date):
    arch = run(["dpkg", "--print-architecture"]).strip()
    shutil.rmtree(work, ignore_errors=True)
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "DEBIAN"))
    lay_out(tree, root, version, date)
    depends = dependencies(root, work)
    write(os.path.join(root, "DEBIAN", "md5sums"), md5sums(root))
    write(os.path.join(root, "DEBIAN", "control"), control(version, arch, depends, installed_size(root)))
    normalise(root, date)
    deb = os.path.join(dist, f"{PACKAGE}_{version}_{arch}.deb")
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(date))
    # Written beside and renamed, so that no one reads a package half written.
    partial = os.path.join(work, os.path.basename(deb))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, partial], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    shutil.move(partial, deb)
    return deb


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tree")
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--date", type=int, required=True)
    args = parser.parse_args()
    print(build(os.path.abspath(args.tree), args.version, os.path.abspath(args.out), os.path.abspath(args.work),
                args.date))


if __name__ == "__main__":
    main()
