"""The release tool's command line as operators use it: each case is one
command against a copy of a prepared site, with the exit status, the message
and what the site holds afterwards. A refused command must leave every file
of the site as it was."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from doc_blocks import shell_blocks  # noqa: E402
from update_server import RELEASE_TOOL, make_bundle, release_tool as tool  # noqa: E402

MAIN = "def launch(toolkit, info):\n    return None\n"


def ok(*args):
    done = tool(*args)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed: {done.stderr}")
    return done.stdout.strip()


def tree(folder):
    """{relative path: bytes} of every file below `folder`."""
    found = {}
    for parent, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def answer(site, name="latest"):
    import json
    with open(os.path.join(site, "api", "app", name)) as f:
        return json.load(f)


class ReleaseCommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="korvalin-release-cli-")
        w = cls.work
        cls.root_public = ok("keygen", "--root", os.path.join(w, "root"))
        cls.other_root = ok("keygen", "--root", os.path.join(w, "other-root"))
        cls.keys = {}
        for version in (1, 2):
            folder = os.path.join(w, f"key{version}")
            ok("keygen", folder)
            certificate = os.path.join(w, f"key{version}.json")
            with open(certificate, "w") as f:
                f.write(ok("certify", "--root", os.path.join(w, "root", "root-key.pem"),
                           "--key", ok("public-key", os.path.join(folder, "release-key.pem")),
                           "--version", str(version)))
            cls.keys[version] = (os.path.join(folder, "release-key.pem"), certificate)
        cls.bundles = {v: make_bundle(w, v, MAIN) for v in ("1.0.0", "1.9.0", "2.0.0", "2.1.0", "2.2.0")}

        # The prepared sites: 2.0.0 announced (1.0.0 before it, signed with
        # key version 1; 2.0.0 with version 2), and the same with 2.1.0 staged.
        cls.sites = {"empty": os.path.join(w, "sites", "empty")}
        os.makedirs(cls.sites["empty"])
        announced = os.path.join(w, "sites", "announced")
        ok(*cls.publish_args(announced, "1.0.0", 1), "--root-public", cls.root_public)
        ok(*cls.publish_args(announced, "2.0.0", 2))
        cls.sites["announced"] = announced
        staged = os.path.join(w, "sites", "staged")
        shutil.copytree(announced, staged)
        ok(*cls.publish_args(staged, "2.1.0", 2), "--stage", "10")
        cls.sites["staged"] = staged

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def publish_args(cls, site, version, key_version=None):
        args = ["publish", "--site", site, "--version", version]
        if key_version:
            key, certificate = cls.keys[key_version]
            args += ["--key", key, "--certificate", certificate, cls.bundles[version]]
        return args

    def test_publish_cases(self):
        P = self.publish_args
        root, other = self.root_public, self.other_root
        # (name, site, arguments (SITE stands for the copy), status, message, check)
        cases = [
            ("a lower version from a bundle is refused", "announced",
             lambda s: P(s, "1.9.0", 2), 1,
             r"announces 2\.0\.0; announcing 1\.9\.0 would withdraw it .*--withdraw", None),
            ("a lower published version is refused", "announced",
             lambda s: P(s, "1.0.0"), 1, r"would withdraw it", None),
            ("--withdraw withdraws and says which", "announced",
             lambda s: P(s, "1.0.0") + ["--withdraw"], 0, r"withdrawing 2\.0\.0",
             lambda s: answer(s)["version"] == "1.0.0"),
            ("the same version again is no withdrawal", "announced",
             lambda s: P(s, "2.0.0"), 0, r"now announces 2\.0\.0", None),
            ("dropping a staged release needs --withdraw", "staged",
             lambda s: P(s, "2.0.0"), 1, r"2\.1\.0 \(staged\)", None),
            ("... and with it the staged release is gone", "staged",
             lambda s: P(s, "2.0.0") + ["--withdraw"], 0, r"withdrawing 2\.1\.0 \(staged\)",
             lambda s: "staged" not in answer(s)),
            ("an older key version is refused", "announced",
             lambda s: P(s, "2.2.0", 1), 1,
             r"has version 1, but this site has published a release signed with version 2 "
             r"\(2\.0\.0\.json\).*--allow-old-key", None),
            ("... unless allowed", "announced",
             lambda s: P(s, "2.2.0", 1) + ["--allow-old-key"], 0, r"now announces 2\.2\.0", None),
            ("--os takes only the names shells send", "announced",
             lambda s: P(s, "2.0.0") + ["--os", "linux"], 1, r"--os takes win or mac", None),
            ("--os win writes the Windows answer", "announced",
             lambda s: P(s, "2.0.0") + ["--os", "win"], 0, r"latest-win now announces 2\.0\.0",
             lambda s: answer(s, "latest-win")["version"] == "2.0.0"),
            ("stage needs no root key again", "announced",
             lambda s: P(s, "2.1.0", 2) + ["--stage", "5"], 0, r"stages 2\.1\.0 for 5 %",
             lambda s: answer(s)["staged"]["percent"] == 5),
            ("promote needs no root key again", "staged",
             lambda s: P(s, "2.1.0") + ["--promote"], 0, r"now announces 2\.1\.0",
             lambda s: answer(s)["version"] == "2.1.0" and "staged" not in answer(s)),
            ("the recorded root given again is fine", "staged",
             lambda s: P(s, "2.1.0") + ["--stage", "50", "--root-public", root], 0, r"for 50 %", None),
            ("another root is refused, naming both", "staged",
             lambda s: P(s, "2.1.0") + ["--stage", "50", "--root-public", other], 1,
             re.escape(root) + r".*--root-public names " + re.escape(other), None),
            ("staging on an empty site writes nothing", "empty",
             lambda s: P(s, "1.0.0", 1) + ["--stage", "5", "--root-public", root], 1,
             r"announces nothing yet", None),
            ("promoting what is not staged is refused", "announced",
             lambda s: P(s, "2.0.0") + ["--promote"], 1, r"does not stage 2\.0\.0", None),
            ("other bytes under a published version are refused", "announced",
             lambda s: P(s, "2.0.0", 2)[:-1] + [self.bundles["2.1.0"]], 1,
             r"already holds a different archive", None),
        ]
        for name, prepared, arguments, status, message, check in cases:
            with self.subTest(name):
                site = os.path.join(self.work, "case")
                shutil.rmtree(site, ignore_errors=True)
                shutil.copytree(self.sites[prepared], site)
                before = tree(site)
                done = tool(*arguments(site))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertRegex(done.stderr, message)
                if status != 0:
                    self.assertEqual(tree(site), before, "a refused publish changed the site")
                if check:
                    self.assertTrue(check(site), done.stderr)

    def test_the_site_records_the_root_of_its_first_certified_publish(self):
        import json
        with open(os.path.join(self.sites["announced"], "releases", "site.json")) as f:
            self.assertEqual(json.load(f), {"root_public": self.root_public})
        # An uncertified site records nothing, and later keeps the built-in key.
        site = os.path.join(self.work, "plain")
        ok("publish", "--site", site, "--version", "1.0.0", "--key", self.keys[1][0],
           self.bundles["1.0.0"])
        self.assertFalse(os.path.exists(os.path.join(site, "releases", "site.json")))

    def key_forms(self, name, private):
        """(name, argument, status) for each form a public-key option meets:
        the four forms of the key of `private` (files below the work folder
        named after `name`), and two that are no key at all."""
        printed = ok("public-key", private)
        public_pem = os.path.join(self.work, f"{name}.pub.pem")
        subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public_pem],
                       check=True)
        self.assertEqual(ok("public-key", public_pem), printed)
        base64_file = os.path.join(self.work, f"{name}.b64")
        with open(base64_file, "w") as f:
            f.write(printed + "\n")
        garbage = os.path.join(self.work, "garbage.txt")
        with open(garbage, "w") as f:
            f.write("not a key\n")
        return printed, [
            ("a PEM public key", public_pem, 0), ("the base64 key in a file", base64_file, 0),
            ("the base64 key itself", printed, 0), ("the private PEM", private, 0),
            ("anything else", garbage, 1), ("a missing file", garbage + ".missing", 1)]

    def test_every_public_key_option_takes_every_form(self):
        w = self.work
        key, certificate = self.keys[1]
        signing_key, signing_forms = self.key_forms("signing", key)
        root_key, root_forms = self.key_forms("root", os.path.join(w, "root", "root-key.pem"))
        # A key that reads well but is not the root: refused by the certificate
        # check, so the option's key is the one checked against.
        root_forms.append(("another root's key", self.other_root, 1))
        archive = os.path.join(w, "signed.zip")
        ok("pack", self.bundles["1.0.0"], archive)
        site = os.path.join(w, "forms-site")

        def certify(given):
            return tool("certify", "--root", os.path.join(w, "root", "root-key.pem"),
                        "--key", given, "--version", "3")

        def sign(given):
            return tool("sign", "--key", key, "--version", "1.0.0", "--certificate", certificate,
                        "--root-public", given, archive)

        def publish(given):
            shutil.rmtree(site, ignore_errors=True)
            return tool(*self.publish_args(site, "1.0.0", 1), "--root-public", given)

        def site_root():
            import json
            with open(os.path.join(site, "releases", "site.json")) as f:
                return json.load(f)["root_public"]

        def printed_nothing(done):
            return done.stdout == ""

        # (option, run, its forms, what a success shows, what a refusal leaves)
        options = [
            ("certify --key", certify, signing_forms,
             lambda done: f'"key":"{signing_key}"' in done.stdout, printed_nothing),
            ("sign --root-public", sign, root_forms,
             lambda done: f'"key":"{signing_key}"' in done.stdout, printed_nothing),
            # The site records the key itself, whatever form named it.
            ("publish --root-public", publish, root_forms, lambda done: site_root() == root_key,
             lambda done: not os.path.exists(site)),
        ]
        for option, run, forms, shows, refused in options:
            for name, given, status in forms:
                with self.subTest(f"{option}: {name}"):
                    done = run(given)
                    self.assertEqual(done.returncode, status, done.stderr)
                    if status == 0:
                        self.assertTrue(shows(done), done.stdout)
                        continue
                    self.assertTrue(refused(done), done.stdout)
                    if given != self.other_root:
                        self.assertIn(given, done.stderr)



COMMANDS = ("keygen", "public-key", "certify", "pack", "sign", "publish", "adoption")


class CommandLineMistakes(unittest.TestCase):
    """A command line that does not fit its command gets one line saying why,
    then exactly the usage that command's --help prints, and status 2, before
    anything is read or written."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="korvalin-release-usage-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def usage(self, command):
        done = tool(command, "--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""), command)
        self.assertTrue(done.stdout.startswith(f"usage: korvalin-release {command} "), done.stdout)
        return done.stdout

    def test_each_mistake_is_named_once_before_the_usage(self):
        SITE = ["--site", "site", "--version", "1.0.0"]
        SIGN = ["--key", "k.pem", "--version", "1.0.0"]
        # (command, arguments, the line before the usage; None: the usage alone)
        cases = [
            ("sign", ["--key", "k.pem", "--version"], "--version needs a value"),
            ("certify", ["--root", "r.pem", "--key"], "--key needs a value"),
            ("publish", SITE + ["--os"], "--os needs a value"),
            ("sign", SIGN + ["--key", "k.pem", "a.zip"], "--key given twice"),
            ("certify", ["--version", "1", "--version", "2"], "--version given twice"),
            ("publish", SITE + ["--promote", "--promote"], "--promote given twice"),
            ("keygen", ["--root", "--root", "dir"], "--root given twice"),
            ("sign", SIGN + ["--force", "a.zip"], "unexpected argument '--force'"),
            ("certify", ["--root", "r.pem", "extra"], "unexpected argument 'extra'"),
            ("publish", SITE + ["bundle", "other"], "unexpected argument 'other'"),
            ("pack", ["bundle", "out.zip", "more.zip"], "unexpected argument 'more.zip'"),
            ("public-key", ["--pem", "k.pem"], "unexpected argument '--pem'"),
            ("keygen", ["-r", "dir"], "unexpected argument '-r'"),
            ("sign", ["--key", "k.pem", "a.zip"], "--version is required"),
            ("sign", SIGN, "ARCHIVE is required"),
            ("certify", ["--key", "k.pem"], "--root and --version are required"),
            ("publish", ["bundle"], "--site and --version are required"),
            ("pack", ["bundle"], "OUT.zip is required"),
            ("keygen", ["--root"], "DIR is required"),
            ("publish", SITE + ["--stage", "5", "--promote"],
             "--stage and --promote exclude each other"),
            ("sign", [], None),
            ("certify", [], None),
            ("pack", [], None),
            ("public-key", [], None),
        ]
        for command, arguments, line in cases:
            with self.subTest(f"{command} {' '.join(arguments)}"):
                done = tool(command, *arguments, cwd=self.work)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr, (line + "\n" if line else "") + self.usage(command))
        self.assertEqual(os.listdir(self.work), [], "a refused command wrote something")

    def test_help_comes_before_any_work(self):
        for command in COMMANDS:
            usage = self.usage(command)
            for arguments in (["-h"], ["--key", "k.pem", "x", "--help", "--unknown"]):
                with self.subTest(f"{command} {' '.join(arguments)}"):
                    done = tool(command, *arguments, cwd=self.work)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, usage, ""))
        self.assertEqual(os.listdir(self.work), [])

    def test_the_overview_shows_each_command_as_its_usage_does(self):
        overview = tool("--help")
        self.assertEqual((overview.returncode, overview.stderr), (0, ""))
        for arguments in ([], ["frobnicate"], ["-x"]):
            with self.subTest(" ".join(arguments)):
                done = tool(*arguments)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", overview.stdout))
        for command in COMMANDS:
            with self.subTest(command):
                synopsis = self.usage(command).splitlines()[0].removeprefix("usage: korvalin-release ")
                self.assertIn("\n  " + synopsis, overview.stdout)


