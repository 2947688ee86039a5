"""Updates that fetch only what changed, end to end: nginx on loopback with
the repository's configuration, releases published with korvalin-release,
and the real shell under X. The first update downloads the whole archive;
the next, after a release that changed one file of many, fetches the index
and its ranges in one request, counted from nginx's access log, and starts the new
release. A broken index ends in one warning and the whole download."""

import json
import os
import random
import re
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
FILES = 120
# "GET <path> HTTP/x" <status> <body bytes>, from nginx's combined format.
ACCESS = re.compile(r'"GET (\S+) HTTP/[\d.]+" (\d{3}) (\d+)')


def many_files_bundle(work, version, changed=()):
    """A bundle with FILES data modules of a few kilobytes each; the modules
    in `changed` differ from the first release's."""
    folder = make_bundle(work, version, bundle_main())
    data = os.path.join(folder, "client", "data")
    os.makedirs(data)
    for i in range(FILES):
        rng = random.Random(i + (1000 if i in changed else 0))
        text = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz \n") for _ in range(3000 + 13 * i))
        with open(os.path.join(data, f"m{i:03}.txt"), "w") as f:
            f.write(text)
    return folder


@needs_display
class PartialUpdate(ServedShellCase):
    WORK_PREFIX = "korvalin-e2e-partial-"

    def publish(self, version, changed=()):
        update_server.publish(self.server.site, version, many_files_bundle(self.work, version, changed),
                              RELEASE_KEY)

    def archive(self, version):
        return os.path.join(self.server.site, "api", "app", "bundle", f"{version}.zip")

    def requests(self):
        """(path, status, body bytes sent) of every GET nginx answered."""
        return [(m.group(1), int(m.group(2)), int(m.group(3)))
                for m in ACCESS.finditer(self.server.access_log())]

    def first_update_downloads_the_whole_archive(self):
        self.publish("1.1.0")
        harness.run_bundle_window(self, self.screen, self.shell, "1.1.0")
        log = self.shell.log()
        self.assertIn("INFO launcher: 已下載內容包 1.1.0", log)
        self.assertNotIn("部分下載", log)
        self.assertIn(("/api/app/bundle/1.1.0.zip", 200, os.path.getsize(self.archive("1.1.0"))),
                      self.requests())
        with open(os.path.join(self.shell.bundles, "1.1.0", ".archive.zip"), "rb") as kept, \
                open(self.archive("1.1.0"), "rb") as published:
            self.assertEqual(kept.read(), published.read())

    def test_a_release_changing_one_file_is_fetched_in_one_range_request(self):
        self.first_update_downloads_the_whole_archive()

        self.publish("1.2.0", changed={57})
        harness.run_bundle_window(self, self.screen, self.shell, "1.2.0")

        log = self.shell.log()
        self.assertIn("INFO launcher: 已下載內容包 1.2.0", log)
        self.assertIn("INFO launcher: 部分下載 1.2.0：", log)
        self.assertNotIn("WARNING", log)
        archive = [r for r in self.requests() if r[0].startswith("/api/app/bundle/1.2.0.zip")]
        ranges = [r for r in archive if r[0] == "/api/app/bundle/1.2.0.zip"]
        self.assertTrue(ranges)
        self.assertTrue(all(status == 206 for _, status, _ in ranges), ranges)
        # The changed module, the version module and the central directory,
        # in one multipart answer: the index and one range request.
        self.assertEqual(len(ranges), 1, ranges)
        self.assertRegex(log, r"INFO launcher: 部分下載 1\.2\.0：重用 \d+/\d+ 個項目，收到 \d+ 位元組，2 次請求")
        self.assertIn(("/api/app/bundle/1.2.0.zip.index", 200), [r[:2] for r in archive])
        sent = sum(size for _, _, size in archive)
        size = os.path.getsize(self.archive("1.2.0"))
        self.assertLess(sent, size // 5, f"{sent} bytes sent for an archive of {size}")
        with open(os.path.join(self.shell.bundles, "1.2.0", ".archive.zip"), "rb") as kept, \
                open(self.archive("1.2.0"), "rb") as published:
            self.assertEqual(kept.read(), published.read())

    def test_a_broken_index_ends_in_one_warning_and_the_whole_download(self):
        self.first_update_downloads_the_whole_archive()

        self.publish("1.2.0", changed={3})
        index_file = self.archive("1.2.0") + ".index"
        with open(index_file) as f:
            index = json.load(f)
        index["records"][5][0] += 1  # overlaps its neighbour
        with open(index_file, "w") as f:
            json.dump(index, f)
        # Else nginx sends the shell publish's .gz of the intact index.
        os.remove(index_file + ".gz")
        harness.run_bundle_window(self, self.screen, self.shell, "1.2.0")

        log = self.shell.log()
        self.assertEqual(log.count("WARNING"), 1, log)
        self.assertIn("WARNING launcher: 內容包 1.2.0 部分下載失敗，改為完整下載：索引無效", log)
        self.assertIn("INFO launcher: 已下載內容包 1.2.0", log)
        self.assertIn(("/api/app/bundle/1.2.0.zip", 200, os.path.getsize(self.archive("1.2.0"))),
                      self.requests())


if __name__ == "__main__":
    unittest.main()
