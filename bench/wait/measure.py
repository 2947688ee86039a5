"""./dev bench wait: what the user waits for, exec -> launch() called, when a
start has something to do with an update, against a start with nothing to
fetch, in the same run and over the same slow link (link.py: 10 Mbit/s each
way, 20 ms round trips) to the reference nginx.

  nothing to fetch   1.1.0 installed, the server names 1.1.0 (the peer)
  (a) readied        1.1.0 and 1.2.0 installed, as a background update leaves
                     the folder (launch state untouched); the server names
                     1.2.0, so the start has nothing to fetch either
  (b) 1% changed     1.1.0 installed with its kept archive; the server names
                     1.2.0, of which 1% of the files changed: index and ranges;
                     once more with the link's server end leaving Nagle's
                     algorithm on, as a server without TCP_NODELAY does
  (c) whole release  nothing installed; the server names 1.2.0 (about 20 MB),
                     downloaded whole at start. Also: how soon after the
                     archive's first bytes cross the link the splash first
                     shows a percentage (trace mark "splash-progress", when
                     the build prints it)

Every run starts from a fresh copy of its prepared data folder (the copy is
not timed) and is killed once launch() was called. One round runs the five
starts in an order that turns by one each round; ratios are taken within a
round, then their median is reported.
"""

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from link import Link  # noqa: E402
from starts import Starts, phase_line  # noqa: E402

# The state of a data folder whose 1.1.0 started well, and nothing else.
GOOD_1_1_0 = '{"bad": [], "good": "1.1.0", "trying": null, "strikes": {}}'


class Bench:
    def __init__(self, args):
        self.args = args
        self.link = Link(("127.0.0.1", args.nginx_port), rate_bits=args.rate_bits, delay=args.delay)
        self.starts = Starts(args.shell, args.ca, f"https://localhost:{self.link.port}", args.work)

    def announce(self, version):
        subprocess.run([self.args.release, "publish", "--site", self.args.site, "--version", version],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self, home, timeout=300):
        """One start from a fresh copy of `home`: {mark: CLOCK_MONOTONIC µs}
        and what crossed the link to it."""
        run = self.starts.start(home, timeout, before_exec=self.link.mark)
        return run.marks, self.link.downstream()

    def prepare(self):
        print("preparing the data folders (a start each, over the link)", file=sys.stderr)
        starts = self.starts
        empty = starts.empty_home("empty")
        self.announce("1.1.0")
        self.start(empty)
        base = starts.keep_run("base", GOOD_1_1_0)
        if not os.path.exists(os.path.join(base, "Korvalin", "bundles", "1.1.0", ".archive.zip")):
            raise SystemExit("1.1.0 was installed without its kept archive")
        # What a background update leaves: 1.2.0 installed beside 1.1.0, the
        # launch state as it was.
        self.announce("1.2.0")
        self.start(base)
        ready = starts.keep_run("ready", GOOD_1_1_0)
        if not os.path.exists(os.path.join(ready, "Korvalin", "bundles", "1.2.0", ".verified")):
            raise SystemExit("1.2.0 was not installed")
        return {"none": (base, "1.1.0"), "readied": (ready, "1.2.0"),
                "one-percent": (base, "1.2.0"), "one-percent-nagle": (base, "1.2.0"),
                "whole": (empty, "1.2.0")}


def transfer_start(downstream, before):
    """When the archive began to cross the link: the first delivery that takes
    the bytes sent to the client past `before`, what a start with nothing to
    fetch receives (handshake and answer)."""
    total = 0
    for at, size in downstream:
        total += size
        if total > before:
            return at
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--nginx-port", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rate-bits", type=int, default=10_000_000)
    parser.add_argument("--delay", type=float, default=0.010)
    args = parser.parse_args()

    bench = Bench(args)
    cases = bench.prepare()
    names = list(cases)

    def run(name):
        home, version = cases[name]
        bench.announce(version)
        bench.link.nodelay = name != "one-percent-nagle"
        marks, downstream = bench.start(home)
        return {"wait": (marks["launch"] - marks["exec"]) / 1000.0, "marks": marks,
                "downstream": downstream, "bytes": sum(size for _, size in downstream)}

    # Warm-up, not counted: page cache, fonts, WebKit's caches.
    for name in names:
        run(name)

    results = {name: [] for name in names}
    for r in range(args.rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            results[name].append(run(name))
        line = ", ".join(f"{name} {results[name][-1]['wait']:.0f} ms" for name in names)
        print(f"round {r + 1}: {line}", file=sys.stderr)

    none = results["none"]
    before = max(x["bytes"] for x in none) + 1024
    labels = {"none": "nothing to fetch", "readied": "(a) readied by a background update",
              "one-percent": "(b) 1% changed, ranges at start",
              "one-percent-nagle": "(b) the same, server without TCP_NODELAY",
              "whole": "(c) whole release at start"}
    print(f"the user's wait, exec -> launch() called, {args.rounds} rounds, over "
          f"{args.rate_bits / 1e6:g} Mbit/s with {2 * args.delay * 1000:g} ms round trips")
    for name in names:
        waits = [x["wait"] for x in results[name]]
        line = (f"  {labels[name]:<36} median {statistics.median(waits):8.0f} ms   "
                f"min {min(waits):8.0f}   max {max(waits):8.0f}   "
                f"{statistics.median(x['bytes'] for x in results[name]) / 1e3:9.0f} kB received")
        if name != "none":
            pairs = [x["wait"] / n["wait"] for x, n in zip(results[name], none)]
            line += f"   ratio {statistics.median(pairs):6.2f}"
        print(line)
        print(f"      phases (ms after exec, median): {phase_line(x['marks'] for x in results[name])}")

    delays, missing = [], 0
    for x in results["whole"]:
        start = transfer_start(x["downstream"], before)
        if "splash-progress" not in x["marks"] or start is None:
            missing += 1
            continue
        delays.append((x["marks"]["splash-progress"] - start) / 1000.0)
    if delays:
        print(f"  (c) splash first shows a percentage {statistics.median(delays):.0f} ms (median; "
              f"min {min(delays):.0f}, max {max(delays):.0f}) after the archive's first bytes crossed the link")
    else:
        print("  (c) splash percentage: not measured (this build prints no 'splash-progress' trace mark)")
    if delays and missing:
        print(f"      ({missing} of {len(results['whole'])} runs without the mark)")
    bench.link.close()


if __name__ == "__main__":
    sys.exit(main())