def log_line(stamp, target, status=200, method="GET", user_agent="Korvalin/1 (mac)"):
    """One line of nginx's combined format, as the reference server writes it."""
    return (f'203.0.113.7 - - [{stamp}] "{method} {target} HTTP/1.1" {status} 312 '
            f'"-" "{user_agent}"\n')


def queries(stamp, current, count=1, name="latest", os_name="mac", status=200):
    target = f"/api/app/{name}?shell=1&os={os_name}&current={current}"
    return log_line(stamp, target, status) * count


# 17 December: 1.5.0 is announced and 1.6.0 staged for a few; 18 December: the
# stage widened, so 1.6.0 spreads (a Windows shell among them) and one shell
# still runs 1.4.0. Lines that are no answered query are not counted.
OLDER_LOG = (
    queries("17/Dec/2026:09:00:00 +0000", "1.5.0", 3)
    + queries("17/Dec/2026:09:05:00 +0000", "1.6.0")
    # Local time 00:30 at +0100 is 23:30 the day before in UTC...
    + queries("18/Dec/2026:00:30:00 +0100", "1.5.0")
    + log_line("17/Dec/2026:09:00:01 +0000", "/api/app/bundle/1.6.0.zip")
    + queries("17/Dec/2026:09:06:00 +0000", "1.6.0", status=404)
    + log_line("17/Dec/2026:09:07:00 +0000", "/api/app/latest?current=1.6.0", method="HEAD")
)
NEWER_LOG = (
    queries("18/Dec/2026:06:00:00 +0000", "1.5.0", 2)
    + queries("18/Dec/2026:06:10:00 +0000", "1.6.0", 2)
    + queries("18/Dec/2026:06:20:00 +0000", "1.6.0", name="latest-win", os_name="win")
    + queries("18/Dec/2026:06:21:00 +0000", "1.6.0", status=304)
    # ... and 20:00 at -0500 is 01:00 the day after.
    + queries("17/Dec/2026:20:00:00 -0500", "1.4.0")
    # Percent-encoded and zero-padded versions are the versions they spell.
    + queries("18/Dec/2026:07:00:00 +0000", "1%2E6%2e0")
    + queries("18/Dec/2026:07:00:00 +0000", "01.06.0")
    # Not a version: counted once each under "other".
    + queries("18/Dec/2026:07:01:00 +0000", "1.6.0%00")
    + queries("18/Dec/2026:07:01:00 +0000", "%zz")
    + queries("18/Dec/2026:07:01:00 +0000", "1.6")
    + log_line("18/Dec/2026:07:02:00 +0000", "/api/app/latest?shell=1&os=mac")
)
REPORT = (
    "day\tversion\tqueries\n"
    "2026-12-17\t1.5.0\t4\n"
    "2026-12-17\t1.6.0\t1\n"
    "2026-12-17\ttotal\t5\n"
    "2026-12-18\t1.4.0\t1\n"
    "2026-12-18\t1.5.0\t2\n"
    "2026-12-18\t1.6.0\t6\n"
    "2026-12-18\tother\t4\n"
    "2026-12-18\ttotal\t13\n"
)
GARBAGE = (
    "not a log line\n"
    "\n"
    + log_line("18/Dec/2026:06:00:00 +0000", "/api/app/latest?current=1.5.0")[:60] + "\n"
    + log_line("31/Nov/2026:06:00:00 +0000", "/api/app/latest?current=1.5.0")
    + log_line("18/Dec/2026:06:00:00 +0000", "/api/app/latest?current=1.5.0&x=" + "a" * 17000)
    + queries("18/Dec/2026:06:00:00 +0000", "9.0.0").replace("\n", "\r\n")
)


