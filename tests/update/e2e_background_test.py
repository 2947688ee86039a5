"""Background updates and the restart into them, end to end: the real shell
under X, the reference nginx on loopback (or a trickling loopback server),
releases published and signed with korvalin-release. A test bundle runs the
checks its test asks for (files go-1, go-2, ... in the data folder) and writes
what it saw (result-N) for the test to read."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import (Screen, Shell, StaticServer, answer_json, needs_display, read_bytes,  # noqa: E402
                     trickle, wait_until)
from update_server import make_bundle, BUILD  # noqa: E402
import update_server  # noqa: E402
from served_shell import ServedShellCase  # noqa: E402

RELEASE_KEY = os.path.join(BUILD, "e2e-release.pem")
FINAL = ("ready", "current", "failed")

# What both test bundles begin with: their logger, the data folder, a write()
# that replaces a result file whole, so the test never reads half of one, and
# come_up(), which ends their launch().
BUNDLE_HEAD = r'''
import json, logging, os, threading, time
log = logging.getLogger("testbundle")
DATA = os.path.join(os.environ["XDG_DATA_HOME"], "Korvalin")


def write(name, value):
    path = os.path.join(DATA, name)
    with open(path + ".part", "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(path + ".part", path)


def come_up(info, work, name):
    """Runs `work` on a thread called `name`, then marks the bundle good and
    says it is up (pid-<version>, and the log); launch()'s shutdown callback."""
    threading.Thread(target=work, name=name, daemon=True).start()
    info.mark_good()
    write("pid-" + info.bundle_version, os.getpid())
    log.info("bundle %s up", info.bundle_version)
    return lambda: log.info("bundle %s shutdown", info.bundle_version)
'''

# The test bundle. Check N starts once the file go-N exists; its text says
# what to do besides: "restart" (restart() once ready), "hold" (report, while
# the transfer runs, whether a second check_for_update() returns the same
# update), "raise" (an on_progress that raises). It writes result-N when the
# update has finished, and pid-<version> once it is up.
BACKGROUND_MAIN = BUNDLE_HEAD + r'''

def launch(toolkit, info):
    window = toolkit.create_window("青梧羅盤", "<p>bundle " + info.bundle_version + "</p>",
                                   width=720, height=480)
    gui = []  # the GUI thread, as window callbacks see it
    window.on_loaded(lambda: gui.append(threading.get_ident()))

    def checks():
        # The page's load names the GUI thread; the checks wait for it.
        deadline = time.monotonic() + 30
        while not gui and time.monotonic() < deadline:
            time.sleep(0.01)
        n = 0
        while True:
            n += 1
            go = os.path.join(DATA, "go-%d" % n)
            while not os.path.exists(go):
                time.sleep(0.05)
            with open(go) as f:
                command = f.read()
            seen = []

            def progress(update):
                seen.append([update.state, update.received, update.total, threading.get_ident()])
                if command == "raise":
                    raise RuntimeError("on_progress failed on purpose")

            try:
                update = info.check_for_update(on_progress=progress)
                if command == "hold":
                    deadline = time.monotonic() + 30
                    while update.state != "downloading" and time.monotonic() < deadline:
                        time.sleep(0.01)
                    write("downloading-%d" % n, {"state": update.state,
                                                 "same": info.check_for_update() is update})
                update.wait()
                write("result-%d" % n, {"state": update.state, "version": update.version,
                                        "received": update.received, "total": update.total,
                                        "error": update.error, "progress": seen, "gui": gui,
                                        "wait": update.wait(0)})
            except Exception as error:  # the test reads it instead of waiting in vain
                write("downloading-%d" % n, {"exception": repr(error)})
                write("result-%d" % n, {"exception": repr(error)})
                continue
            if command == "restart" and update.state == "ready":
                info.restart()

    return come_up(info, checks, "test-checks")
