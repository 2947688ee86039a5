"""The reference nginx configuration (deploy/nginx) serving a published site:
the answer chosen by the os argument, content types and cache lifetimes, the
index's precompressed form, and nothing else of the site reachable, neither its
dot files nor an answer a cache could keep for a file not published yet."""

import gzip
import http.client
import os
import re
import shutil
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_server import UpdateServer, make_bundle, make_pki, publish, release_tool  # noqa: E402

MAIN = "def launch(toolkit, info):\n    return None\n"
IMMUTABLE = "public, max-age=31536000, immutable"
SECRET = "password=hunter2\n"
DOT_FILES = [".git/config", ".env", "api/app/bundle/.env", "api/app/bundle/.git/config",
             "api/app/bundle/.1.0.0.zip.index", "api/app/bundle/.~tmp~/2.0.0.zip"]


class NginxSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="korvalin-nginx-")
        pki = make_pki(os.path.join(cls.work, "pki"))
        cls.server = UpdateServer(cls.work, pki)
        keygen = release_tool("keygen", os.path.join(cls.work, "keys"))
        if keygen.returncode != 0:
            raise AssertionError("keygen failed: " + keygen.stderr)
        key = os.path.join(cls.work, "keys", "release-key.pem")
        site = cls.server.site
        publish(site, "1.0.0", make_bundle(cls.work, "1.0.0", MAIN), key)
        publish(site, "1.1.0", make_bundle(cls.work, "1.1.0", MAIN), key, extra=["--os", "win"])
        cls.context = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
        # What a careless deployment leaves in a site: a checkout's metadata,
        # secrets, a copy tool's half-moved file, beside the published files.
        for name in DOT_FILES:
            path = os.path.join(site, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(SECRET)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def get(self, path, headers=None):
        connection = http.client.HTTPSConnection("localhost", self.server.port, context=self.context, timeout=10)
        try:
            connection.request("GET", path, headers={"User-Agent": "Korvalin-shell/1", **(headers or {})})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def test_answer_is_chosen_by_the_os_argument(self):
        cases = [
            ("shell=1&os=win&current=1.0.0", "1.1.0"),
            ("shell=1&os=mac&current=1.0.0", "1.0.0"),   # no answer of its own
            ("shell=1&current=1.0.0", "1.0.0"),
            ("os=WIN", "1.0.0"),                          # names are lower case
            ("os=..%2F..%2Freleases%2F1.0.0.json", "1.0.0"),
            ("os=../../releases/1.0.0.json", "1.0.0"),
            ("os=win/../../../etc/passwd", "1.0.0"),
        ]
        for query, version in cases:
            with self.subTest(query=query):
                status, headers, body = self.get("/api/app/latest?" + query)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(headers["cache-control"], "no-store")
                self.assertIn(f'"version":"{version}"', body.decode())

    def test_bundles_are_cached_for_a_year(self):
        status, headers, body = self.get("/api/app/bundle/1.0.0.zip")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/zip")
        self.assertEqual(headers["cache-control"], IMMUTABLE)
        with open(os.path.join(self.server.site, "api", "app", "bundle", "1.0.0.zip"), "rb") as f:
            self.assertEqual(body, f.read())

    def test_ranges_of_archives_and_indexes_are_served_and_cached_for_a_year(self):
        for path, kind in [("/api/app/bundle/1.0.0.zip", "application/zip"),
                           ("/api/app/bundle/1.0.0.zip.index", "application/json")]:
            with self.subTest(path=path):
                with open(os.path.join(self.server.site, path.lstrip("/")), "rb") as f:
                    whole = f.read()
                status, headers, body = self.get(path, {"Range": "bytes=10-49"})
                self.assertEqual(status, 206)
                self.assertEqual(body, whole[10:50])
                self.assertEqual(headers["content-range"], f"bytes 10-49/{len(whole)}")
                self.assertEqual(headers["content-type"], kind)
                self.assertEqual(headers["cache-control"], IMMUTABLE)
        # Several ranges of an archive in one request: one multipart answer,
        # each part naming its range of the whole file; beyond 128 ranges the
        # whole file. An index is only ever fetched whole.
        path = "/api/app/bundle/1.0.0.zip"
        with open(os.path.join(self.server.site, path.lstrip("/")), "rb") as f:
            whole = f.read()
        status, headers, body = self.get(path, {"Range": "bytes=0-1,5-6,100-149"})
        self.assertEqual(status, 206)
        match = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", headers["content-type"])
        self.assertTrue(match, headers["content-type"])
        delimiter = b"\r\n--" + match.group(1).encode()
        expected = b"".join(
            delimiter + b"\r\nContent-Type: application/zip\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
            % (first, last, len(whole)) + whole[first:last + 1]
            for first, last in [(0, 1), (5, 6), (100, 149)]) + delimiter + b"--\r\n"
        self.assertEqual(body, expected)
        many = ",".join(f"{2 * i}-{2 * i}" for i in range(129))
        status, _, body = self.get(path, {"Range": "bytes=" + many})
        self.assertEqual((status, body), (200, whole))
        index = "/api/app/bundle/1.0.0.zip.index"
        with open(os.path.join(self.server.site, index.lstrip("/")), "rb") as f:
            whole = f.read()
        status, _, body = self.get(index, {"Range": "bytes=0-1,5-6"})
        self.assertEqual((status, body), (200, whole))
        # Compressed for a shell that asks, and only then; archives never are.
        # The body is publish's own .gz, sent as it is rather than compressed
        # anew on every request.
        status, headers, body = self.get(index, {"Accept-Encoding": "gzip"})
        self.assertEqual((status, headers.get("content-encoding")), (200, "gzip"))
        self.assertEqual(headers.get("vary"), "Accept-Encoding")
        with open(os.path.join(self.server.site, index.lstrip("/") + ".gz"), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertEqual(gzip.decompress(body), whole)
        self.assertLess(len(body), len(whole))
        self.assertIsNone(self.get(index)[1].get("content-encoding"))
        self.assertIsNone(self.get(path, {"Accept-Encoding": "gzip"})[1].get("content-encoding"))
        # The answer names the index beside the archive.
        _, _, body = self.get("/api/app/latest?shell=1&os=mac&current=1.0.0")
        self.assertIn('"index":"/api/app/bundle/1.0.0.zip.index"', body.decode())

    def test_nothing_else_is_served(self):
        for path in ["/", "/releases/1.0.0.json", "/api/app/latest-win", "/api/app/bundle/9.9.9.zip",
                     "/api/app/bundle/../../releases/1.0.0.json", "/api/app/", "/api/app/bundle/",
                     "/api/app/latest/x"]:
            with self.subTest(path=path):
                status, headers, _ = self.get(path)
                self.assertEqual(status, 404)
                self.assertEqual(headers.get("cache-control"), "no-store")

    def test_a_file_not_yet_published_is_not_cached(self):
        # A shell, or anyone, asking early for the next version: a cache that
        # kept this answer for a year would hide the release once published.
        cases = [
            ("/api/app/bundle/1.2.0.zip", {}),
            ("/api/app/bundle/1.2.0.zip", {"Range": "bytes=10-49"}),
            ("/api/app/bundle/1.2.0.zip.index", {}),
            ("/api/app/bundle/1.2.0.zip.index", {"Accept-Encoding": "gzip"}),
            ("/api/app/bundle/1.2.0.zip.index.gz", {}),
        ]
        for path, headers in cases:
            with self.subTest(path=path, headers=headers):
                status, answer, _ = self.get(path, headers)
                self.assertEqual(status, 404)
                self.assertEqual(answer.get("cache-control"), "no-store")
        # The published files keep their year, revalidated copies included.
        modified = self.get("/api/app/bundle/1.0.0.zip")[1]["last-modified"]
        for path, headers, expected in [
                ("/api/app/bundle/1.0.0.zip", {}, 200),
                ("/api/app/bundle/1.0.0.zip", {"Range": "bytes=0-9"}, 206),
                ("/api/app/bundle/1.0.0.zip.index", {"Accept-Encoding": "gzip"}, 200),
                ("/api/app/bundle/1.0.0.zip", {"If-Modified-Since": modified}, 304)]:
            with self.subTest(path=path, headers=headers):
                status, answer, _ = self.get(path, headers)
                self.assertEqual(status, expected)
                self.assertEqual(answer.get("cache-control"), IMMUTABLE)

    def test_dot_files_of_the_site_are_not_served(self):
        paths = ["/" + name for name in DOT_FILES] + [
            "/api/app/bundle/%2Eenv", "/api/app/bundle/%2egit/config",
            "/api/app/bundle/x/../.env", "/api/app/bundle/.git/"]
        for path in paths:
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 404)
                self.assertEqual(headers.get("cache-control"), "no-store")
                self.assertNotIn(SECRET.encode(), body)
        # The files beside them still are.
        self.assertEqual(self.get("/api/app/bundle/1.0.0.zip.index")[0], 200)


if __name__ == "__main__":
    unittest.main()
