"""Fallback and the single-instance lock, end to end with the real binary."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Screen, Shell, bundle_main, needs_display  # noqa: E402

# A bundle whose process ends before it can report a good start.
DIES_BEFORE_GOOD = "import os\ndef launch(toolkit, info):\n    os._exit(3)\n"


@needs_display
class Fallback(unittest.TestCase):
    def setUp(self):
        self.screen = Screen()
        self.shell = Shell()

    def tearDown(self):
        self.shell.cleanup()
        self.screen.d.close()

    def run_until_window(self, version):
        harness.run_bundle_window(self, self.screen, self.shell, version)

    def test_failing_newest_bundle_is_marked_bad_and_removed(self):
        self.shell.add_bundle("1.3.0", bundle_main("raise RuntimeError('1.3.0 is broken')"))
        self.shell.add_bundle("1.2.0", bundle_main())
        self.run_until_window("1.2.0")
        state = self.shell.state()
        self.assertEqual(state["bad"], ["1.3.0"])
        self.assertEqual(state["good"], "1.2.0")
        self.assertIsNone(state["trying"])
        self.assertFalse(os.path.exists(os.path.join(self.shell.bundles, "1.3.0")))
        self.assertTrue(os.path.isdir(os.path.join(self.shell.bundles, "1.2.0")))
        self.assertIn("ERROR launcher: 內容包 1.3.0 啟動失敗\n  Traceback", self.shell.log())

    def test_two_interrupted_starts_make_a_bundle_bad(self):
        self.shell.add_bundle("1.3.0", DIES_BEFORE_GOOD)
        self.shell.add_bundle("1.2.0", bundle_main())
        for strike in (1, 2):
            self.shell.start()
            self.assertEqual(self.shell.wait(), 3, self.shell.stderr())
            state = self.shell.state()
            self.assertEqual(state["trying"], "1.3.0")
            if strike == 2:
                self.assertEqual(state["strikes"], {"1.3.0": 1})
                self.assertEqual(state["bad"], [])
        # Third start: the second strike makes 1.3.0 bad, and 1.2.0 runs.
        self.run_until_window("1.2.0")
        state = self.shell.state()
        self.assertEqual(state["bad"], ["1.3.0"])
        self.assertEqual(state["good"], "1.2.0")
        self.assertEqual(state["strikes"], {"1.3.0": 2})

    def test_target_below_the_newest_skips_it_without_marking_it_bad(self):
        # A server that names 1.2.0, the version already on disk: no download.
        server = harness.StaticServer({"/api/app/latest": {"version": "1.2.0"}})
        self.addCleanup(server.stop)
        self.shell.write_settings({"server_url": server.url})
        self.shell.add_bundle("1.3.0", bundle_main())
        self.shell.add_bundle("1.2.0", bundle_main())
        self.run_until_window("1.2.0")
        state = self.shell.state()
        self.assertEqual(state["bad"], [])
        # 1.3.0 was neither started nor judged: the one line naming it is the
        # clean-up's, which removed its folder (it is not the last good version).
        lines = [line for line in self.shell.log().splitlines() if "內容包 1.3.0" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("INFO launcher: 已清除不再需要的內容包 1.3.0", lines[0])
        self.assertFalse(os.path.exists(os.path.join(self.shell.bundles, "1.3.0")))
        self.assertTrue(server.requests[0].startswith("/api/app/latest?shell=1&os=mac&current=1.3.0"))


@needs_display
class SingleInstance(unittest.TestCase):
    def setUp(self):
        self.screen = Screen()
        self.first = Shell()
        self.second = None

    def tearDown(self):
        if self.second:
            self.second.cleanup()
        self.first.cleanup()
        self.screen.d.close()

    def test_second_start_shows_only_the_notice_and_leaves_the_first_alone(self):
        lock_file = os.path.join(self.first.data, "launcher.lock")
        with open(lock_file, "wb") as f:
            f.write(b"left over by an earlier run")
        self.first.start()
        main_window = self.screen.wait_for(self.first.proc.pid, harness.MAIN_SIZE)
        self.screen.wait_for(self.first.proc.pid, harness.SPLASH_SIZE, gone=True)
        harness.wait_until(lambda: (self.first.state() or {}).get("good") == "1.0.0")
        state_before = harness.read_bytes(os.path.join(self.first.bundles, "state.json"))
        listing_before = sorted(os.listdir(self.first.bundles))

        self.second = Shell(data_home=self.first.data_home, server=None)
        self.second.start()
        notice = self.screen.wait_for(self.second.proc.pid, harness.NOTICE_SIZE)
        self.screen.screenshot(notice, "already-running.png")
        self.assertEqual([(w, h) for (_, w, h) in self.screen.windows(self.second.proc.pid)],
                         [harness.NOTICE_SIZE])
        self.screen.close(notice)
        self.assertEqual(self.second.wait(), 0, self.second.stderr())

        self.assertIn("INFO launcher: App 已經在執行中", self.first.log())
        self.assertEqual(harness.read_bytes(lock_file), b"left over by an earlier run")
        self.assertEqual(harness.read_bytes(os.path.join(self.first.bundles, "state.json")), state_before)
        self.assertEqual(sorted(os.listdir(self.first.bundles)), listing_before)

        self.screen.close(main_window)
        self.assertEqual(self.first.wait(), 0)

    def test_killed_shell_leaves_the_lock_free(self):
        self.first.start()
        self.screen.wait_for(self.first.proc.pid, harness.MAIN_SIZE)
        self.first.proc.send_signal(signal.SIGKILL)
        self.first.wait()
        self.second = Shell(data_home=self.first.data_home, server=None)
        self.second.start()
        window = self.screen.wait_for(self.second.proc.pid, harness.MAIN_SIZE)
        self.screen.close(window)
        self.assertEqual(self.second.wait(), 0, self.second.stderr())
        self.assertNotIn("App 已經在執行中", self.second.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
