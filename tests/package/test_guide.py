"""docs/making-an-application.md as a new maker follows it: every sh block,
in order, in an empty folder beside the source tree. The package it builds
must carry the maker's identity (data folder, window class, desktop entry)
and no folder of this machine, and its first start must download, verify and
run the maker's staged-then-promoted release.

The block that starts the packaged shell runs in the background; the test
plays the user: it waits for the window, then closes it.

  KORVALIN_SOURCE   the source tree (the guide's ../korvalin)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KORVALIN_SOURCE", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from doc_blocks import shell_blocks  # noqa: E402
from harness import Screen, needs_display, wait_until  # noqa: E402

GUIDE = os.path.join(SOURCE, "docs", "making-an-application.md")
SHELL = "try/korvalin"
TITLE = "我的筆記"


@needs_display
class GuideAsWritten(unittest.TestCase):

    def setUp(self):
        self.place = tempfile.mkdtemp(prefix="korvalin-guide-")
        self.addCleanup(shutil.rmtree, self.place, ignore_errors=True)
        os.symlink(SOURCE, os.path.join(self.place, "korvalin"))
        self.app = os.path.join(self.place, "notes")
        self.home = os.path.join(self.place, "home")
        os.makedirs(self.app)
        os.makedirs(self.home)
        # A maker's own shell: no test's or build's settings leak in.
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_DATA", "XDG_CACHE", "XDG_CONFIG", "KORVALIN_"))}
        self.env["HOME"] = self.home
        self.output = os.path.join(self.place, "output.txt")
        self.finished = False
        self.addCleanup(self.stop_server)

    def stop_server(self):
        """nginx, should a block fail between its start and the guide's stop."""
        pid_file = os.path.join(self.app, "run", "nginx.pid")
        if self.finished or not os.path.exists(os.path.join(self.app, "run", "nginx.conf")):
            return
        try:  # started in the background: it may not have written its pid yet
            wait_until(lambda: os.path.exists(pid_file), timeout=10)
        except AssertionError:
            return
        with open(pid_file) as f:
            os.kill(int(f.read().strip()), signal.SIGTERM)
        wait_until(lambda: not os.path.exists(pid_file), timeout=10)

    def run_block(self, block):
        # Output to a file, not a pipe: a block that starts nginx in the
        # background would hold a pipe open for ever.
        with open(self.output, "w") as out:
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=self.app,
                                  env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        with open(self.output, encoding="utf-8", errors="replace") as f:
            self.assertEqual(done.returncode, 0, f"{block}\n{f.read()[-4000:]}")

    def start_and_close(self, block):
        """The start block, with the test closing the window as its user."""
        with open(self.output, "w") as out:
            shell = subprocess.Popen(["bash", "-euo", "pipefail", "-c", block], cwd=self.app, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=out, start_new_session=True)
        self.addCleanup(lambda: shell.poll() is None and os.killpg(shell.pid, signal.SIGKILL))
        screen = Screen()
        window = None

        def shown():
            nonlocal window
            found = screen.windows(title=TITLE)
            window = found[0][0] if found else None
            return window is not None
        try:
            wait_until(shown, timeout=90)
            wait_until(lambda: "1.1.0 已啟動" in self.launcher_log(), timeout=30)
        except AssertionError:
            with open(self.output, encoding="utf-8", errors="replace") as f:
                self.fail(f"launcher.log:\n{self.launcher_log()}\noutput:\n{f.read()[-4000:]}")
        self.assertEqual(window.get_wm_class(), ("com.example.Notes", "com.example.Notes"))
        screen.close(window)
        self.assertEqual(shell.wait(timeout=60), 0, self.launcher_log())

    def launcher_log(self):
        try:
            with open(os.path.join(self.home, ".local", "share", "ExampleNotes", "launcher.log"),
                      encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_from_an_empty_folder_to_the_first_update(self):
        with open(GUIDE, encoding="utf-8") as f:
            blocks = shell_blocks(f.read())
        starts = [b for b in blocks if SHELL in b]
        self.assertEqual(len(starts), 1, "the guide starts the packaged shell once")
        for block in blocks:
            if block is starts[0]:
                self.start_and_close(block)
            else:
                self.run_block(block)

        log = self.launcher_log()
        self.assertIn("已下載內容包 1.1.0", log)
        self.assertIn(" INFO client: 我的筆記 1.1.0 已啟動", log)
        # The guide's last block stopped the server ("-s stop" only signals it:
        # nginx removes its pid file as it ends).
        wait_until(lambda: not os.path.exists(os.path.join(self.app, "run", "nginx.pid")))
        self.finished = True

        tree = os.path.join(self.app, "dist", "Korvalin")
        with open(os.path.join(SOURCE, "tools", "package", "layout.json"), encoding="utf-8") as f:
            layout = json.load(f)
        entry = os.path.join(tree, layout["desktop"], "com.example.Notes.desktop")
        with open(entry, encoding="utf-8") as f:
            self.assertIn("Name=我的筆記\n", f.read())
        self.assertTrue(os.path.isfile(os.path.join(
            tree, layout["icons"], "hicolor", "256x256", "apps", "com.example.Notes.png")))
        with open(os.path.join(tree, layout["bundle"], "client", "version.py")) as f:
            self.assertEqual(f.read(), 'VERSION = "1.0.0"\n')
        # The menu script adds this application's entry, not the shell's own.
        with open(os.path.join(tree, "install-menu-entry.sh"), encoding="utf-8") as f:
            self.assertIn("\nID=com.example.Notes\n", f.read())
        # No folder of the machine that built it: not the source tree, not the
        # maker's folder.
        with open(os.path.join(tree, "korvalin"), "rb") as f:
            binary = f.read()
        for folder in (os.path.realpath(SOURCE), self.place):
            self.assertNotIn(folder.encode(), binary)


if __name__ == "__main__":
    unittest.main()
