"""A real update, end to end: nginx on loopback with the repository's
configuration and a test CA, releases published with korvalin-release, and
the real shell (trusting the build's test release key) downloading,
verifying, installing and starting them under X."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import bundle_main, needs_display  # noqa: E402
from update_server import make_bundle, BUILD  # noqa: E402
import update_server  # noqa: E402
from served_shell import ServedShellCase  # noqa: E402

RELEASE_KEY = os.path.join(BUILD, "e2e-release.pem")


def publish(site, version, bundle_dir=None, extra=()):
    update_server.publish(site, version, bundle_dir, RELEASE_KEY, extra)


@needs_display
class RealUpdate(ServedShellCase):
    WORK_PREFIX = "korvalin-e2e-update-"

    def start_and_close(self, version):
        harness.run_bundle_window(self, self.screen, self.shell, version)

    def publish_releases(self, newer_marks_good):
        # 1.0.0 is the built-in version of a development run; it is published
        # first, as the release that a withdrawal goes back to (below a
        # release a test may have announced already, hence --withdraw).
        publish(self.server.site, "1.0.0", make_bundle(self.work, "1.0.0", bundle_main()),
                extra=["--withdraw"])
        publish(self.server.site, "1.1.0",
                make_bundle(self.work, "1.1.0", bundle_main(mark_good=newer_marks_good)))

    def check_first_start_installs_the_release(self):
        self.start_and_close("1.1.0")
        log = self.shell.log()
        self.assertIn("INFO launcher: 已下載內容包 1.1.0", log)
        self.assertNotIn("WARNING", log)
        verified = os.path.join(self.shell.bundles, "1.1.0", ".verified")
        self.assertTrue(os.path.isfile(verified))
        access = self.server.access_log()
        self.assertIn("GET /api/app/latest?shell=1&os=mac&current=1.0.0 ", access)
        self.assertIn("GET /api/app/bundle/1.1.0.zip ", access)
        self.assertIn('"Korvalin-shell/1"', access)

    def test_release_is_installed_and_a_withdrawal_goes_back(self):
        self.publish_releases(newer_marks_good=False)
        self.check_first_start_installs_the_release()

        # Withdraw: announce 1.0.0 again. 1.1.0 never reported a good start,
        # so it is not the last good version and is cleaned away.
        publish(self.server.site, "1.0.0", extra=["--withdraw"])
        self.start_and_close("1.0.0")
        self.assertFalse(os.path.exists(os.path.join(self.shell.bundles, "1.1.0")))
        self.assertEqual(self.shell.log().count("已下載內容包"), 1)

    def test_a_withdrawn_release_that_was_good_stays_on_disk(self):
        # Withdrawing to a release that does not confirm its start (1.0.5)
        # keeps "good" at 1.1.0 when the clean-up runs. (Going back to the
        # built-in bundle would race with its own mark_good, which makes
        # itself the last good version.)
        publish(self.server.site, "1.0.5", make_bundle(self.work, "1.0.5", bundle_main(mark_good=False)))
        self.publish_releases(newer_marks_good=True)
        self.check_first_start_installs_the_release()
        self.assertEqual(self.shell.state()["good"], "1.1.0")

        publish(self.server.site, "1.0.5", extra=["--withdraw"])
        self.start_and_close("1.0.5")
        self.assertIn("INFO launcher: 已下載內容包 1.0.5", self.shell.log())
        self.assertEqual(self.shell.state()["good"], "1.1.0")
        self.assertTrue(os.path.isfile(os.path.join(self.shell.bundles, "1.1.0", ".verified")))

if __name__ == "__main__":
    unittest.main()
