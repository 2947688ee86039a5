"""The Debian package: what lintian and the desktop validators say of it,
what it depends on, that it is rebuilt byte for byte, and, as root, a real
install: /usr/bin/korvalin shows the built-in bundle's window under the
menu entry's class and icon, the package checks pass on the installed
folder, and removing the package leaves none of its files behind.

Paths come from the environment that ctest sets:
  KORVALIN_PACKAGE_DIR  the package folder (dist/Korvalin); the .deb lies beside it
  KORVALIN_PROVIDES     korvalin-provides (for the package checks on the installed folder)
  KORVALIN_SOURCE       the source tree
"""

import fcntl
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KORVALIN_SOURCE", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "package"))
sys.path.insert(0, HERE)
import deb  # noqa: E402
import elf  # noqa: E402
import harness  # noqa: E402
import identity  # noqa: E402
import rules  # noqa: E402
from harness import Screen, needs_display  # noqa: E402
from test_package import PackagedShell  # noqa: E402

TREE = os.environ.get("KORVALIN_PACKAGE_DIR", os.path.join(SOURCE, "dist", "Korvalin"))
DEBS = sorted(glob.glob(os.path.join(os.path.dirname(TREE), "korvalin_*.deb")))
DEB = DEBS[0] if len(DEBS) == 1 else None
INSTALLED = "/" + deb.PREFIX
ENTRY = os.path.join("usr", "share", "applications", rules.APPLICATION_ID + ".desktop")
METAINFO = os.path.join("usr", "share", "metainfo", rules.APPLICATION_ID + ".metainfo.xml")
# Installs on one machine are taken one at a time, whoever runs them.
INSTALL_LOCK = "/tmp/korvalin-deb-test.lock"


def needs_deb(cls):
    if DEB is None:
        return unittest.skip(f"no single korvalin_*.deb beside {TREE}: build it with ./dev package "
                             f"(./dev test does); found {DEBS}")(cls)
    return cls


