"""The relocatable package, end to end: its files, the interpreter-child mode,
process pools inside it, a moved copy starting on a machine that lacks the
build's packages, and what a desktop sees of it (menu entry, icon, window
class).

Paths come from the environment that ctest sets:
  KORVALIN_PACKAGE_DIR  the package folder (dist/Korvalin, built by ./dev package or ./dev test)
  KORVALIN_PROVIDES     korvalin-provides, which prints the guaranteed facilities
  KORVALIN_SOURCE       the source tree
  KORVALIN_PACKAGE_FROM_THE_SYSTEM  "1" for the Debian package's folder (/opt/korvalin),
                        whose libraries and CA certificates are the system's
"""

import json
import os
import pickle
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KORVALIN_SOURCE", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "package"))
sys.path.insert(0, HERE)
import check  # noqa: E402
import elf  # noqa: E402
import harness  # noqa: E402
import identity  # noqa: E402
import rules  # noqa: E402
from harness import Screen, Shell, needs_display  # noqa: E402

TREE = os.environ.get("KORVALIN_PACKAGE_DIR", os.path.join(SOURCE, "dist", "Korvalin"))
PROVIDES = os.environ.get("KORVALIN_PROVIDES", "")
EXE = os.path.join(TREE, rules.EXECUTABLE)
FROM_THE_SYSTEM = os.environ.get("KORVALIN_PACKAGE_FROM_THE_SYSTEM") == "1"
TRACKER = "from multiprocessing.resource_tracker import main;main({fd})"
TRACKER_COMMAND = re.compile(r"from multiprocessing\.resource_tracker import main;main\([0-9]+\)")


def needs_package(cls):
    if not os.path.isfile(EXE):
        return unittest.skip(f"no package at {TREE}: build it with ./dev package (./dev test does)")(cls)
    return cls


def provides():
    return json.loads(subprocess.run([PROVIDES], capture_output=True, text=True, check=True).stdout)


def bare_machine(tree):
    """A command prefix that starts a program in a mount namespace where the
    build's own packages are hidden: the interpreter's standard library and
    add-on packages, the CA certificates, the source tree, and the system's
    copy of every library the package carries. The Debian package's folder
    uses the system's libraries and CA certificates, which stay. None where
    namespaces are not permitted (no root)."""
    if shutil.which("unshare") is None:
        return None
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return None
    folders = ["/usr/lib/python3.11", "/usr/lib/python3/dist-packages", os.path.join(SOURCE, "src")]
    files = set()
    if not FROM_THE_SYSTEM:
        folders += ["/usr/share/ca-certificates", "/etc/ssl"]
        platform = elf.platform_libraries()
        names = set(os.listdir(os.path.join(tree, rules.LIB)))
        for path in elf.elf_files(tree):
            names.update(n for n in elf.dependencies(path) if n not in platform)
        for name in names:
            path = elf.system_library(name)
            if path:
                files.add(os.path.realpath(path))
    script = "set -e\n"
    script += "".join(f"mount -t tmpfs -o size=1m hidden '{d}'\n" for d in folders if os.path.isdir(d))
    script += "".join(f"mount --bind /dev/null '{f}'\n" for f in sorted(files))
    script += 'exec "$@"\n'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"]


class PackagedShell(Shell):
    """A Shell run of a packaged executable, optionally behind a command prefix."""

    def __init__(self, binary, prefix=None, env=None, **kwargs):
        super().__init__(binary=binary, **kwargs)
        self.prefix = prefix or []
        self.env = env or {}

    def start(self, *args, pass_fds=()):
        env = dict(os.environ, XDG_DATA_HOME=self.data_home, NO_AT_BRIDGE="1", **self.env)
        self._stderr = open(self.stderr_path, "ab")
        # A process group of its own, so that whatever it started (pool
        # workers, the resource tracker) goes with it when a test fails.
        self.proc = subprocess.Popen([*self.prefix, self.binary, *args], env=env, start_new_session=True,
                                     pass_fds=pass_fds, stdout=subprocess.DEVNULL, stderr=self._stderr)
        return self

    def cleanup(self):
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        super().cleanup()