class Adoption(unittest.TestCase):
    """adoption reads access logs into queries per day and running version."""

    def test_adoption_cases(self):
        import gzip
        work = tempfile.mkdtemp(prefix="korvalin-adoption-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        files = {"access.log": NEWER_LOG.encode(), "garbage.log": GARBAGE.encode(),
                 "access.log.2.gz": gzip.compress(OLDER_LOG.encode()),
                 "cut.log.gz": gzip.compress(OLDER_LOG.encode())[:-12]}
        for name, data in files.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        missing = os.path.join(work, "access.log.1")
        # (name, arguments, status, standard output (None: empty), standard error)
        cases = [
            ("two days, a spreading stage, a rotated gzip log", ["access.log.2.gz", "access.log"],
             0, REPORT, r"^$"),
            ("the order of the files does not matter", ["access.log", "access.log.2.gz"],
             0, REPORT, r"^$"),
            ("lines that do not parse are skipped and counted", ["garbage.log"], 0,
             "day\tversion\tqueries\n2026-12-18\t9.0.0\t1\n2026-12-18\ttotal\t1\n",
             r"^4 lines skipped"),
            ("a missing file is named, and no report printed", ["access.log", missing], 1, None,
             re.escape(missing)),
            ("a gzip log cut short is named", ["cut.log.gz"], 1, None, r"cut\.log\.gz"),
            ("no arguments print the usage", [], 2, None, r"usage: korvalin-release adoption"),
            ("an unknown option prints the usage", ["--days", "access.log"], 2, None,
             r"'--days'.*\n.*usage"),
            ("--help prints the usage", ["--help"], 0, r"usage: korvalin-release adoption", r"^$"),
        ]
        for name, arguments, status, stdout, stderr in cases:
            with self.subTest(name):
                done = tool("adoption", *arguments, cwd=work)
                self.assertEqual(done.returncode, status, done.stderr)
                if stdout is None:
                    self.assertEqual(done.stdout, "")
                elif stdout.startswith("usage"):
                    self.assertRegex(done.stdout, stdout)
                else:
                    self.assertEqual(done.stdout, stdout)
                self.assertRegex(done.stderr, stderr)

    def test_standard_input_is_read_with_a_dash(self):
        done = tool("adoption", "-", input=NEWER_LOG + OLDER_LOG)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, REPORT)


DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "releasing.md")


class ReleasingAsWritten(unittest.TestCase):
    """The key ceremony and a staged rollout, each command as the docs write it."""

    def test_the_ceremony_and_a_staged_rollout(self):
        with open(DOCS, encoding="utf-8") as f:
            docs = f.read()
        blocks = shell_blocks(docs, "### The ceremony") + shell_blocks(docs, "## Staged rollouts")
        self.assertGreaterEqual(len(blocks), 5)
        work = tempfile.mkdtemp(prefix="korvalin-ceremony-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        os.symlink(os.path.dirname(os.path.abspath(RELEASE_TOOL)), os.path.join(work, "build"))
        for version in ("1.5.0", "1.6.0"):
            make_bundle(work, version, MAIN)
        for block in blocks:
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=work,
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, f"{block}\n{done.stderr}")
        # The private signing key never went to certify: the file it read is
        # the public half.
        certify = next(b for b in blocks if "certify" in b)
        given = re.search(r"--key (\S+)", certify).group(1)
        with open(os.path.join(work, given)) as f:
            self.assertNotIn("PRIVATE", f.read())
        final = answer(os.path.join(work, "site"))
        self.assertEqual(final["version"], "1.6.0")
        self.assertEqual(final["signing_key"]["key"], ok("public-key", os.path.join(work, given)))


if __name__ == "__main__":
    unittest.main()
