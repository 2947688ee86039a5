#!/usr/bin/env python3
"""Names the processes a ./dev run started that are still running after it.

    leftovers.py snapshot FILE         the user's processes now, into FILE
    leftovers.py check TOKEN FILE      the run's leftovers; exit 1 naming them

A process is the run's when it is new since the snapshot and either carries
the run's KORVALIN_DEV_RUN=TOKEN in its environment (everything ./dev starts
inherits it) or is an orphan of a kind ./dev starts (a bus, a display, a web
server, a web engine) with no token at all: nginx rewrites its own
environment, and what outlives its starter has been handed to init. Another
./dev run's processes carry their own token, and a live session's tokenless
ones still have their parent, so runs beside each other do not blame each
other. A leftover is given a few seconds to
end (a web engine's helpers go when they notice their parent has), then
named and ended, so the next run starts clean.
"""

import os
import signal
import sys
import time

KINDS = ("dbus-daemon", "dbus-launch", "at-spi-bus-laun", "at-spi2-registr", "Xvfb", "nginx",
         "openbox", "WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces", "korvalin",
         "korvalin-e2e")
GRACE = 10.0


def processes():
    """{pid: (start time, uid, state, parent pid)} of every process, from one
    read of its stat; the start time tells a reused pid from the process that
    had it at the snapshot."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            found[int(name)] = (fields[19], os.stat(f"/proc/{name}").st_uid, fields[0], int(fields[1]))
        except (OSError, IndexError, ValueError):
            pass  # gone meanwhile
    return found


def read(pid, what):
    try:
        with open(f"/proc/{pid}/{what}", "rb") as f:
            return f.read()
    except OSError:
        return b""


def token_of(pid):
    for entry in read(pid, "environ").split(b"\0"):
        if entry.startswith(b"KORVALIN_DEV_RUN="):
            return entry.split(b"=", 1)[1].decode(errors="replace")
    return None


def kind_of(pid):
    return read(pid, "comm").decode(errors="replace").strip()


def leftovers(token, before):
    me = {os.getpid(), os.getppid()}
    uid = os.getuid()
    found = []
    for pid, (start, owner, state, parent) in processes().items():
        if owner != uid or pid in me or before.get(pid) == start or state == "Z":
            continue
        carried = token_of(pid)
        if carried == token or (carried is None and kind_of(pid).startswith(KINDS) and parent == 1):
            found.append(pid)
    return found


def end(token, before, left):
    """Names and kills the leftovers, then those their end orphaned: an nginx
    master killed outright leaves its workers to init, without the token."""
    ended = set()
    while left:
        for pid in left:
            command = read(pid, "cmdline").replace(b"\0", b" ").decode(errors="replace").strip()
            print(f"  {pid} {command or kind_of(pid)}", file=sys.stderr)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
            ended.add(pid)
        time.sleep(0.5)
        left = [pid for pid in leftovers(token, before) if pid not in ended]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "snapshot":
        with open(sys.argv[2], "w") as out:
            for pid, (start, *_) in processes().items():
                out.write(f"{pid} {start}\n")
        return 0
    if len(sys.argv) != 4 or sys.argv[1] != "check":
        print(__doc__, file=sys.stderr)
        return 2
    token, snapshot = sys.argv[2], sys.argv[3]
    with open(snapshot) as f:
        before = {int(pid): start for pid, start in (line.split() for line in f if line.strip())}
    deadline = time.monotonic() + GRACE
    left = leftovers(token, before)
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left = leftovers(token, before)
    if not left:
        return 0
    print("processes this run started are still running (now ended):", file=sys.stderr)
    end(token, before, left)
    return 1


if __name__ == "__main__":
    sys.exit(main())
