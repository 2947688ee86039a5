"""What pages keep across starts of the real shell, and where it lands."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Shell, bundle_main, needs_display  # noqa: E402

# Each start reads what the bundle's page kept from the start before, keeps
# the running version in its place, tries the same in an HTML-string window,
# and ends by closing both windows.
STORING = """
page = toolkit.create_window('青梧羅盤', url='app://bundle/web/index.html', width=720, height=480)
kept = page.evaluate_js(
    "const before = localStorage.getItem('kept');"
    "localStorage.setItem('kept', 'from ' + document.title); before")
inline = toolkit.create_window('inline', html='<p>inline</p>', width=200, height=100)
stored = inline.evaluate_js(
    "let answer; try { localStorage.setItem('kept', 'inline');"
    " answer = 'stored ' + window.origin; } catch (e) { answer = e.name; } answer")
log.info('kept=%s inline=%s', kept, stored)
inline.destroy()
page.destroy()
"""


def page(version):
    return {"web/index.html": f"<!doctype html><title>{version}</title><p>{version}</p>"}


@needs_display
class WebStorage(unittest.TestCase):
    def setUp(self):
        self.shell = Shell()
        self.cache_home = tempfile.mkdtemp(prefix="korvalin-e2e-cache-")
        os.environ["XDG_CACHE_HOME"] = self.cache_home

    def tearDown(self):
        del os.environ["XDG_CACHE_HOME"]
        self.shell.cleanup()
        shutil.rmtree(self.cache_home, ignore_errors=True)

    def run_once(self):
        self.shell.start()
        self.assertEqual(self.shell.wait(), 0, self.shell.stderr())
        lines = re.findall(r"kept=(.*) inline=(.*)", self.shell.log())
        self.assertTrue(lines, self.shell.log())
        return lines[-1]

    def test_bundle_pages_keep_local_storage_across_starts_and_versions(self):
        body = bundle_main(STORING, window=False)
        self.shell.add_bundle("1.2.0", body, extra=page("1.2.0"))
        first = self.run_once()
        self.assertEqual(first[0], "None")
        # An HTML string has no origin of its own: it may store nothing.
        self.assertEqual(first[1], "SecurityError")

        self.assertEqual(self.run_once()[0], "from 1.2.0")

        # A new version's pages have the same app://bundle/ origin.
        self.shell.add_bundle("1.3.0", body, extra=page("1.3.0"))
        self.assertEqual(self.run_once(), ("from 1.2.0", "SecurityError"))
        self.assertIn("內容包 1.3.0 已啟動", self.shell.log())
        self.assertEqual(self.run_once()[0], "from 1.3.0")

        # Everything the shell and its engine wrote is in the data folder and
        # the cache folder, both named for the shell; nothing beside them.
        self.assertEqual(sorted(os.listdir(self.shell.data_home)), ["Korvalin", "stderr.txt"])
        # The graphics driver and desktop services (mesa, dconf, at-spi) keep
        # caches there too, as they see fit; of the shell's, only its own
        # folder may be there, not the engine's folder named by the program.
        ours = [name for name in os.listdir(self.cache_home) if "korvalin" in name.lower()]
        self.assertEqual(ours, ["Korvalin"])
        self.assertTrue(os.path.isdir(os.path.join(self.shell.data, "webdata")))
        self.assertEqual(os.listdir(os.path.join(self.cache_home, "Korvalin")), ["webcache"])


if __name__ == "__main__":
    unittest.main()
