"""Slow and misbehaving update servers, end to end: the real shell under X
against a loopback server that trickles its answers, holds a download just
above the minimum rate, or sends control characters. No start is held
hostage, and nothing raw reaches the log."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Screen, Shell, StaticServer, bundle_main, needs_display, redirect, trickle  # noqa: E402

LATEST = "/api/app/latest"
BUNDLE = "/api/app/bundle/1.2.0.zip"
RELEASE = {"version": "1.2.0", "url": BUNDLE, "sha256": "0" * 64, "signature": "AAAA"}


def steady(rate, length):
    """An answer that announces `length` bytes and sends them at `rate` bytes
    a second, a tenth of a second's worth at a time, until the client goes
    away: above the shell's minimum rate, far too slow to finish."""
    def answer(handler, stopping):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/zip")
        handler.send_header("Content-Length", str(length))
        handler.end_headers()
        piece = b"x" * (rate // 10)
        try:
            for _ in range(length // len(piece)):
                handler.wfile.write(piece)
                handler.wfile.flush()
                if stopping.wait(0.1):
                    break
        except OSError:  # the shell gave up and hung up
            pass
    return answer


@needs_display
class SlowServer(unittest.TestCase):
    def setUp(self):
        self.screen = Screen()
        self.addCleanup(self.screen.d.close)

    def serve(self, answers):
        server = StaticServer(answers)
        self.addCleanup(server.stop)
        return server

    def shell(self, server, **kwargs):
        shell = Shell(server=server.url, **kwargs)
        self.addCleanup(shell.cleanup)
        return shell

    def start_within(self, shell, seconds):
        """Starts the shell and returns the bundle's main window, which must
        be up within `seconds`."""
        began = time.monotonic()
        shell.start()
        window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE, timeout=seconds)
        return window, time.monotonic() - began

    def close_and_check(self, shell, window):
        self.screen.close(window)
        self.assertEqual(shell.wait(), 0, shell.stderr())

    def test_a_trickling_query_is_given_up_after_ten_seconds(self):
        server = self.serve({LATEST: trickle()})
        shell = self.shell(server)
        window, took = self.start_within(shell, 40)
        self.assertGreater(took, 9)
        self.close_and_check(shell, window)
        self.assertIn(" WARNING launcher: 檢查更新失敗：逾時：10 秒內沒有完成\n", shell.log())
        self.assertIn("內容包 1.0.0 已啟動", shell.log())

    def test_a_trickling_download_is_given_up_by_its_average_rate(self):
        server = self.serve({LATEST: RELEASE, BUNDLE: trickle(byte=b"x", length=200000)})
        shell = self.shell(server)
        window, took = self.start_within(shell, 50)
        self.assertGreater(took, 19)
        self.close_and_check(shell, window)
        log = shell.log()
        self.assertIn(" WARNING launcher: 內容包 1.2.0 下載或驗證失敗：傳輸太慢", log)
        self.assertIn("內容包 1.0.0 已啟動", log)
        self.assertFalse(os.path.exists(os.path.join(shell.bundles, "1.2.0")))

    def test_a_download_held_at_1200_bytes_a_second_ends_at_the_steps_deadline(self):
        # 20 MB at 1,200 B/s would take about five hours; the minimum-rate
        # bound never fires. The whole update step ends after 60 s.
        server = self.serve({LATEST: RELEASE, BUNDLE: steady(1200, 20_000_000)})
        shell = self.shell(server)
        window, took = self.start_within(shell, 80)
        self.assertGreater(took, 55)
        self.close_and_check(shell, window)
        log = shell.log()
        self.assertEqual(log.count(" WARNING "), 1, log)
        self.assertIn(" WARNING launcher: 更新逾時，已放棄：60 秒內沒有完成，沿用已安裝的內容包\n", log)
        self.assertNotIn("傳輸太慢", log)
        self.assertIn("內容包 1.0.0 已啟動", log)
        self.assertFalse(os.path.exists(os.path.join(shell.bundles, "1.2.0")))

    def test_closing_the_splash_during_a_trickle_ends_the_process_and_frees_the_lock(self):
        for name, answers in (("query", {LATEST: trickle()}),
                              ("download", {LATEST: RELEASE, BUNDLE: trickle(byte=b"x", length=200000)})):
            with self.subTest(name):
                server = self.serve(answers)
                shell = self.shell(server)
                shell.start()
                splash = self.screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE)
                time.sleep(1)  # well inside the trickle
                closed = time.monotonic()
                self.screen.close(splash)
                self.assertEqual(shell.wait(timeout=10), 0, shell.stderr())
                self.assertLess(time.monotonic() - closed, 4)
                self.assertEqual(self.screen.windows(shell.proc.pid), [])
                self.assertNotIn("無法啟動", shell.log())
                # No attempt had begun, so none counts against a bundle.
                state = shell.state()
                self.assertTrue(state is None or state.get("trying") is None, state)

                # The lock is free: the next start shows the bundle, not the
                # notice that the application is already open.
                shell.write_settings({"server_url": harness.NO_SERVER})
                window, _ = self.start_within(shell, 30)
                self.close_and_check(shell, window)
                self.assertNotIn("App 已經在執行中", shell.log())

    def test_a_launch_that_never_returns_does_not_outlive_the_closed_splash(self):
        server = self.serve({})
        shell = self.shell(server)
        shell.add_bundle("1.1.0", bundle_main("while True:\n    time.sleep(0.1)", window=False))
        shell.start()
        splash = self.screen.wait_for(shell.proc.pid, harness.SPLASH_SIZE)
        harness.wait_until(lambda: (shell.state() or {}).get("trying") == "1.1.0", timeout=30)
        closed = time.monotonic()
        self.screen.close(splash)
        self.assertEqual(shell.wait(timeout=20), 0, shell.stderr())
        # Five seconds of grace, and a loaded machine besides.
        self.assertLess(time.monotonic() - closed, 15)
        self.assertIn("秒後仍未結束", shell.log())
        # The attempt stays recorded, so the next start counts it.
        self.assertEqual(shell.state()["trying"], "1.1.0")

    def test_control_characters_in_a_servers_text_are_escaped_in_the_log(self):
        server = self.serve({LATEST: redirect("/moved\x1b[31m\x07")})
        shell = self.shell(server)
        window, _ = self.start_within(shell, 30)
        self.close_and_check(shell, window)
        raw = harness.read_bytes(os.path.join(shell.data, "launcher.log"))
        self.assertIn(b"\\x1b[31m", raw)
        for line in raw.decode("utf-8").splitlines():
            self.assertRegex(line, harness.LOG_LINE)
            self.assertFalse(any(ord(ch) < 0x20 or ord(ch) == 0x7F for ch in line), repr(line))


if __name__ == "__main__":
    unittest.main(verbosity=2)
