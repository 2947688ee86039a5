"""A second start of the real shell while one runs: the notice as before, and
the running shell hears of it. Runs on a display of its own that openbox
manages (tests/support/with_window_manager): raising a window needs a window
manager."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Screen, Shell, bundle_main, needs_display  # noqa: E402

try:
    from Xlib import X
except ImportError:  # pragma: no cover - ./dev installs python3-xlib
    X = None


class ManagedScreen(Screen):
    """The display under a window manager, which puts each top-level window
    into a frame of its own: clients are found through _NET_CLIENT_LIST."""

    def atom(self, name):
        return self.d.intern_atom(name)

    def root_list(self, name):
        value = self.root.get_full_property(self.atom(name), X.AnyPropertyType)
        return list(value.value) if value else []

    def top_level(self):
        return [self.d.create_resource_object("window", wid)
                for wid in self.root_list("_NET_CLIENT_LIST")]

    def above(self, upper, lower):
        """Whether `upper` is stacked above `lower`, as the manager says."""
        order = self.root_list("_NET_CLIENT_LIST_STACKING")  # bottom to top
        return upper.id in order and lower.id in order and order.index(upper.id) > order.index(lower.id)

    def other_window(self):
        """A window of another program, mapped over everything."""
        w = self.root.create_window(100, 100, 600, 400, 0, self.d.screen().root_depth,
                                    X.InputOutput, X.CopyFromParent,
                                    background_pixel=self.d.screen().white_pixel)
        w.set_wm_name("another program")
        w.map()
        self.d.sync()
        return w


@needs_display
class SecondStart(unittest.TestCase):
    def setUp(self):
        self.screen = ManagedScreen()
        self.first = Shell()
        self.second = None
        self.marker = os.path.join(self.first.data_home, "second-starts.txt")

    def tearDown(self):
        if self.second:
            self.second.cleanup()
        self.first.cleanup()
        self.screen.d.close()

    def start_second(self):
        """A second start: its notice shows, the user closes it, it ends."""
        self.second = Shell(data_home=self.first.data_home, server=None)
        self.second.start()
        notice = self.screen.wait_for(self.second.proc.pid, harness.NOTICE_SIZE)
        self.assertEqual([(w, h) for (_, w, h) in self.screen.windows(self.second.proc.pid)],
                         [harness.NOTICE_SIZE])
        self.screen.close(notice)
        self.assertEqual(self.second.wait(), 0, self.second.stderr())
        self.assertIn("INFO launcher: App 已經在執行中", self.second.log())

    def marks(self):
        if not os.path.exists(self.marker):
            return []
        return harness.read_bytes(self.marker).decode().splitlines()

    def test_the_running_bundles_subscriber_runs_once_per_second_start(self):
        body = (f"def second_start():\n"
                f"    with open({self.marker!r}, 'a') as f:\n"
                f"        f.write(threading.current_thread().name + '\\n')\n"
                f"import threading\n"
                f"toolkit.on_second_start(second_start)")
        self.first.add_bundle("1.0.0", bundle_main(body))
        self.first.start()
        main_window = self.screen.wait_for(self.first.proc.pid, harness.MAIN_SIZE)

        self.start_second()
        harness.wait_until(lambda: len(self.marks()) >= 1)
        # A second one is counted once more: the first was counted once.
        self.start_second()
        harness.wait_until(lambda: len(self.marks()) >= 2)
        self.assertEqual(self.marks(), ["bridge", "bridge"])
        self.assertEqual(self.first.log().count("第二次啟動：交給執行中的程式"), 2)
        self.assertTrue(os.path.exists(os.path.join(self.first.data, "launcher.sock")))

        self.screen.close(main_window)
        self.assertEqual(self.first.wait(), 0, self.first.stderr())
        self.assertFalse(os.path.exists(os.path.join(self.first.data, "launcher.sock")))

    def test_without_a_subscriber_the_running_window_comes_forward(self):
        self.first.add_bundle("1.0.0", bundle_main())
        self.first.start()
        main_window = self.screen.wait_for(self.first.proc.pid, harness.MAIN_SIZE)
        self.screen.wait_for(self.first.proc.pid, harness.SPLASH_SIZE, gone=True)
        other = self.screen.other_window()
        # The control: the other program's window is on top first.
        harness.wait_until(lambda: self.screen.above(other, main_window), timeout=30)

        self.start_second()
        harness.wait_until(lambda: self.screen.above(main_window, other), timeout=30)

        other.destroy()
        self.screen.d.sync()
        self.screen.close(main_window)
        self.assertEqual(self.first.wait(), 0, self.first.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
