#!/usr/bin/env python3
"""Install benchmark: bench.py BUILD_DIR [RUNS]

Generates a realistic bundle (archive of about 20,000,000 bytes, about 2,000
files), packs and signs it with the release tool, then times in one run,
alternating so that drift in machine speed hits all alike:
  install  korvalin-bench-install: the archive staged as a download is
           (written and hashed piece by piece), Ed25519, unpack, flush to
           disk, renames: the durable install the shell runs
  no-sync  the same install without its flushes (what durability costs)
  unzip    unzip -q of the same archive followed by sync -f of its file
           system, so that it too is on disk when it ends
  python   Python's zipfile extraction plus hashlib.sha256
Each run's wall time and peak RSS come from the operating system (wait4);
medians are reported. Output folders are removed between runs, untimed.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1_000_000
PYTHON_EXTRACT = (
    "import hashlib, io, sys, zipfile\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "hashlib.sha256(data).hexdigest()\n"
    "zipfile.ZipFile(io.BytesIO(data)).extractall(sys.argv[2])\n"
)


def run(cmd):
    """Runs cmd; returns (wall seconds, peak RSS in bytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}): {err}")
    return wall, usage.ru_maxrss * 1024


def prepare(build, work):
    tool = os.path.join(build, "korvalin-release")
    tree = os.path.join(work, "bundle")
    archive = os.path.join(work, "bundle.zip")
    if not os.path.exists(archive):
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_bundle.py"), tree], check=True)
        subprocess.run([tool, "pack", tree, archive], check=True)
    keys = os.path.join(work, "keys")
    shutil.rmtree(keys, ignore_errors=True)
    public_key = subprocess.run([tool, "keygen", keys], check=True, capture_output=True,
                                text=True).stdout.strip()
    release = json.loads(subprocess.run(
        [tool, "sign", "--key", os.path.join(keys, "release-key.pem"), "--version", "1.0.0",
         archive], check=True, capture_output=True, text=True).stdout)
    files = sum(len(f) for _, _, f in os.walk(tree)) if os.path.isdir(tree) else 0
    return archive, public_key, release, files


def openssl_sha256():
    """OpenSSL's own SHA-256 speed on 16 KiB blocks, in MB/s."""
    out = subprocess.run(["openssl", "speed", "-seconds", "2", "-bytes", "16384", "-evp",
                          "sha256"], capture_output=True, text=True).stdout
    m = re.search(r"^sha256\s+([\d.]+)k", out, re.M)
    return float(m.group(1)) * 1000 / MB if m else None


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    work = os.path.join(build, "bench-install")
    os.makedirs(work, exist_ok=True)
    archive, public_key, release, files = prepare(build, work)
    size = os.path.getsize(archive)
    print(f"archive: {size:,} bytes, {files} files")

    driver = os.path.join(build, "korvalin-bench-install")
    root = os.path.join(work, "bundles")
    outs = {name: os.path.join(work, "out-" + name) for name in ("unzip", "python")}
    outs["no-sync"] = os.path.join(work, "bundles-no-sync")
    install_args = ["1.0.0", archive, release["sha256"], release["signature"], public_key]
    commands = {
        "install": [driver, "install", root] + install_args,
        "no-sync": [driver, "install-no-sync", outs["no-sync"]] + install_args,
        "unzip": ["sh", "-c", 'unzip -q "$1" -d "$2" && sync -f "$2"', "unzip",
                  archive, outs["unzip"]],
        "python": [sys.executable, "-c", PYTHON_EXTRACT, archive, outs["python"]],
    }
    results = {name: [] for name in commands}
    for i in range(runs + 1):          # the first round warms the caches, uncounted
        for name, cmd in commands.items():
            shutil.rmtree(root if name == "install" else outs[name], ignore_errors=True)
            subprocess.run(["sync"])
            measured = run(cmd)
            if i > 0:
                results[name].append(measured)

    med = {n: statistics.median(w for w, _ in r) for n, r in results.items()}
    rss = {n: statistics.median(m for _, m in r) for n, r in results.items()}
    def paired(a, b):
        return statistics.median(x[0] / y[0] for x, y in zip(results[a], results[b]))
    print(f"{'':10}{'median wall':>14}{'min':>10}{'max':>10}{'peak RSS':>12}")
    for n, r in results.items():
        walls = [w for w, _ in r]
        print(f"{n:10}{med[n] * 1000:12.1f}ms{min(walls) * 1000:8.1f}ms"
              f"{max(walls) * 1000:8.1f}ms{rss[n] / MB:10.1f}MB")
    ratio = paired("install", "unzip")
    print(f"install / unzip+sync (median of paired ratios): {ratio:.2f} (target <= 0.75: "
          f"{'met' if ratio <= 0.75 else 'MISSED'})")
    print(f"install / no-sync (the cost of durability): {paired('install', 'no-sync'):.2f}")
    print(f"install / python: {med['install'] / med['python']:.2f}")
    limit = size + 32 * 1024 * 1024
    print(f"install peak RSS: {rss['install'] / MB:.1f} MB, limit archive + 32 MiB = "
          f"{limit / MB:.1f} MB ({'met' if rss['install'] <= limit else 'MISSED'})")

    ours = float(subprocess.run([driver, "digest", archive, "20"], check=True,
                                capture_output=True, text=True).stdout)
    theirs = openssl_sha256()
    print(f"SHA-256: {ours:.0f} MB/s in install's digest, openssl speed -evp sha256 "
          f"(16 KiB): {theirs:.0f} MB/s" if theirs else f"SHA-256: {ours:.0f} MB/s")


if __name__ == "__main__":
    main()
