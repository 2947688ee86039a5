"""Start-up benchmark: the shell against a minimal WebKitGTK program, in one run.

Each round starts, each as a fresh process: the shell while its update server
is silent (so the splash stays up and its page is what loads), the minimal
program, and the shell with no update server at all (so it goes straight on
to launch the built-in bundle). The times of the trace marks are taken
relative to the moment just before the spawn. Reported: medians, the ratio of
the medians, and the median of the pairwise ratios.

  exec -> splash loaded     shell vs minimal program (target: ratio <= 1.15)
  exec -> launch() called   shell only
  shell's own overhead      interpreter start-up (on its own thread, beside the
                            GUI's) plus bundle import up to launch()
                            (target: median <= 150 ms)
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(command, env, marks, timeout=30):
    t0 = time.monotonic_ns() // 1000
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seen = {}
    deadline = time.monotonic() + timeout
    try:
        for line in proc.stderr:
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "korvalin-trace" and parts[1] not in seen:
                seen[parts[1]] = (int(parts[2]) - t0) / 1000.0
            if all(m in seen for m in marks) or time.monotonic() > deadline:
                break
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stderr.close()
    missing = [m for m in marks if m not in seen]
    if missing:
        raise SystemExit(f"{command[0]}: marks never seen: {missing}")
    return seen


def median(values):
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--label", default="development run")
    parser.add_argument("--json", help="write the figures here too")
    args = parser.parse_args()

    # A server that accepts connections and never answers: the update check
    # waits its full time-out while the splash shows.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)

    def data_home(server):
        home = tempfile.mkdtemp(prefix="korvalin-bench-")
        os.makedirs(os.path.join(home, "Korvalin"))
        with open(os.path.join(home, "Korvalin", "settings.json"), "w") as f:
            json.dump({"server_url": server}, f)
        return dict(os.environ, XDG_DATA_HOME=home, NO_AT_BRIDGE="1")

    splash_env = data_home(f"http://127.0.0.1:{silent.getsockname()[1]}")
    launch_env = data_home("http://127.0.0.1:1")  # refused at once: no network wait

    launch_marks = ["interpreter", "interpreter-ready", "import", "launch"]
    # Warm-up: page cache, font cache, WebKit's own caches.
    run_once([args.shell], splash_env, ["load-finished"])
    run_once([args.minimal], splash_env, ["load-finished"])
    run_once([args.shell], launch_env, launch_marks)

    shell_load, minimal_load, launch, overhead, pairs = [], [], [], [], []
    for _ in range(args.rounds):
        splash = run_once([args.shell], splash_env, ["load-finished"])
        m = run_once([args.minimal], splash_env, ["load-finished"])
        s = run_once([args.shell], launch_env, launch_marks)
        shell_load.append(splash["load-finished"])
        minimal_load.append(m["load-finished"])
        launch.append(s["launch"])
        overhead.append((s["interpreter-ready"] - s["interpreter"]) + (s["launch"] - s["import"]))
        pairs.append(splash["load-finished"] / m["load-finished"])

    def row(name, values):
        return f"  {name:<34} median {median(values):8.1f} ms   min {min(values):8.1f}   max {max(values):8.1f}"

    print(f"start-up, {args.rounds} rounds ({args.label}), alternating shell / minimal program / shell")
    print(row("shell: exec -> splash loaded", shell_load))
    print(row("minimal: exec -> page loaded", minimal_load))
    print(f"  splash ratio (median shell / median minimal): {median(shell_load) / median(minimal_load):.3f}"
          f"   (median of pairwise ratios {median(pairs):.3f}; target <= 1.15)")
    print(row("shell: exec -> launch() called", launch))
    print(row("shell: interpreter + import", overhead) + "   (target median <= 150 ms)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"shell_load": shell_load, "minimal_load": minimal_load, "launch": launch,
                       "overhead": overhead}, f)


if __name__ == "__main__":
    sys.exit(main())
