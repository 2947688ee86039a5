"""The shell's start-up, end to end: real binary, real windows under X."""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Screen, Shell, bundle_main, needs_display  # noqa: E402


@needs_display
class StartUp(unittest.TestCase):
    def setUp(self):
        self.screen = Screen()
        self.shells = []

    def tearDown(self):
        for shell in self.shells:
            shell.cleanup()
        self.screen.d.close()

    def shell(self, **kwargs):
        shell = Shell(**kwargs)
        self.shells.append(shell)
        return shell

    def test_builtin_bundle_runs_and_closing_its_window_exits_cleanly(self):
        shell = self.shell().start()
        window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE)
        self.screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE, gone=True)
        self.screen.screenshot(window, "builtin-main-window.png")
        self.screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())

        log = shell.log()
        lines = log.splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, harness.LOG_LINE)
        self.assertIn(" WARNING launcher: 檢查更新失敗：", log)
        self.assertIn(" INFO launcher: 內容包 1.0.0 已啟動（外殼 1）", log)
        self.assertIn(" INFO client: 青梧羅盤 1.0.0 已啟動", log)
        self.assertIn(" INFO client: 青梧羅盤 1.0.0 正在結束", log)
        self.assertEqual(shell.state()["good"], "1.0.0")
        self.assertIsNone(shell.state()["trying"])

    def test_splash_shows_while_the_bundle_starts(self):
        shell = self.shell()
        # A bundle that takes its time, so the splash can be looked at.
        shell.add_bundle("1.1.0", bundle_main("time.sleep(6)"))
        shell.start()
        splash = self.screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE)
        self.screen.screenshot(splash, "splash.png")
        window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE)
        self.screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE, gone=True)
        self.screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())
        self.assertIn("bundle 1.1.0 shutdown", shell.log())

    def test_every_bundle_failing_shows_the_error_window(self):
        shell = self.shell()
        # An installed folder of the built-in version takes the built-in's place,
        # so this failing bundle is the only candidate.
        shell.add_bundle("1.0.0", bundle_main("raise RuntimeError('壞掉了')"))
        shell.start()
        error = self.screen.wait_for(shell.proc.pid, harness.ERROR_SIZE)
        self.screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE, gone=True)
        self.screen.screenshot(error, "error-window.png")
        self.screen.close(error)
        self.assertEqual(shell.wait(), 0, shell.stderr())
        log = shell.log()
        self.assertIn(" ERROR launcher: 內容包 1.0.0 啟動失敗\n  Traceback (most recent call last):", log)
        self.assertIn("RuntimeError: 壞掉了", log)
        self.assertIn(" ERROR launcher: 無法啟動\n", log)
        self.assertIn("所有內容包都無法啟動", log)

    def test_closing_the_splash_during_the_start_cancels_without_error(self):
        shell = self.shell()
        # The start runs on for a while after the close, but ends within the
        # five seconds the shell waits for it once its last window is gone.
        shell.add_bundle("1.1.0", bundle_main("log.info('launching')\ntime.sleep(3)\nraise RuntimeError('late')"))
        shell.start()
        splash = self.screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE)
        # Closed once the bundle runs: a close during the update check would
        # rightly end the start before any bundle is tried.
        harness.wait_until(lambda: "launching" in shell.log(), timeout=30)
        self.screen.close(splash)
        self.assertEqual(shell.wait(), 0, shell.stderr())
        log = shell.log()
        self.assertNotIn("無法啟動\n", log)
        self.assertIn("內容包 1.1.0 啟動失敗", log)
        # The cancelled sequence never tried the built-in bundle.
        self.assertNotIn("內容包 1.0.0 已啟動", log)

    def test_failing_shutdown_action_gives_a_failure_status(self):
        shell = self.shell()
        shell.add_bundle("1.1.0", bundle_main(shutdown=False) + "    return lambda: 1 / 0\n")
        shell.start()
        window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE)
        self.screen.close(window)
        self.assertNotEqual(shell.wait(), 0)
        self.assertIn("ZeroDivisionError", shell.stderr())

    def test_errors_before_the_splash_end_without_a_window(self):
        shell = self.shell()
        # A file where the data folder must be.
        shutil.rmtree(shell.data)
        with open(shell.data, "w") as f:
            f.write("not a folder")
        shell.start()
        self.assertEqual(shell.wait(), 1)
        self.assertIn("korvalin:", shell.stderr())
        self.assertEqual(self.screen.windows(shell.proc.pid), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