def in_session(screen, window, session):
    """Whether `window` belongs to a process of session `session`."""
    from Xlib import Xatom
    pid = window.get_full_property(screen.NET_WM_PID, Xatom.CARDINAL)
    if pid is None:
        return False
    try:
        with open(f"/proc/{pid.value[0]}/stat") as f:
            # After "(comm)": state, ppid, pgrp, session.
            return int(f.read().rsplit(")", 1)[1].split()[3]) == session
    except OSError:
        return False


@needs_package
class PackageFiles(unittest.TestCase):
    def test_libraries_layout_and_contents_pass_the_file_check(self):
        errors, report = check.check_files(os.path.realpath(TREE), FROM_THE_SYSTEM)
        print("\n".join(report), file=sys.stderr)
        self.assertEqual(errors, [])

    def test_archive_holds_the_package_folder(self):
        archives = [f for f in os.listdir(os.path.dirname(TREE)) if f.startswith("Korvalin-") and f.endswith(".tar.gz")]
        self.assertEqual(len(archives), 1, archives)
        with tarfile.open(os.path.join(os.path.dirname(TREE), archives[0])) as tar:
            members = {m.name: m for m in tar.getmembers()}
        self.assertTrue(members["Korvalin/korvalin"].mode & 0o111)
        files = {os.path.relpath(os.path.join(d, f), os.path.dirname(TREE))
                 for d, _, fs in os.walk(TREE) for f in fs}
        self.assertEqual({n for n, m in members.items() if m.isfile()}, files)


@needs_package
class ChildMode(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="korvalin-child-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_tracker_command_runs_alone_and_touches_no_user_data(self):
        # A shared-memory name registered with the tracker and left behind is
        # removed by the tracker when its pipe closes: proof that the tracker
        # itself ran, not just something that exited 0.
        name = f"korvalin-child-{os.getpid()}"
        shm = os.path.join("/dev/shm", name)
        with open(shm, "w"):
            pass
        self.addCleanup(lambda: os.path.exists(shm) and os.unlink(shm))
        r, w = os.pipe()
        env = dict(os.environ, XDG_DATA_HOME=self.home)
        proc = subprocess.Popen([EXE, "-B", "-S", "-I", "-c", TRACKER.format(fd=r)], pass_fds=[r], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(r)
        os.write(w, f"REGISTER:/{name}:shared_memory\n".encode())
        os.close(w)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err.decode())
        self.assertFalse(os.path.exists(shm), "the tracker did not clean up")
        self.assertIn(b"leaked shared_memory", err)
        # No data folder, so certainly no log and no lock.
        self.assertEqual(os.listdir(self.home), [])

    @needs_display
    def test_other_program_text_is_not_run_but_starts_the_application(self):
        screen = Screen()
        self.addCleanup(screen.d.close)
        marker = os.path.join(self.home, "ran")
        shell = PackagedShell(EXE)
        self.addCleanup(shell.cleanup)
        shell.start("-B", "-S", "-I", "-c", f"open({marker!r}, 'w').close()")
        window = screen.wait_for(shell.proc.pid, harness.MAIN_SIZE)
        screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())
        self.assertFalse(os.path.exists(marker))
        self.assertIn("內容包 1.0.0 已啟動", shell.log())

    @needs_display
    def test_worker_start_from_another_program_does_not_take_its_work(self):
        # What a worker reads first is pickled, and unpickling runs code. A
        # worker start that the shell did not make must not read it.
        marker = os.path.join(self.home, "ran")

        class Payload:
            def __reduce__(self):
                return (os.system, (f"touch '{marker}'",))

        screen = Screen()
        self.addCleanup(screen.d.close)
        r, w = os.pipe()
        os.write(w, pickle.dumps(Payload()))
        os.close(w)
        shell = PackagedShell(EXE)
        self.addCleanup(shell.cleanup)
        shell.start("--multiprocessing-fork", f"pipe_handle={r}", pass_fds=[r])
        os.close(r)
        window = screen.wait_for(shell.proc.pid, harness.MAIN_SIZE)
        screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())
        self.assertFalse(os.path.exists(marker))
        self.assertIn("內容包 1.0.0 已啟動", shell.log())


