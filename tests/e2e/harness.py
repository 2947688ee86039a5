"""Drives the real shell binary under X (Xvfb in ./dev test) for end-to-end tests.

Paths come from the environment that ctest sets:
  KORVALIN_BIN       the shell (build/korvalin)
  KORVALIN_E2E_BIN   the same shell trusting the build's test release key
  KORVALIN_BUILD     the build folder (e2e-release.pem, korvalin-release)
  KORVALIN_ARTIFACTS where screenshots are kept
  KORVALIN_SIGNAL_DEATHS (set by ./dev test) a file that collects every run of
                     the shell that died of a signal other than the SIGKILL
                     tests send themselves, so that a crash fails the test
                     run even when the test passes on its rerun
"""

import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from Xlib import X, Xatom, display as xdisplay, error as xerror, protocol
except ImportError:  # pragma: no cover - ./dev installs python3-xlib
    xdisplay = None

BIN = os.environ.get("KORVALIN_BIN", "")
E2E_BIN = os.environ.get("KORVALIN_E2E_BIN", "")
BUILD = os.environ.get("KORVALIN_BUILD", "")
ARTIFACTS = os.environ.get("KORVALIN_ARTIFACTS", tempfile.gettempdir())
SIGNAL_DEATHS = os.environ.get("KORVALIN_SIGNAL_DEATHS", "")

TITLE = "青梧羅盤"
SPLASH_SIZE = (360, 200)
ERROR_SIZE = (420, 200)
NOTICE_SIZE = (380, 140)
MAIN_SIZE = (720, 480)  # the built-in bundle's main window

# Where nothing listens: the update check fails at once instead of reaching
# out to the default server.
NO_SERVER = "http://127.0.0.1:1"

LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING|ERROR|DEBUG) [^ :]+: ")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def record_signal_death(binary, number, stderr):
    """Notes a shell that died of signal `number` in the run's record."""
    if not SIGNAL_DEATHS:
        return
    try:
        name = signal.Signals(number).name
    except ValueError:
        name = str(number)
    last = stderr.strip().splitlines()[-1:] or [""]
    with open(SIGNAL_DEATHS, "a", encoding="utf-8") as f:
        f.write(f"{os.path.basename(sys.argv[0])}: {binary} died of {name}: {last[0]}\n")


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.05)


def needs_display(cls):
    """Skips a test class when there is no X display to draw on."""
    if not os.environ.get("DISPLAY") or xdisplay is None:
        return unittest.skip("no X display")(cls)
    return cls