def field(name):
    return subprocess.run(["dpkg-deb", "--field", DEB, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def files_below(root):
    """Relative paths of every file and link below `root`."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


@needs_deb
class DebContents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="korvalin-deb-")
        subprocess.run(["dpkg-deb", "--extract", DEB, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_lintian_reports_no_errors(self):
        result = subprocess.run(["lintian", "--allow-root", "--fail-on", "error", DEB], capture_output=True,
                                text=True)
        print(result.stdout, file=sys.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")

    def test_system_menu_entry_description_and_icons(self):
        entry = os.path.join(self.root, ENTRY)
        result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout.strip()), (0, ""), result.stderr)
        result = subprocess.run(["appstreamcli", "validate", "--no-net", os.path.join(self.root, METAINFO)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        fields = identity.read_entry(entry)
        self.assertEqual((fields["Name"], fields["Exec"], fields["Icon"], fields["StartupWMClass"]),
                         ("青梧羅盤", "korvalin", rules.APPLICATION_ID, rules.APPLICATION_ID))
        self.assertEqual(os.readlink(os.path.join(self.root, "usr", "bin", "korvalin")),
                         os.path.join(INSTALLED, rules.EXECUTABLE))
        for path in rules.icon_files():
            system = os.path.join(self.root, "usr", "share", "icons", path[len(rules.ICONS) + 1:])
            self.assertEqual(harness.read_bytes(system), harness.read_bytes(os.path.join(TREE, path)), path)

    def test_opt_holds_exactly_the_package_folder(self):
        installed = os.path.join(self.root, deb.PREFIX)
        self.assertEqual(files_below(installed), files_below(TREE))
        for rel in (rules.EXECUTABLE, os.path.join(rules.STDLIB, "os.py"), rules.CA_BUNDLE):
            self.assertEqual(harness.read_bytes(os.path.join(installed, rel)),
                             harness.read_bytes(os.path.join(TREE, rel)))
        # Only the two programs are executable; shared libraries and modules are not.
        executables = {os.path.relpath(os.path.join(d, f), installed) for d, _, fs in os.walk(installed)
                       for f in fs if os.stat(os.path.join(d, f)).st_mode & 0o111
                       and not os.path.islink(os.path.join(d, f))}
        self.assertEqual(executables, {rules.EXECUTABLE, rules.MENU_SCRIPT})

    def test_depends_on_the_web_view_and_not_on_what_the_folder_carries(self):
        depends = {d.strip().split(" ")[0] for d in field("Depends").split(",")}
        self.assertTrue({"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libjavascriptcoregtk-4.1-0"} <= depends,
                        depends)
        # The machine's package of each carried library must not be needed.
        carried = set()
        for name in os.listdir(os.path.join(TREE, rules.LIB)):
            path = elf.system_library(name)
            if path is None:
                continue
            owner = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True, text=True)
            if owner.returncode == 0:
                carried.add(owner.stdout.split(":")[0])
        self.assertIn("libpython3.11", carried)
        self.assertEqual(depends & carried, set())

    def test_same_folder_and_date_give_the_same_package(self):
        # Every file is dated alike; dpkg-deb --extract kept the date.
        date = int(os.lstat(os.path.join(self.root, "usr", "share", "doc", deb.PACKAGE, "copyright")).st_mtime)
        work = tempfile.mkdtemp(prefix="korvalin-deb-again-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        again = deb.build(os.path.realpath(TREE), field("Version"), work, os.path.join(work, "work"), date)
        self.assertEqual(os.path.basename(again), os.path.basename(DEB))
        self.assertEqual(harness.read_bytes(again), harness.read_bytes(DEB))


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(["apt-get", "-y", "-q", *args], env=env, capture_output=True, text=True)


def is_installed():
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", deb.PACKAGE], capture_output=True, text=True)
    return status.stdout.endswith(" installed")


@needs_deb
@needs_display
class InstalledPackage(unittest.TestCase):
    """The whole life of an install, in order, as root (as CI runs)."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root: run as root (CI does) to test the install")
        self.lock = open(INSTALL_LOCK, "w")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if is_installed():
            self.skipTest(f"{deb.PACKAGE} is already installed on this machine: "
                          "the test removes only what it installed itself")
        self.addCleanup(lambda: is_installed() and apt_get("remove", deb.PACKAGE))
        self.place = tempfile.mkdtemp(prefix="korvalin-installed-")
        self.addCleanup(shutil.rmtree, self.place, ignore_errors=True)

    def test_install_start_check_and_remove(self):
        listing = subprocess.run(["dpkg-deb", "--contents", DEB], capture_output=True, text=True,
                                 check=True).stdout
        shipped = [os.path.normpath("/" + line.split(None, 5)[5].split(" -> ")[0])
                   for line in listing.splitlines()]
        there_before = {p for p in shipped if os.path.lexists(p)}

        result = apt_get("install", os.path.abspath(DEB))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        owned = [os.path.normpath(p) for p in subprocess.run(["dpkg", "-L", deb.PACKAGE], capture_output=True,
                                                             text=True, check=True).stdout.splitlines()]
        self.assertIn("/usr/bin/korvalin", owned)

        # Started by its command, with a data folder of its own.
        screen = Screen()
        self.addCleanup(screen.d.close)
        shell = PackagedShell("/usr/bin/korvalin", env={"HOME": self.place})
        self.addCleanup(shell.cleanup)
        shell.start()
        window = screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=60)
        screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE, gone=True)
        screen.screenshot(window, "installed-package-main-window.png")
        entry = identity.read_entry("/" + ENTRY)
        hicolor = "/usr/share/icons"
        icons = [os.path.join(hicolor, p[len(rules.ICONS) + 1:]) for p in rules.icon_files()[:-1]]
        identity.assert_window_carries(self, screen, window, entry, icons)
        screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())
        self.assertIn(" INFO launcher: 內容包 1.0.0 已啟動（外殼 1）", shell.log())

        # The package checks, on the installed folder: its files, the child
        # mode, process pools and a moved copy.
        env = dict(os.environ, KORVALIN_PACKAGE_DIR=INSTALLED, PYTHONDONTWRITEBYTECODE="1")
        checks = subprocess.run(
            [sys.executable, os.path.join(HERE, "test_package.py"), "-v",
             "PackageFiles.test_libraries_layout_and_contents_pass_the_file_check", "ChildMode", "MovedPackage"],
            env=env, capture_output=True, text=True, timeout=900)
        print(checks.stderr, file=sys.stderr)
        self.assertEqual(checks.returncode, 0, checks.stderr[-4000:])
        self.assertNotIn("skipped", checks.stderr.splitlines()[-1])

        # Running it, as root even, wrote nothing into its own folder.
        self.assertEqual(files_below(INSTALLED) - {os.path.relpath(p, INSTALLED) for p in owned}, set())

        result = apt_get("remove", deb.PACKAGE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(is_installed())
        left = sorted(p for p in owned if os.path.lexists(p) and p not in there_before)
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(INSTALLED))
        # The user's data stays.
        self.assertTrue(os.path.isfile(os.path.join(shell.data, "launcher.log")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
