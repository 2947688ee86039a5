"""The Debian package: what lintian and the desktop validators say of it,
what it depends on, that it takes its libraries and CA certificates from the
system (Debian's updates reach them) and carries no copy of its own, that it
is rebuilt byte for byte, and, as root, a real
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
sys.path.insert(0, os.path.join(SOURCE, "tests", "update"))
sys.path.insert(0, HERE)
import deb  # noqa: E402
import elf  # noqa: E402
import harness  # noqa: E402
import identity  # noqa: E402
import rules  # noqa: E402
from harness import Screen, needs_display  # noqa: E402
from test_package import PackagedShell  # noqa: E402
from update_server import UpdateServer, make_pki  # noqa: E402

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


# The libraries that carry the update channel's security, each with the
# Debian package that must provide it.
SYSTEM_LIBRARIES = {"libssl.so.3": "libssl3", "libcrypto.so.3": "libssl3", "libcurl.so.4": "libcurl4",
                    "libpython3.11.so.1.0": "libpython3.11"}


def owner(path):
    """The Debian package that installed `path` (through /lib or /usr/lib)."""
    real = os.path.realpath(path)
    for candidate in (real, real.replace("/usr/lib/", "/lib/", 1), real.replace("/lib/", "/usr/lib/", 1)):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    return None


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

    def test_opt_holds_the_package_folder_less_what_the_system_provides(self):
        installed = os.path.join(self.root, deb.PREFIX)
        taken = {rel for rel in files_below(TREE)
                 if any(rel == part or rel.startswith(part + os.sep) for part in rules.FROM_THE_SYSTEM)}
        self.assertIn(rules.CA_BUNDLE, taken)
        self.assertEqual(files_below(installed), files_below(TREE) - taken)
        for rel in (os.path.join(rules.STDLIB, "os.py"), os.path.join(rules.BUNDLE, "client", "main.py")):
            self.assertEqual(harness.read_bytes(os.path.join(installed, rel)),
                             harness.read_bytes(os.path.join(TREE, rel)))
        # Only the two programs are executable; shared libraries and modules are not.
        executables = {os.path.relpath(os.path.join(d, f), installed) for d, _, fs in os.walk(installed)
                       for f in fs if os.stat(os.path.join(d, f)).st_mode & 0o111
                       and not os.path.islink(os.path.join(d, f))}
        self.assertEqual(executables, {rules.EXECUTABLE, rules.MENU_SCRIPT})

    def test_depends_on_the_system_libraries_and_ca_certificates(self):
        depends = {d.strip().split(" ")[0] for d in field("Depends").split(",")}
        self.assertTrue({"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libjavascriptcoregtk-4.1-0", "libssl3",
                         "libcurl4", "libpython3.11", "ca-certificates"} <= depends, depends)
        # Every library the executable names is in a package it depends on.
        executable = os.path.join(self.root, deb.PREFIX, rules.EXECUTABLE)
        needed = subprocess.run(["patchelf", "--print-needed", executable], capture_output=True, text=True,
                                check=True).stdout.split()
        self.assertTrue(set(SYSTEM_LIBRARIES) - {"libcrypto.so.3"} <= set(needed), needed)
        for name in needed:
            with self.subTest(library=name):
                self.assertIn(owner(elf.system_library(name)), depends)

    def test_carries_no_library_or_ca_bundle_of_its_own(self):
        installed = os.path.join(self.root, deb.PREFIX)
        self.assertFalse(os.path.lexists(os.path.join(installed, rules.LIB)))
        own = [rel for rel in files_below(self.root)
               if os.path.basename(rel).startswith(("libssl.so", "libcrypto.so", "libcurl.so", "libpython3.11.so"))
               or os.path.basename(rel).endswith((".pem", ".crt"))]
        self.assertEqual(own, [])
        # The folder's certifi answers the system's CA file, compiled module
        # included (it is the one imported, and never checked against its source).
        answer = subprocess.run(
            [sys.executable, "-I", "-S", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
             "import certifi; print(certifi.where()); print(certifi.__cached__)", os.path.join(installed, rules.SITE)],
            capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(answer[0], rules.SYSTEM_CA_FILE)
        self.assertTrue(answer[1].startswith(installed), answer)
        # Nothing in the folder may point a library search back into it.
        for path in elf.elf_files(installed):
            self.assertEqual(elf.runpath(path), [], path)

    def test_the_shell_loads_the_system_libraries(self):
        installed = os.path.join(self.root, deb.PREFIX)
        _ssl = [p for p in elf.elf_files(installed) if os.path.basename(p).startswith("_ssl.")]
        self.assertEqual(len(_ssl), 1)
        for path in (os.path.join(installed, rules.EXECUTABLE), _ssl[0]):
            loaded = elf.dependencies(path)
            for name, package in SYSTEM_LIBRARIES.items():
                if name not in loaded:
                    continue
                with self.subTest(file=os.path.basename(path), library=name):
                    self.assertFalse(os.path.realpath(loaded[name]).startswith(self.root + os.sep))
                    self.assertEqual(owner(loaded[name]), package)
            self.assertTrue(os.path.basename(path) != rules.EXECUTABLE or
                            set(SYSTEM_LIBRARIES) <= set(loaded), loaded)

    def test_same_folder_and_date_give_the_same_package(self):
        # Every file is dated alike; dpkg-deb --extract kept the date.
        date = int(os.lstat(os.path.join(self.root, "usr", "share", "doc", deb.PACKAGE, "copyright")).st_mtime)
        work = tempfile.mkdtemp(prefix="korvalin-deb-again-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        again = deb.build(os.path.realpath(TREE), field("Version"), work, os.path.join(work, "work"), date)
        self.assertEqual(os.path.basename(again), os.path.basename(DEB))
        self.assertEqual(harness.read_bytes(again), harness.read_bytes(DEB))


@needs_deb
@needs_display
class SystemTrustStore(unittest.TestCase):
    """The Debian package's shell checks for updates over HTTPS trusting the
    system's CA file: a server whose CA is added to that file (in a mount
    namespace of the shell's own) answers it; without it, nothing reaches
    the server."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("replacing the system's CA file for one process needs a mount namespace: "
                                    "run as root (CI does)")
        # OpenSSL would read these instead of the system's file.
        cls.saved = {name: os.environ.pop(name) for name in ("SSL_CERT_FILE", "SSL_CERT_DIR") if name in os.environ}
        cls.work = tempfile.mkdtemp(prefix="korvalin-deb-ca-")
        subprocess.run(["dpkg-deb", "--extract", DEB, os.path.join(cls.work, "root")], check=True)
        cls.exe = os.path.join(cls.work, "root", deb.PREFIX, rules.EXECUTABLE)
        pki = make_pki(os.path.join(cls.work, "pki"))
        cls.server = UpdateServer(cls.work, pki)
        os.makedirs(os.path.join(cls.server.site, "api", "app"))
        # The version the started bundle has: nothing to fetch beyond the answer.
        with open(os.path.join(cls.server.site, "api", "app", "latest"), "w") as f:
            f.write('{"version":"9999.0.0"}')
        # The system's file as a machine that trusts the test CA would have it.
        cls.ca_file = os.path.join(cls.work, "ca-certificates.crt")
        with open(cls.ca_file, "wb") as f:
            f.write(harness.read_bytes(rules.SYSTEM_CA_FILE) + harness.read_bytes(os.path.join(pki, "ca.pem")))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        os.environ.update(cls.saved)

    def check_with(self, prefix):
        """Starts the shell with a bundle that opens no window; the start
        waits for the update check, so once the bundle has run the check is
        over. Returns the update requests the server answered."""
        before = self.server.access_log().count("/api/app/latest")
        shell = PackagedShell(self.exe, prefix=prefix, server=self.server.url)
        self.addCleanup(shell.cleanup)
        shell.add_bundle("9999.0.0", harness.bundle_main(window=False, shutdown=False))
        shell.start()
        self.assertEqual(shell.wait(timeout=120), 0, shell.stderr())
        self.assertIn("bundle 9999.0.0 up", shell.log())
        return self.server.access_log().count("/api/app/latest") - before

    def test_the_update_check_trusts_the_system_ca_file(self):
        mount = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 f'mount --bind "$0" {rules.SYSTEM_CA_FILE} && exec "$@"', self.ca_file]
        self.assertEqual(self.check_with(mount), 1)
        # The control: the machine's own file, without the test CA, lets no
        # request through.
        self.assertEqual(self.check_with(None), 0)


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
        env = dict(os.environ, KORVALIN_PACKAGE_DIR=INSTALLED, KORVALIN_PACKAGE_FROM_THE_SYSTEM="1",
                   PYTHONDONTWRITEBYTECODE="1")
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
