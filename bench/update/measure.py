"""./dev bench update, first line: what a full update costs the user, as a
whole process. The real shell (korvalin-e2e of a -DKORVALIN_TRACE=ON build)
starts under the display, exec -> launch() called:

  update   an empty data folder; the server names 1.1.0, which is
           downloaded whole, verified and installed durably at start
  none     1.1.0 installed; the server names 1.1.0: nothing to fetch

The update's cost is update - none, within a round. It is set against the
same work done with the command-line tools, from the same server, as a
process of its own: curl for the query, curl for the archive, sha256sum,
unzip -q, and sync -f, so that the files are on the disk as the shell's are.
Output folders start empty; the clean-up is not timed. The three run in an
order that turns by one each round; the ratio is taken within a round, and
its median is reported. Also the phases of one update (trace marks, median
ms after exec) and the peak memory of both starts.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from starts import Starts, median, phase_line  # noqa: E402

GOOD_1_1_0 = '{"bad": [], "good": "1.1.0", "trying": null, "strikes": {}}'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--pipeline", required=True, help="script of the command-line tools")
    parser.add_argument("--cli-out", required=True, help="the folder the pipeline writes")
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    starts = Starts(args.shell, args.ca, args.server, args.work)
    empty = starts.empty_home("empty")
    starts.start(empty)
    base = starts.keep_run("base", GOOD_1_1_0)
    if not os.path.exists(os.path.join(base, "Korvalin", "bundles", "1.1.0", ".verified")):
        raise SystemExit("the shell did not install 1.1.0")

    def pipeline():
        shutil.rmtree(args.cli_out, ignore_errors=True)
        os.makedirs(args.cli_out)
        began = time.monotonic()
        subprocess.run(["sh", args.pipeline], check=True, stdout=subprocess.DEVNULL)
        return (time.monotonic() - began) * 1000.0

    runs = {"update": lambda: starts.start(empty), "none": lambda: starts.start(base),
            "pipeline": pipeline}
    names = list(runs)
    for name in names:  # warm-up, not counted: page cache, fonts, nginx's workers
        runs[name]()

    results = {name: [] for name in names}
    for r in range(args.rounds):
        for name in names[r % 3:] + names[:r % 3]:
            results[name].append(runs[name]())
        update, none, pipe = results["update"][-1], results["none"][-1], results["pipeline"][-1]
        print(f"round {r + 1}: update {update.wait_ms():.0f} ms, none {none.wait_ms():.0f} ms, "
              f"pipeline {pipe:.0f} ms", file=sys.stderr)

    costs = [u.wait_ms() - n.wait_ms() for u, n in zip(results["update"], results["none"])]
    ratios = [c / p for c, p in zip(costs, results["pipeline"])]
    print(f"whole process, {args.rounds} rounds: the update costs the user "
          f"{median(costs):.0f} ms (exec -> launch {median(u.wait_ms() for u in results['update']):.0f} ms "
          f"against {median(n.wait_ms() for n in results['none']):.0f} ms with nothing to fetch); "
          f"curl + sha256sum + unzip -q + sync -f {median(results['pipeline']):.0f} ms; "
          f"ratio {median(ratios):.3f} (target <= 0.6)")
    peaks = [u.peak_kib - n.peak_kib for u, n in zip(results["update"], results["none"])
             if u.peak_kib and n.peak_kib]
    if peaks:
        print(f"peak memory of the shell process: {median(u.peak_kib for u in results['update'])} KiB "
              f"with the update, {median(n.peak_kib for n in results['none'])} KiB without; "
              f"difference {median(peaks) / 1024:.1f} MiB (target <= 32)")
    for title, name in (("with update", "update"), ("without", "none")):
        print(f"  phases {title} (ms after exec, median): "
              f"{phase_line(run.marks for run in results[name])}")


if __name__ == "__main__":
    sys.exit(main())
