"""The shell's exit, end to end: bundle threads that outlive the last window."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Screen, Shell, needs_display  # noqa: E402

STARTS = 20

# A bundle whose threads keep working after its window has closed: a
# non-daemon thread uses the toolkit once the GUI loop has ended (its
# shutdown action, which runs then, says so) and then records that it
# finished; a daemon thread is still calling the toolkit and LauncherInfo
# while the runtime finalises.
LATE_THREAD_BUNDLE = r'''
import logging, threading

RECORD = {record!r}

def launch(toolkit, info):
    window = toolkit.create_window("青梧羅盤", "<p>late threads</p>", width=720, height=480)
    closed = threading.Event()
    loop_ended = threading.Event()
    window.on_closed(closed.set)
    info.mark_good()
    logging.getLogger("late").info("late threads subscribed")

    def late():
        loop_ended.wait()
        extra = toolkit.create_window("青梧羅盤", "<p>too late</p>", width=300, height=200)
        calls = []
        extra.on_closed(lambda: calls.append("closed"))
        extra.destroy()
        # One more call through the toolkit after the destroy: a close it
        # reported late would be in `calls` by its answer (None after the loop).
        answer = extra.evaluate_js("1")
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(f"finished {{type(extra).__name__}} {{info.bundle_version}} {{calls}} {{answer}}\n")

    def busy():
        closed.wait()
        while True:
            toolkit.create_window("青梧羅盤", "", width=10, height=10).destroy()
            info.mark_good()

    threading.Thread(target=late, name="late").start()
    threading.Thread(target=busy, name="busy", daemon=True).start()
    return loop_ended.set
'''


@needs_display
class CleanExit(unittest.TestCase):
    def setUp(self):
        self.screen = Screen()
        self.addCleanup(self.screen.d.close)

    def test_late_bundle_threads_finish_and_every_exit_is_clean(self):
        work = tempfile.mkdtemp(prefix="korvalin-e2e-exit-")
        record = os.path.join(work, "record.txt")
        shell = Shell()
        self.addCleanup(shell.cleanup)
        shell.add_bundle("1.1.0", LATE_THREAD_BUNDLE.format(record=record))
        for start in range(STARTS):
            with self.subTest(start=start):
                if os.path.exists(record):
                    os.remove(record)
                shell.start()
                window = self.screen.wait_for(shell.proc.pid, harness.MAIN_SIZE)
                # Closed only once the bundle listens for the close.
                harness.wait_until(lambda: shell.log().count("late threads subscribed") == start + 1,
                                   timeout=30)
                self.screen.close(window)
                status = shell.wait()
                stderr = shell.stderr()
                self.assertEqual(status, 0, stderr)
                self.assertNotIn("terminate", stderr)
                with open(record, encoding="utf-8") as f:
                    # The window made after the loop ended never shows,
                    # never reports a close and evaluates nothing.
                    self.assertEqual(f.read(), "finished Window 1.1.0 [] None\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
