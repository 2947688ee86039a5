"""The reference update server for tests: nginx on loopback, configured from
deploy/nginx's templates, serving a site written by korvalin-release publish."""

import os
import pwd
import socket
import subprocess
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KORVALIN_BUILD", "")
RELEASE_TOOL = os.environ.get("KORVALIN_RELEASE", os.path.join(BUILD, "korvalin-release"))
NGINX_DIR = os.path.join(ROOT, "deploy", "nginx")


def make_pki(folder):
    """A test CA and server certificates (see make_test_pki.sh)."""
    subprocess.run(["sh", os.path.join(ROOT, "tests", "net", "make_test_pki.sh"), folder], check=True)
    return folder


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UpdateServer:
    """nginx serving a publish site over TLS, from deploy/nginx's templates."""

    def __init__(self, workdir, pki):
        self.site = os.path.join(workdir, "site")
        self.run_dir = os.path.join(workdir, "nginx")
        os.makedirs(self.site)
        os.makedirs(self.run_dir)
        self.port = free_port()
        self.url = f"https://localhost:{self.port}"
        server_conf = os.path.join(self.run_dir, "korvalin-updates.conf")
        self._render("korvalin-updates.conf.in", server_conf,
                     SITE_ROOT=self.site, LISTEN=f"127.0.0.1:{self.port}", SERVER_NAME="localhost",
                     CERT=os.path.join(pki, "localhost.pem"), CERT_KEY=os.path.join(pki, "localhost.key"))
        self._render("nginx-standalone.conf.in", os.path.join(self.run_dir, "nginx.conf"),
                     RUN_DIR=self.run_dir, USER=_user(), SERVER_CONF=server_conf)
        self._stderr = open(os.path.join(self.run_dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(
            ["nginx", "-e", "stderr", "-p", self.run_dir, "-c", os.path.join(self.run_dir, "nginx.conf")],
            stdout=subprocess.DEVNULL, stderr=self._stderr)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("nginx did not start: " + self.errors())
                time.sleep(0.05)

    def _render(self, template, out, **values):
        text = subprocess.run([os.path.join(NGINX_DIR, "render.sh"), os.path.join(NGINX_DIR, template)]
                              + [f"{k}={v}" for k, v in values.items()],
                              check=True, capture_output=True, text=True).stdout
        with open(out, "w") as f:
            f.write(text)

    def errors(self):
        with open(os.path.join(self.run_dir, "stderr.txt"), errors="replace") as f:
            return f.read()

    def access_log(self):
        with open(os.path.join(self.run_dir, "access.log"), errors="replace") as f:
            return f.read()

    def settled_access_log(self):
        """The access log's lines once nginx has logged a request of the
        test's own, made after everything it waits on: nginx (one worker)
        logs each request as it finishes answering it, in order, so every
        earlier request is in them. The round trip's own line is left out."""
        self._round_trips = getattr(self, "_round_trips", 0) + 1
        path = f"/round-trip-{self._round_trips}"
        try:
            urllib.request.urlopen(self.url + path, timeout=10).close()
        except urllib.error.HTTPError:
            pass  # a 404 is an answer too
        deadline = time.monotonic() + 10
        while path not in self.access_log():
            if time.monotonic() > deadline:
                raise AssertionError(f"nginx never logged {path}")
            time.sleep(0.02)
        return [line for line in self.access_log().splitlines() if "/round-trip-" not in line]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self._stderr.close()


def _user():
    return pwd.getpwuid(os.getuid()).pw_name


def release_tool(*args, cwd=None, input=None):
    """Runs korvalin-release with `args`; its exit status and text output
    (a CompletedProcess). Every Python test drives the tool through here."""
    return subprocess.run([RELEASE_TOOL, *args], capture_output=True, text=True, cwd=cwd,
                          input=input)


def publish(site, version, bundle_dir=None, key=None, extra=()):
    args = ["publish", "--site", site, "--version", version, *extra]
    if bundle_dir:
        args += ["--key", key, bundle_dir]
    done = release_tool(*args)
    if done.returncode != 0:
        raise AssertionError(f"publish {version} failed: {done.stderr}")


def make_bundle(parent, version, main_py):
    folder = os.path.join(parent, "bundle-" + version)
    os.makedirs(os.path.join(folder, "client"))
    files = {"__init__.py": "", "version.py": f'VERSION = "{version}"\n', "main.py": main_py}
    for name, text in files.items():
        with open(os.path.join(folder, "client", name), "w", encoding="utf-8") as f:
            f.write(text)
    return folder
