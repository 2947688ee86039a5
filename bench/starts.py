"""Timed starts of the real shell, as the user sees them: exec -> the
bundle's launch() called, read from the trace marks of a -DKORVALIN_TRACE=ON
build ("korvalin-trace <mark> <CLOCK_MONOTONIC µs>" on standard error).
Shared by the benchmarks that measure whole processes (bench/wait,
bench/update).

    starts = Starts(shell, ca, server, work)
    home = starts.empty_home("empty")     # a data folder naming `server`
    run = starts.start(home)               # from a fresh copy of `home`
    run.marks["launch"] - run.marks["exec"], run.peak_kib
    starts.keep_run("base", state)         # the last run's folder, kept
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import time


def sockets(folder, names):
    """The names in `folder` that are sockets, for shutil.copytree's ignore."""
    return [n for n in names if stat.S_ISSOCK(os.lstat(os.path.join(folder, n)).st_mode)]


class Run:
    def __init__(self, marks, peak_kib):
        self.marks = marks          # {mark: CLOCK_MONOTONIC µs}, "exec" included
        self.peak_kib = peak_kib    # the shell process's peak resident memory

    def wait_ms(self, mark="launch"):
        return (self.marks[mark] - self.marks["exec"]) / 1000.0


def peak_kib(pid):
    """VmHWM of a live process, in KiB; None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Starts:
    def __init__(self, shell, ca, server, work):
        self.shell = shell
        self.ca = ca
        self.server = server
        self.homes = os.path.join(work, "homes")
        self.run_home = os.path.join(work, "run")

    def empty_home(self, name):
        home = os.path.join(self.homes, name)
        os.makedirs(os.path.join(home, "Korvalin"))
        with open(os.path.join(home, "Korvalin", "settings.json"), "w") as f:
            json.dump({"server_url": self.server}, f)
        return home

    def start(self, home, timeout=300, before_exec=None):
        """One start from a fresh copy of `home` (the copy is not timed),
        killed once launch() was called. `before_exec` runs just before the
        clock starts."""
        shutil.rmtree(self.run_home, ignore_errors=True)
        shutil.copytree(home, self.run_home, symlinks=True, dirs_exist_ok=True)
        # On the user's machine the installed bundles have long been on the
        # disk: the copy's dirty pages would otherwise be written by the
        # flush of an install in the timed start.
        os.sync()
        env = dict(os.environ, XDG_DATA_HOME=self.run_home, NO_AT_BRIDGE="1",
                   SSL_CERT_FILE=self.ca)
        if before_exec:
            before_exec()
        marks = {"exec": time.monotonic_ns() // 1000}
        # A session of its own, so that the web engine's helper processes
        # die with the shell and write nothing into the next run's folder.
        proc = subprocess.Popen([self.shell], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        deadline = time.monotonic() + timeout
        peak = None
        try:
            for line in proc.stderr:
                parts = line.split()
                if len(parts) >= 3 and parts[0] == "korvalin-trace" and parts[1] not in marks:
                    marks[parts[1]] = int(parts[2])
                if "launch" in marks or time.monotonic() > deadline:
                    break
            peak = peak_kib(proc.pid)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            proc.stderr.close()
        if "launch" not in marks:
            log = os.path.join(self.run_home, "Korvalin", "launcher.log")
            text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
            raise SystemExit(f"launch() never called (home {home}); launcher.log:\n{text}")
        return Run(marks, peak)

    def keep_run(self, name, state):
        """The last run's data folder as prepared folder `name`, its launch state set to `state`."""
        home = os.path.join(self.homes, name)
        # A shell ended by the benchmark leaves its second-start socket behind;
        # a socket cannot be copied, and a prepared folder has no use for it.
        shutil.copytree(self.run_home, home, symlinks=True, ignore=sockets)
        with open(os.path.join(home, "Korvalin", "bundles", "state.json"), "w") as f:
            f.write(state)
        os.remove(os.path.join(home, "Korvalin", "launcher.log"))
        return home


def phase_line(runs):
    """The median of each trace mark over `runs` ({mark: µs} with "exec"),
    in ms after exec, in the order they come."""
    marks = {}
    for run in runs:
        for mark, at in run.items():
            marks.setdefault(mark, []).append((at - run["exec"]) / 1000.0)
    ordered = sorted(marks.items(), key=lambda kv: median(kv[1]))
    return ", ".join(f"{mark} {median(v):.0f}" for mark, v in ordered if mark != "exec")


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
