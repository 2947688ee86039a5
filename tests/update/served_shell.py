"""The set-up shared by the end-to-end update tests: the reference nginx
serving a site of their own, a shell that trusts the test CA through the
platform's store, and the screen its windows appear on."""
import os
import shutil
import tempfile
import unittest

import harness
from harness import Screen, Shell
from update_server import UpdateServer, make_pki


class ServedShellCase(unittest.TestCase):
    WORK_PREFIX = "korvalin-e2e-"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.WORK_PREFIX)
        pki = make_pki(os.path.join(self.work, "pki"))
        self._saved_cert_file = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = os.path.join(pki, "ca.pem")
        self.server = UpdateServer(self.work, pki)
        self.screen = Screen()
        self.shell = Shell(binary=harness.E2E_BIN, server=self.server.url)

    def tearDown(self):
        self.shell.cleanup()
        self.screen.d.close()
        self.server.stop()
        if self._saved_cert_file is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = self._saved_cert_file
        shutil.rmtree(self.work, ignore_errors=True)