POOL_BUNDLE = r'''
import concurrent.futures, json, logging, multiprocessing, os

log = logging.getLogger("pooltest")
RESULTS = {results!r}


def work(x):
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = [a.decode() for a in f.read().split(b"\0")[:-1]]
    return x * x, cmdline


def launch(toolkit, info):
    spawn = multiprocessing.get_context("spawn")
    with spawn.Pool(2) as pool:
        pool_out = pool.map(work, range(6))
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=spawn) as executor:
        executor_out = list(executor.map(work, range(6)))
    from multiprocessing import resource_tracker
    with open(f"/proc/{{resource_tracker._resource_tracker._pid}}/cmdline", "rb") as f:
        tracker = [a.decode() for a in f.read().split(b"\0")[:-1]]
    with open(RESULTS, "w") as f:
        json.dump({{"pool": pool_out, "executor": executor_out, "tracker": tracker}}, f)
    toolkit.create_window("青梧羅盤", "<p>pools done</p>", width=720, height=480)
    info.mark_good()
    return lambda: log.info("pool bundle shutdown")
'''


@needs_package
@needs_display
class MovedPackage(unittest.TestCase):
    """A copy of the package in a folder whose path has spaces and CJK
    characters, started with the locale unset (file names must still be
    UTF-8) and with the build's own packages hidden where the machine allows
    it."""

    ENV = {"LC_ALL": "C"}

    @classmethod
    def setUpClass(cls):
        cls.place = tempfile.mkdtemp(prefix="korvalin-moved-")
        cls.tree = os.path.join(cls.place, "搬 過 去", "Korvalin")
        shutil.copytree(TREE, cls.tree, symlinks=True)
        cls.exe = os.path.join(cls.tree, rules.EXECUTABLE)
        cls.prefix = bare_machine(cls.tree)
        if cls.prefix is None:
            print("mount namespaces not permitted: the moved package runs beside the build's packages",
                  file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.place, ignore_errors=True)

    def test_spawn_pools_rerun_the_shell_as_workers_without_a_second_start(self):
        screen = Screen()
        self.addCleanup(screen.d.close)
        shell = PackagedShell(self.exe, prefix=self.prefix, env=self.ENV)
        self.addCleanup(shell.cleanup)
        results = os.path.join(shell.data_home, "pools.json")
        shell.add_bundle("1.1.0", POOL_BUNDLE.format(results=results))
        shell.start()
        window = screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=90)
        screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE, gone=True)
        # Only the bundle's window: no notice of a second start from any
        # process this start led to (all of them are in its session).
        session = [w.id for (w, _, _) in screen.windows() if in_session(screen, w, shell.proc.pid)]
        self.assertEqual(session, [window.id])
        screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())

        with open(results) as f:
            report = json.load(f)
        exe = os.path.realpath(self.exe)
        for kind in ("pool", "executor"):
            self.assertEqual([r[0] for r in report[kind]], [x * x for x in range(6)])
            for _, cmdline in report[kind]:
                self.assertEqual(cmdline[:2], [exe, "--multiprocessing-fork"], kind)
        tracker = report["tracker"]
        self.assertEqual(tracker[0], exe)
        self.assertTrue(set(tracker[1:-2]) <= {"-B", "-E", "-I", "-O", "-S", "-b", "-q", "-s", "-u", "-OO", "-bb"},
                        tracker)
        self.assertEqual(tracker[-2], "-c")
        self.assertRegex(tracker[-1], TRACKER_COMMAND)

        log = shell.log()
        self.assertNotIn("App 已經在執行中", log)
        self.assertEqual(log.count("已啟動（外殼"), 1, log)
        self.assertIn("pool bundle shutdown", log)

    def test_moved_package_starts_its_builtin_bundle(self):
        screen = Screen()
        self.addCleanup(screen.d.close)
        shell = PackagedShell(self.exe, prefix=self.prefix, env=self.ENV)
        self.addCleanup(shell.cleanup)
        shell.start()
        window = screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=60)
        screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE, gone=True)
        screen.screenshot(window, "moved-package-main-window.png")
        screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())
        log = shell.log()
        self.assertIn(" INFO launcher: 內容包 1.0.0 已啟動（外殼 1）", log)
        self.assertIn(" INFO client: 青梧羅盤 1.0.0 已啟動", log)
        self.assertEqual(shell.state()["good"], "1.0.0")

    def test_every_guaranteed_facility_imports_inside_the_package(self):
        report = check.run_import_check(self.tree, provides(), command_prefix=self.prefix or (), env=self.ENV)
        errors, notes = check.judge_imports(self.tree, report)
        print("\n".join(notes), file=sys.stderr)
        self.assertEqual(errors, [])
        self.assertTrue(report["frozen"])
        self.assertEqual(os.path.realpath(report["executable"]),
                         os.path.realpath(os.path.join(self.tree, rules.EXECUTABLE)))
        for name in rules.NOT_INCLUDED:
            self.assertTrue(any(n.startswith(name + ": not included in this build") for n in notes), notes)