'''


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def process_gone(pid):
    """True once `pid` has ended (a zombie counts: it runs nothing)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def lock_is_free(data):
    fd = os.open(os.path.join(data, "launcher.lock"), os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


class BundleDriver:
    """Asks the running test bundle for checks and reads what it saw."""

    def __init__(self, shell):
        self.shell = shell
        self.n = 0

    def file(self, name):
        return os.path.join(self.shell.data, name)

    def wait_for_file(self, name, timeout=60):
        wait_until(lambda: os.path.exists(self.file(name)), timeout=timeout)
        return read_json(self.file(name))

    def check(self, command="", timeout=60):
        """Starts the next check; returns its number."""
        self.n += 1
        with open(self.file(f"go-{self.n}.part"), "w") as f:
            f.write(command)
        os.replace(self.file(f"go-{self.n}.part"), self.file(f"go-{self.n}"))
        return self.n

    def result(self, n, timeout=60):
        return self.wait_for_file(f"result-{n}", timeout)


def version_folders(shell):
    return sorted(name for name in os.listdir(shell.bundles)
                  if os.path.isdir(os.path.join(shell.bundles, name)))


@needs_display
class BackgroundUpdate(ServedShellCase):
    WORK_PREFIX = "korvalin-e2e-background-"

    def setUp(self):
        super().setUp()
        self.driver = BundleDriver(self.shell)
        self.others = []  # shells started by a restart, not by this test

    def tearDown(self):
        for pid in self.others:
            if not process_gone(pid):
                os.kill(pid, signal.SIGKILL)
        super().tearDown()

    def publish(self, version, with_bundle=True, extra=()):
        folder = make_bundle(self.work, version, BACKGROUND_MAIN) if with_bundle else None
        update_server.publish(self.server.site, version, folder, RELEASE_KEY if folder else None, extra)

    def archive(self, version):
        return os.path.join(self.server.site, "api", "app", "bundle", f"{version}.zip")

    def start_running(self, version):
        """Starts the shell, which installs and runs `version`; returns its main window."""
        self.shell.start()
        window = self.screen.wait_for(self.shell.proc.pid, harness.MAIN_SIZE, timeout=60)
        self.assertEqual(self.driver.wait_for_file(f"pid-{version}"), self.shell.proc.pid)
        wait_until(lambda: (self.shell.state() or {}).get("good") == version, timeout=30)
        return window

    def close_and_expect_exit(self, window):
        self.screen.close(window)
        self.assertEqual(self.shell.wait(timeout=30), 0, self.shell.stderr())

    def access_lines(self):
        return self.server.access_log().splitlines()

    def announce_without_index(self):
        """Drops the index from the answer, so that the update is one whole
        download (a partial one would fetch ranges of the archive instead)."""
        latest = os.path.join(self.server.site, "api", "app", "latest")
        answer = read_json(latest)
        answer.pop("index", None)
        with open(latest, "w") as f:
            json.dump(answer, f)

    def test_a_ready_release_starts_in_a_new_process_after_restart(self):
        self.publish("1.1.0")
        self.start_running("1.1.0")
        old_pid = self.shell.proc.pid
        self.publish("1.2.0")
        self.announce_without_index()
        before = len(self.access_lines())

        seen = self.driver.result(self.driver.check("restart"))
        self.assertEqual((seen.get("state"), seen.get("version"), seen.get("error")),
                         ("ready", "1.2.0", None), seen)
        # The old process closes its window, runs its shutdown action and
        # ends well; the new one is not its child.
        self.assertEqual(self.shell.wait(timeout=60), 0, self.shell.stderr())
        new_pid = self.driver.wait_for_file("pid-1.2.0", timeout=60)
        self.others.append(new_pid)
        self.assertNotEqual(new_pid, old_pid)
        window = self.screen.wait_for(new_pid, harness.MAIN_SIZE, timeout=60)
        self.screen.screenshot(window, "background-update-restarted.png")

        size = os.path.getsize(self.archive("1.2.0"))
        self.assertEqual((seen["received"], seen["total"]), (size, size), seen)
        self.assertTrue(seen["wait"])
        states = [p[0] for p in seen["progress"]]
        self.assertEqual(states[-1], "ready", states)
        changes = [s for i, s in enumerate(states) if i == 0 or states[i - 1] != s]
        self.assertEqual([s for s in changes if s in ("downloading", "installing", "ready")],
                         ["downloading", "installing", "ready"], states)
        self.assertTrue(seen["gui"], "the page never reported loaded")
        self.assertFalse({p[3] for p in seen["progress"]} & set(seen["gui"]),
                         "on_progress ran on the GUI thread")
        received = [p[1] for p in seen["progress"]]
        self.assertEqual(received, sorted(received))

        log = self.shell.log()
        self.assertLess(log.index("bundle 1.1.0 shutdown"), log.index("bundle 1.2.0 up"))
        fetched = [line for line in self.access_lines()[before:] if "GET /api/app/bundle/1.2.0.zip " in line]
        self.assertEqual(len(fetched), 1, fetched)
        self.assertTrue(os.path.isfile(os.path.join(self.shell.bundles, "1.2.0", ".verified")))

        # The new process is an ordinary start: it holds the lock, and a close
        # ends it and lets go.
        self.assertFalse(lock_is_free(self.shell.data))
        wait_until(lambda: (self.shell.state() or {}).get("good") == "1.2.0", timeout=30)
        self.screen.close(window)
        wait_until(lambda: process_gone(new_pid), timeout=30)
        self.assertTrue(lock_is_free(self.shell.data))
        self.assertNotIn("無法啟動", self.shell.log())

    def test_a_bad_signature_fails_the_update_and_the_application_runs_on(self):
        self.publish("1.1.0")
        window = self.start_running("1.1.0")
        self.publish("1.2.0")
        self.announce_without_index()
        latest = os.path.join(self.server.site, "api", "app", "latest")
        answer = read_json(latest)
        middle = len(answer["signature"]) // 2
        flipped = "B" if answer["signature"][middle] != "B" else "C"
        answer["signature"] = answer["signature"][:middle] + flipped + answer["signature"][middle + 1:]
        with open(latest, "w") as f:
            json.dump(answer, f)
        state = read_bytes(os.path.join(self.shell.bundles, "state.json"))

        seen = self.driver.result(self.driver.check())
        self.assertEqual(seen.get("state"), "failed", seen)
        self.assertTrue(seen["error"], seen)
        warnings = [line for line in self.shell.log().splitlines() if " WARNING launcher: " in line]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn(seen["error"], warnings[0])
        self.assertNotIn("1.2.0", version_folders(self.shell))
        self.assertEqual(read_bytes(os.path.join(self.shell.bundles, "state.json")), state)
        # Still running, window and all.
        self.assertIsNone(self.shell.proc.poll())
        self.assertTrue(self.screen.windows(self.shell.proc.pid))
        self.close_and_expect_exit(window)

    def test_nothing_newer_or_a_withdrawal_ends_current_without_a_fetch(self):
        self.publish("1.0.5")
        self.publish("1.1.0")
        window = self.start_running("1.1.0")
        state = read_bytes(os.path.join(self.shell.bundles, "state.json"))
        folders = version_folders(self.shell)
        cases = (("nothing newer", None), ("withdrawn to 1.0.5", "1.0.5"))
        for name, announce in cases:
            with self.subTest(name):
                if announce:
                    self.publish(announce, with_bundle=False, extra=["--withdraw"])
                before = len(self.server.settled_access_log())
                # An on_progress that raises changes nothing.
                seen = self.driver.result(self.driver.check("raise"))
                self.assertEqual((seen.get("state"), seen.get("error")), ("current", None), seen)
                self.assertTrue(seen["progress"], "on_progress was never called")
                new = self.server.settled_access_log()[before:]
                self.assertEqual(len([line for line in new if "GET /api/app/latest" in line]), 1, new)
                self.assertFalse([line for line in new if "/api/app/bundle/" in line], new)
                self.assertEqual(read_bytes(os.path.join(self.shell.bundles, "state.json")), state)
                self.assertEqual(version_folders(self.shell), folders)
        self.assertIn("1.1.0", version_folders(self.shell))
        self.close_and_expect_exit(window)


LATEST = "/api/app/latest"
BUNDLE = "/api/app/bundle/1.2.0.zip"


@needs_display
class BackgroundUpdateCutShort(unittest.TestCase):
    """Against a loopback server whose archive trickles in and never ends."""

    def setUp(self):
        self.screen = Screen()
        self.addCleanup(self.screen.d.close)

    def test_closing_the_last_window_during_the_transfer_ends_the_process_with_nothing_half_done(self):
        queries = []

        def latest(handler, stopping):
            # The start is told 1.1.0, which is installed; every later check, 1.2.0.
            queries.append(handler.path)
            version = "1.1.0" if len(queries) == 1 else "1.2.0"
            answer_json(handler, {"version": version, "min_shell": 1,
                                  "url": f"/api/app/bundle/{version}.zip",
                                  "sha256": "0" * 64, "signature": "AAAA"})

        server = StaticServer({LATEST: latest, BUNDLE: trickle(interval=0.2, byte=b"x", length=2_000_000)})
        self.addCleanup(server.stop)
        shell = Shell(server=server.url)
        self.addCleanup(shell.cleanup)
        shell.add_bundle("1.1.0", BACKGROUND_MAIN)
        driver = BundleDriver(shell)
        shell.start()
        window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=60)
        driver.wait_for_file("pid-1.1.0")
        wait_until(lambda: (shell.state() or {}).get("good") == "1.1.0", timeout=30)
        state = read_bytes(os.path.join(shell.bundles, "state.json"))
        folders = version_folders(shell)

        n = driver.check("hold")
        held = driver.wait_for_file(f"downloading-{n}")
        self.assertEqual(held, {"state": "downloading", "same": True})
        # The bundle hears "downloading" just before the request goes out.
        wait_until(lambda: BUNDLE in server.requests, timeout=10)

        closed = time.monotonic()
        self.screen.close(window)
        self.assertEqual(shell.wait(timeout=20), 0, shell.stderr())
        self.assertLess(time.monotonic() - closed, 5)
        self.assertEqual(version_folders(shell), folders)
        self.assertEqual(read_bytes(os.path.join(shell.bundles, "state.json")), state)
        self.assertIn("bundle 1.1.0 shutdown", shell.log())
        self.assertTrue(lock_is_free(shell.data))


# A bundle that starts its background update from launch(), as the bundle API's
# own example does, and returns from launch() once the update has reached the
# point the file launch-waits names: "transfer" (bytes have arrived, so that
# the start's clean-up runs while the download is under way) or "ready" (the
# release is installed, so that the clean-up runs after it). It writes
# result-launch once the update has finished, and pid-<version> once it is up.
LAUNCH_CHECK_MAIN = BUNDLE_HEAD + r'''