class Shell:
    """One run of the shell with its own data folder."""

    def __init__(self, binary=None, data_home=None, server=NO_SERVER):
        self.binary = binary or BIN
        self._own_home = data_home is None
        self.data_home = data_home or tempfile.mkdtemp(prefix="korvalin-e2e-")
        self.data = os.path.join(self.data_home, "Korvalin")
        self.bundles = os.path.join(self.data, "bundles")
        os.makedirs(self.data, exist_ok=True)
        if server is not None:
            self.write_settings({"server_url": server})
        self.proc = None
        self.stderr_path = os.path.join(self.data_home, "stderr.txt")

    def write_settings(self, settings):
        with open(os.path.join(self.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f)

    def add_bundle(self, version, main_py, verified=True, extra=None):
        """Installs a bundle folder directly, as the installer would leave it."""
        folder = os.path.join(self.bundles, version)
        os.makedirs(os.path.join(folder, "client"), exist_ok=True)
        with open(os.path.join(folder, "client", "__init__.py"), "w") as f:
            f.write("")
        with open(os.path.join(folder, "client", "main.py"), "w", encoding="utf-8") as f:
            f.write(main_py)
        for name, text in (extra or {}).items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        if verified:
            with open(os.path.join(folder, ".verified"), "w") as f:
                f.write("0" * 64)
        return folder

    def start(self, *args):
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = self.data_home
        env.setdefault("NO_AT_BRIDGE", "1")
        self._stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([self.binary, *args], env=env,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr)
        return self

    def wait(self, timeout=30):
        try:
            status = self.proc.wait(timeout=timeout)
        finally:
            self._stderr.close()
        if status < 0 and status != -signal.SIGKILL:
            record_signal_death(self.binary, -status, self.stderr())
        return status

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def state(self):
        path = os.path.join(self.bundles, "state.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def log(self):
        path = os.path.join(self.data, "launcher.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def cleanup(self):
        self.kill()
        if self._own_home:
            shutil.rmtree(self.data_home, ignore_errors=True)


class Screen:
    """The X display: finds the shell's windows, closes them as a user would."""

    def __init__(self):
        self.d = xdisplay.Display()
        self.root = self.d.screen().root
        self.NET_WM_PID = self.d.intern_atom("_NET_WM_PID")
        self.NET_WM_NAME = self.d.intern_atom("_NET_WM_NAME")
        self.UTF8 = self.d.intern_atom("UTF8_STRING")
        self.WM_PROTOCOLS = self.d.intern_atom("WM_PROTOCOLS")
        self.WM_DELETE = self.d.intern_atom("WM_DELETE_WINDOW")

    def top_level(self):
        """The windows to look among: without a window manager, the root's
        children are the clients themselves."""
        return self.root.query_tree().children

    def windows(self, pid=None, title=TITLE):
        """Visible top-level windows as (window, width, height)."""
        found = []
        for w in self.top_level():
            try:
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                name = w.get_full_property(self.NET_WM_NAME, self.UTF8)
                if name is None or name.value.decode("utf-8", "replace") != title:
                    continue
                if pid is not None:
                    p = w.get_full_property(self.NET_WM_PID, Xatom.CARDINAL)
                    if p is None or p.value[0] != pid:
                        continue
                g = w.get_geometry()
                found.append((w, g.width, g.height))
            except Exception:  # the window went away while we looked
                continue
        return found

    def wait_for(self, pid, size, timeout=30, gone=False):
        """Waits until a window of `size` belongs to `pid` (or, with gone, none does)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = [w for (w, width, height) in self.windows(pid) if (width, height) == size]
            if gone and not match:
                return None
            if not gone and match:
                return match[0]
            time.sleep(0.05)
        raise AssertionError(f"window {size} of pid {pid} {'still there' if gone else 'never appeared'}; "
                             f"seen: {[(wd, ht) for (_, wd, ht) in self.windows(pid)]}")

    def close(self, window):
        """Sends WM_DELETE_WINDOW, which is what a window manager does on a click on ×."""
        event = protocol.event.ClientMessage(
            window=window, client_type=self.WM_PROTOCOLS,
            data=(32, [self.WM_DELETE, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.d.flush()

    def screenshot(self, window, name, timeout=10):
        """Saves the window's picture once its page has painted (more than one colour)."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._capture(window, path)
            except xerror.XError:
                # The window closed before its page painted, which a slow
                # machine allows: the picture is an artefact, not a check, so
                # keep the last capture (if any) rather than fail the test.
                return path if os.path.exists(path) else None
            colours = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True)
            if colours.stdout.strip() not in ("", "1") or time.monotonic() > deadline:
                return path
            time.sleep(0.2)

    def _capture(self, window, path):
        # WebKit paints through its own compositor, which a capture of the
        # window alone misses: take the screen and cut the window out.
        g = window.get_geometry()
        pos = window.translate_coords(self.root, 0, 0)
        crop = f"{g.width}x{g.height}+{-pos.x}+{-pos.y}"
        subprocess.run(["import", "-window", "root", "-crop", crop, path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_bundle_window(test, screen, shell, version):
    """Starts `shell`, waits until the bundle's main window has replaced the
    splash, closes it as a user would, and checks a clean exit and that bundle
    `version` was the one started."""
    shell.start()
    window = screen.wait_for(shell.proc.pid, MAIN_SIZE)
    screen.wait_for(shell.proc.pid, SPLASH_SIZE, gone=True)
    screen.close(window)
    test.assertEqual(shell.wait(), 0, shell.stderr())
    test.assertIn(f"內容包 {version} 已啟動（外殼 1）", shell.log())


def bundle_main(body="", window=True, mark_good=True, shutdown=True):
    """Source of a test bundle's client/main.py."""
    lines = ["import logging, os, sys, time", "log = logging.getLogger('testbundle')",
             "def launch(toolkit, info):"]
    lines += ["    " + line for line in body.splitlines()] if body else []
    if window:
        lines.append("    w = toolkit.create_window('青梧羅盤', '<p>bundle ' + info.bundle_version + '</p>', "
                     "width=720, height=480)")
    if mark_good:
        lines.append("    info.mark_good()")
    lines.append("    log.info('bundle %s up', info.bundle_version)")
    if shutdown:
        lines.append("    return lambda: log.info('bundle %s shutdown', info.bundle_version)")
    return "\n".join(lines) + "\n"


def answer_json(handler, body):
    """Answers the request `handler` serves with `body` as JSON, status 200."""
    data = json.dumps(body).encode()
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


class StaticServer:
    """A plain-HTTP update server on loopback answering fixed JSON by path.
    An answer may also be a function of the request handler that writes the
    whole response itself (see trickle and redirect)."""

    def __init__(self, answers):
        self.requests = []
        self.stopping = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                body = answers.get(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                if callable(body):
                    body(self, outer.stopping)
                    return
                answer_json(self, body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def trickle(interval=1.9, length=60000, byte=b" "):
    """An answer that announces `length` bytes and then sends one byte every
    `interval` seconds until the client goes away: it never trips a per-read
    time-out. A space keeps a query's answer valid JSON so far."""
    def answer(handler, stopping):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(length))
        handler.end_headers()
        try:
            for _ in range(length):
                handler.wfile.write(byte)
                handler.wfile.flush()
                if stopping.wait(interval):
                    break
        except OSError:  # the shell gave up and hung up
            pass
    return answer


def redirect(location):
    """An answer that redirects to `location`, sent byte for byte as given."""
    def answer(handler, stopping):
        handler.send_response(302)
        handler.send_header("Location", location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
    return answer