@needs_package
class DesktopParts(unittest.TestCase):
    """The menu entry, the AppStream description and the icon the folder carries."""

    def test_entry_and_description_pass_their_validators(self):
        entry = os.path.join(TREE, rules.DESKTOP_ENTRY)
        result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout.strip()), (0, ""), result.stderr)
        result = subprocess.run(["appstreamcli", "validate", "--no-net", os.path.join(TREE, rules.METAINFO)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        fields = identity.read_entry(entry)
        self.assertEqual(fields["Name"], "青梧羅盤")
        self.assertEqual(fields["Icon"], rules.APPLICATION_ID)
        self.assertEqual(fields["StartupWMClass"], rules.APPLICATION_ID)
        self.assertIn("Utility", fields["Categories"].split(";"))

    def test_icon_is_rendered_at_every_size_from_one_picture(self):
        # Scaled down to 16 pixels, every size must look like the 16-pixel
        # icon: a stale, blank or foreign file would not.
        def small(path):
            return subprocess.run(["convert", path, "-resize", "16x16!", "-depth", "8", "rgba:-"],
                                  capture_output=True, check=True).stdout

        files = [os.path.join(TREE, p) for p in rules.icon_files()]
        reference = small(files[0])
        for n, path in zip(rules.ICON_SIZES, files):
            with self.subTest(size=n):
                width, height, pixels = identity.png_pixels(path)
                self.assertEqual((width, height), (n, n))
                self.assertGreater(len(set(pixels)), 8, "a blank picture")
                scaled = small(path)
                self.assertLess(sum(abs(x - y) for x, y in zip(scaled, reference)) / len(reference), 20)
        with open(files[-1], encoding="utf-8") as f:
            self.assertIn("<svg", f.read())


def fake_folder(place, name):
    """A folder named `name` under `place` with the package's menu script,
    entry and icons, and a stand-in executable that writes down how it was
    started, so that a start through the menu entry can be observed."""
    folder = os.path.join(place, name)
    os.makedirs(os.path.join(folder, rules.RESOURCES))
    for part in (rules.DESKTOP, rules.ICONS):
        shutil.copytree(os.path.join(TREE, part), os.path.join(folder, part))
    shutil.copy2(os.path.join(TREE, rules.MENU_SCRIPT), folder)
    record = os.path.join(place, "started")
    with open(os.path.join(folder, rules.EXECUTABLE), "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s' \"$0\" > '{record}'\n")
    os.chmod(os.path.join(folder, rules.EXECUTABLE), 0o755)
    return folder, record


@needs_package
class MenuScript(unittest.TestCase):
    """install-menu-entry.sh adds the folder's entry and icons to a user's
    menu, naming the executable by its absolute path whatever characters it
    holds, and takes them away again."""

    # Folder names that a desktop entry's Exec quoting must carry unchanged.
    FOLDERS = [
        "Korvalin",
        "搬 過 去/Korvalin",
        "a$HOME b/`x` \"q\" 'y'/Korvalin",
        "back\\slash\\n/Korvalin",
    ]

    def setUp(self):
        self.place = tempfile.mkdtemp(prefix="korvalin-menu-")
        self.addCleanup(shutil.rmtree, self.place, ignore_errors=True)

    def run_script(self, folder, data, *args):
        env = dict(os.environ, XDG_DATA_HOME=data, HOME=self.place)
        return subprocess.run([os.path.join(folder, rules.MENU_SCRIPT), *args], env=env,
                              capture_output=True, text=True)

    def test_entry_starts_the_folder_executable_and_remove_takes_everything_away(self):
        for name in self.FOLDERS:
            with self.subTest(folder=name):
                place = tempfile.mkdtemp(dir=self.place)
                folder, record = fake_folder(place, name)
                data = os.path.join(place, "data")
                result = self.run_script(folder, data)
                self.assertEqual(result.returncode, 0, result.stderr)
                entry = os.path.join(data, "applications", rules.APPLICATION_ID + ".desktop")
                check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout.strip()), (0, ""))
                # GLib's own reading of the entry, as a desktop's menu does it.
                env = dict(os.environ, XDG_DATA_HOME=data)
                subprocess.run(["gio", "launch", entry], env=env, check=True, capture_output=True)
                harness.wait_until(lambda: os.path.exists(record))
                with open(record, encoding="utf-8", errors="surrogateescape") as f:
                    self.assertEqual(f.read(), os.path.join(folder, rules.EXECUTABLE))
                for path in rules.icon_files():
                    installed = os.path.join(data, "icons", path[len(rules.ICONS) + 1:])
                    self.assertEqual(harness.read_bytes(installed), harness.read_bytes(os.path.join(folder, path)))
                # Run again (after a move, say): the entry is replaced, not doubled.
                self.assertEqual(self.run_script(folder, data).returncode, 0)
                self.assertEqual(os.listdir(os.path.join(data, "applications")),
                                 [rules.APPLICATION_ID + ".desktop"])
                result = self.run_script(folder, data, "--remove")
                self.assertEqual(result.returncode, 0, result.stderr)
                left = [os.path.join(d, f) for d, _, fs in os.walk(data) for f in fs]
                self.assertEqual(left, [])

    def test_folder_path_with_a_line_break_is_refused_without_writing(self):
        folder, _ = fake_folder(self.place, "line\nbreak")
        data = os.path.join(self.place, "data")
        result = self.run_script(folder, data)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("控制字元", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(data, "applications", rules.APPLICATION_ID + ".desktop")))

    def test_unknown_option_is_refused(self):
        folder, _ = fake_folder(self.place, "Korvalin")
        result = self.run_script(folder, os.path.join(self.place, "data"), "--bogus")
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists(os.path.join(self.place, "data")))


@needs_package
@needs_display
class WindowIdentity(unittest.TestCase):
    """The folder's shell, never added to a menu, on a machine whose icon
    themes lack the application's icon: its windows still carry the class of
    the folder's entry and the folder's own icon."""

    def test_windows_carry_the_entry_class_and_the_folder_icon(self):
        place = tempfile.mkdtemp(prefix="korvalin-identity-")
        self.addCleanup(shutil.rmtree, place, ignore_errors=True)
        screen = Screen()
        self.addCleanup(screen.d.close)
        shell = PackagedShell(EXE, env={"XDG_DATA_DIRS": identity.data_dirs_without_icons(place)})
        self.addCleanup(shell.cleanup)
        shell.start()
        entry = identity.read_entry(os.path.join(TREE, rules.DESKTOP_ENTRY))
        icons = [os.path.join(TREE, p) for p in rules.icon_files()[:-1]]
        window = screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=60)
        identity.assert_window_carries(self, screen, window, entry, icons)
        screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