def launch(toolkit, info):
    toolkit.create_window("青梧羅盤", "<p>bundle " + info.bundle_version + "</p>",
                          width=720, height=480)
    with open(os.path.join(DATA, "launch-waits")) as f:
        waits = f.read()
    update = info.check_for_update()
    if waits == "ready":
        update.wait(60)
    else:
        deadline = time.monotonic() + 60
        while update.received == 0 and not update.wait(0) and time.monotonic() < deadline:
            time.sleep(0.005)

    def report():
        update.wait()
        write("result-launch", {"state": update.state, "version": update.version,
                                "error": update.error})

    return come_up(info, report, "test-report")
'''


def files_below(folder):
    """Every file below `folder` (relative path -> bytes)."""
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = read_bytes(path)
    return found


@needs_display
class CleanupDuringBackgroundUpdate(unittest.TestCase):
    """The start's clean-up runs as soon as launch() returns, while the update
    the bundle started from launch() is downloading or has just installed a
    newer release: that release's folder must come out whole, and count.
    Served by a loopback server that holds the archive's second half back until
    the start has cleaned up, so that the clean-up meets the download for
    certain; the archive is a real one, signed by the release tool."""

    STARTED = "內容包 1.1.0 已啟動"  # logged once the start's clean-up is done

    def setUp(self):
        self.screen = Screen()
        self.addCleanup(self.screen.d.close)
        self.work = tempfile.mkdtemp(prefix="korvalin-e2e-cleanup-")
        self.addCleanup(shutil.rmtree, self.work, True)
        site = os.path.join(self.work, "site")
        self.source = make_bundle(self.work, "1.2.0", LAUNCH_CHECK_MAIN)
        # Enough files that unpacking them takes a while too.
        for i in range(150):
            with open(os.path.join(self.source, "client", f"data{i}.py"), "w") as f:
                f.write(f"ROWS = {list(range(i * 50, i * 50 + 400))}\n")
        update_server.publish(site, "1.2.0", self.source, RELEASE_KEY)
        self.answer = read_json(os.path.join(site, "api", "app", "latest"))
        # One whole download, never ranges of an archive kept by an older version.
        self.answer.pop("index", None)
        self.archive = read_bytes(site + self.answer["url"])

    def run_case(self, waits):
        # The build of the shell that trusts the release tool's test key.
        shell = Shell(binary=harness.E2E_BIN)
        self.addCleanup(shell.cleanup)
        queries = []

        def latest(handler, stopping):
            # The first start is told 1.1.0, which it has; every later check, 1.2.0.
            queries.append(handler.path)
            first = len(queries) == 1
            answer_json(handler, {"version": "1.1.0", "min_shell": 1,
                                  "url": "/api/app/bundle/1.1.0.zip", "sha256": "0" * 64,
                                  "signature": "AAAA"} if first else self.answer)

        def archive(handler, stopping):
            half = len(self.archive) // 2
            handler.send_response(200)
            handler.send_header("Content-Type", "application/zip")
            handler.send_header("Content-Length", str(len(self.archive)))
            handler.end_headers()
            try:
                handler.wfile.write(self.archive[:half])
                handler.wfile.flush()
                while waits == "transfer" and self.STARTED not in shell.log():
                    if stopping.wait(0.05):
                        return
                handler.wfile.write(self.archive[half:])
            except OSError:
                pass

        server = StaticServer({LATEST: latest, self.answer["url"]: archive})
        self.addCleanup(server.stop)
        shell.write_settings({"server_url": server.url})
        shell.add_bundle("1.1.0", LAUNCH_CHECK_MAIN)
        # An older version the start deletes (older than the built-in 1.0.0
        # too): the clean-up that meets the update really runs.
        shell.add_bundle("0.9.0", LAUNCH_CHECK_MAIN,
                         extra={f"client/old{i}.py": "OLD = 1\n" for i in range(200)})
        driver = BundleDriver(shell)
        with open(driver.file("launch-waits"), "w") as f:
            f.write(waits)

        shell.start()
        window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=60)
        seen = driver.wait_for_file("result-launch", timeout=60)
        self.assertEqual((seen.get("state"), seen.get("version"), seen.get("error")),
                         ("ready", "1.2.0", None), seen)
        # Once launch() has returned, the start cleans up, then says so.
        wait_until(lambda: self.STARTED in shell.log(), timeout=30)
        self.assertFalse(os.path.exists(os.path.join(shell.bundles, "0.9.0")))
        folder = os.path.join(shell.bundles, "1.2.0")
        expected = files_below(self.source)
        expected[".archive.zip"] = self.archive
        expected[".verified"] = self.answer["sha256"].encode()
        got = files_below(folder) if os.path.isdir(folder) else {}
        self.assertEqual(sorted(got), sorted(expected))
        self.assertEqual(got, expected)
        self.screen.close(window)
        self.assertEqual(shell.wait(timeout=30), 0, shell.stderr())

        # The next start runs the new release.
        shell.start()
        window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=60)
        self.assertEqual(driver.wait_for_file("pid-1.2.0"), shell.proc.pid)
        wait_until(lambda: (shell.state() or {}).get("good") == "1.2.0", timeout=30)
        self.assertNotIn("1.2.0", (shell.state() or {}).get("bad", []))
        self.screen.close(window)
        self.assertEqual(shell.wait(timeout=30), 0, shell.stderr())

    def test_a_download_under_way_survives_the_start_clean_up(self):
        self.run_case("transfer")

    def test_a_release_installed_just_before_the_start_clean_up_survives_it(self):
        self.run_case("ready")


def splash_pictures(screen, window):
    """The distinct painted pictures of `window` (a signature of each one's
    pixels), captured again and again until it is gone."""
    path = os.path.join(tempfile.mkdtemp(prefix="korvalin-splash-"), "splash.png")
    seen = []
    try:
        while True:
            try:
                screen._capture(window, path)
            except (harness.xerror.XError, subprocess.CalledProcessError):
                return seen  # the splash went
            found = subprocess.run(["identify", "-format", "%k %#", path], capture_output=True,
                                   text=True).stdout.split()
            # One colour: the page has not painted yet.
            if len(found) == 2 and found[0] != "1" and found[1] not in seen:
                seen.append(found[1])
            time.sleep(0.1)
    finally:
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)


@needs_display
class SplashProgress(unittest.TestCase):
    """The splash's status line shows a percentage while a start-time
    download is slow: the splash is seen to change while it is up. A
    -DKORVALIN_TRACE=ON build also shows the order of the marks."""

    def setUp(self):
        self.screen = Screen()
        self.addCleanup(self.screen.d.close)

    def test_a_slow_start_time_download_shows_a_percentage(self):
        def steady(handler, stopping):
            length = 400_000
            handler.send_response(200)
            handler.send_header("Content-Type", "application/zip")
            handler.send_header("Content-Length", str(length))
            handler.end_headers()
            try:
                for _ in range(length // 10_000):
                    handler.wfile.write(b"x" * 10_000)
                    handler.wfile.flush()
                    if stopping.wait(0.1):
                        break
            except OSError:
                pass

        release = {"version": "1.2.0", "min_shell": 1, "url": BUNDLE, "sha256": "0" * 64,
                   "signature": "AAAA"}
        server = StaticServer({LATEST: release, BUNDLE: steady})
        self.addCleanup(server.stop)
        shell = Shell(binary=harness.E2E_BIN, server=server.url)
        self.addCleanup(shell.cleanup)
        shell.start()
        splash = self.screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE, timeout=60)
        # The splash is the same picture throughout but for its status line:
        # "checking", then each percentage, then "installing".
        pictures = splash_pictures(self.screen, splash)
        window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=60)
        self.screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())
        self.assertGreaterEqual(len(pictures), 2, "the splash's status line never changed")
        marks = {}
        for line in shell.stderr().splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "korvalin-trace":
                marks.setdefault(parts[1], int(parts[2]))
        if marks:
            self.assertIn("splash-progress", marks)
            self.assertLess(marks["boot"], marks["splash-progress"])
            self.assertLess(marks["splash-progress"], marks["launch"])


if __name__ == "__main__":
    unittest.main()
