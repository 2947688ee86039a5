#!/usr/bin/env bash
# tools/demo/demo.sh BUILD_DIR
# Shows an update happen, twice: the reference nginx (deploy/nginx) on
# loopback with a throw-away CA, two releases of the example bundle
# (examples/tasks) published with korvalin-release and signed with the build's test key
# (<build>/e2e-release.pem), and the shell that trusts that key
# (korvalin-e2e) started on the user's display, or on Xvfb with a screenshot
# when there is none. The first start downloads 1.1.0 whole; the second
# fetches only the entries 1.2.0 changed. Then, while 1.2.0 runs, 1.3.0 is
# published: the example finds it with a background update, restarts into it
# (KORVALIN_DEMO_RESTART=1 presses its "restart to update" button for it), and
# the new process shows 1.3.0. A start counts only once the page, asked
# right after the example's own loaded callback, shows that start's version
# label; the demo fails when one never does. Prints the shell's log and what each update
# cost. Screenshots go to KORVALIN_DEMO_SHOTS (default: the current folder).
# Everything else, the shells' data and cache folders included, lives in one
# temporary folder, removed at the end (set KORVALIN_DEMO_KEEP=1 to keep it).
set -euo pipefail

BUILD="$(cd "${1:?usage: tools/demo/demo.sh BUILD_DIR}" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SHELL_BIN="$BUILD/korvalin-e2e"
RELEASE="$BUILD/korvalin-release"
KEY="$BUILD/e2e-release.pem"
for f in "$SHELL_BIN" "$RELEASE" "$KEY"; do
  [ -e "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
# How long each release's window stays open before it closes itself.
SECONDS_OPEN="${KORVALIN_DEMO_SECONDS:-6}"

WORK="$(mktemp -d /tmp/korvalin-demo-XXXXXX)"
NGINX_PID=""
XVFB_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  if [ "${KORVALIN_DEMO_KEEP:-0}" = 1 ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
say() { printf '\n== %s\n' "$*"; }

# The example bundle (examples/tasks) as release VERSION: its version file
# says VERSION, and its entry point is wrapped so that, for the demo, its
# window closes by itself after SECONDS_OPEN seconds and the log says when it
# is up. The example alone is a few kilobytes, which any update fetches
# whole (a range request would cost more than it saves), so 150 data files
# stand in for the modules and assets of a real application; they, and the
# rest of the example, are the same in both releases.
make_bundle() {
  local version="$1" dir="$WORK/bundle-$1"
  cp -r "$ROOT/examples/tasks" "$dir"
  python3.11 - "$dir/client/demo_data" <<'EOF'
import os, random, sys
os.makedirs(sys.argv[1])
for i in range(150):
    rng = random.Random(i)
    with open(os.path.join(sys.argv[1], f"table{i:03}.txt"), "w", encoding="utf-8") as f:
        f.write("".join(f"{rng.randrange(10**9)} {rng.random():.6f}\n" for _ in range(400)))
EOF
  printf 'VERSION = "%s"\n' "$version" >"$dir/client/version.py"
  mv "$dir/client/main.py" "$dir/client/tasks_main.py"
  cat >"$dir/client/main.py" <<EOF
"""The tasks example, whose windows close by themselves after $SECONDS_OPEN s (demo only).

The version named by KORVALIN_DEMO_STAY_OPEN stays open until it restarts
(or two minutes pass), and the example checks for updates at once and every
two seconds instead of after a minute and every six hours, so the demo does
not wait for either.
"""
import logging
import os
import threading
import time

from client import tasks_main

log = logging.getLogger("demo")


class _Checked:
    """A window as the example sees it: after each of the example's own
    loaded callbacks, the page is asked for the version label those callbacks
    fill in, and the bundle counts as up only when it shows this version.
    The demo waits for that line before its screenshot and fails without it."""

    def __init__(self, window, version):
        self._window = window
        self._version = version

    def __getattr__(self, name):
        return getattr(self._window, name)

    def on_loaded(self, callback):
        def check():
            # The label arrives as an event the callback emitted, which reaches
            # the page after the callback has returned: ask until it shows, for
            # a while.
            shown = None
            for _ in range(200):
                shown = self._window.evaluate_js('document.getElementById("version").textContent')
                if shown == "v" + self._version:
                    log.info("demo bundle %s up (process %d), its page shows %s",
                             self._version, os.getpid(), shown)
                    return
                time.sleep(0.1)
            log.error("demo bundle %s: its page shows %r, not its version", self._version, shown)

        def loaded_then_checked():
            callback()
            threading.Thread(target=check, name="demo-check", daemon=True).start()

        self._window.on_loaded(loaded_then_checked)


class _Recording:
    """The toolkit as the example sees it, noting every window it opens."""

    def __init__(self, toolkit, version):
        self._toolkit = toolkit
        self._version = version
        self.windows = []

    def __getattr__(self, name):
        return getattr(self._toolkit, name)

    def create_window(self, *args, **kwargs):
        window = self._toolkit.create_window(*args, **kwargs)
        self.windows.append(window)
        return _Checked(window, self._version)


def launch(toolkit, info):
    tasks_main.FIRST_CHECK_AFTER = 0
    tasks_main.CHECK_EVERY = 2
    if os.environ.get("KORVALIN_DEMO_RESTART") != "1":
        # The first two starts show the start's own update alone: what the
        # summary counts for them is what that update fetched.
        tasks_main.watch_for_updates = lambda info, on_ready: None
    recording = _Recording(toolkit, info.bundle_version)
    result = tasks_main.launch(recording, info)
    stay = os.environ.get("KORVALIN_DEMO_STAY_OPEN") == info.bundle_version

    def close_later():
        time.sleep(120 if stay else $SECONDS_OPEN)
        for window in recording.windows:
            window.destroy()

    threading.Thread(target=close_later, daemon=True).start()
    return result
EOF
  echo "$dir"
}

say "certificates, nginx"
sh "$ROOT/tests/net/make_test_pki.sh" "$WORK/pki"
mkdir -p "$WORK/site"
source "$ROOT/deploy/nginx/local_server.sh"
start_local_nginx "$ROOT" "$WORK" "$WORK/site"
SERVER="https://localhost:$PORT"
echo "update server: $SERVER (site $WORK/site)"

# The user's display, or Xvfb and screenshots.
SHOTS=""
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  fifo="$WORK/display.fifo"; mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r n <"$fifo"
  export DISPLAY=":$n"
  SHOTS="${KORVALIN_DEMO_SHOTS:-$PWD}"
  echo "no display: Xvfb on $DISPLAY, screenshots go to $SHOTS"
fi

export XDG_DATA_HOME="$WORK/home"
# The web engine and the graphics drivers keep caches under XDG_CACHE_HOME:
# in the work folder they go with it instead of piling up in ~/.cache.
export XDG_CACHE_HOME="$WORK/cache"
mkdir -p "$XDG_DATA_HOME/Korvalin"
printf '{"server_url": "%s"}' "$SERVER" >"$XDG_DATA_HOME/Korvalin/settings.json"
LOG="$XDG_DATA_HOME/Korvalin/launcher.log"

# ups VERSION: how many starts of VERSION (a grep pattern) have shown their
# page with its version label so far.
ups() { cat "$LOG" 2>/dev/null | grep -c "demo bundle $1 up" || true; }

# start NAME: one start of the shell until its window closes itself; prints
# "seconds bytes requests" of what the update fetched.
start_shell() {
  local name="$1" before start end
  before="$(wc -l <"$WORK/nginx/access.log" 2>/dev/null || echo 0)"
  start="$(date +%s.%N)"
  SSL_CERT_FILE="$WORK/pki/ca.pem" NO_AT_BRIDGE=1 "$SHELL_BIN" 2>>"$WORK/shell-stderr.txt" &
  local pid=$!
  if [ -n "$SHOTS" ]; then
    # The bundle's window is up once the log says its page shows the
    # version label; a screenshot without it is no demo.
    for _ in $(seq 300); do
      [ "$(ups '.*')" -ge "$2" ] && break
      grep -q "its page shows .*, not its version" "$LOG" 2>/dev/null && break
      sleep 0.1
    done
    if [ "$(ups '.*')" -lt "$2" ]; then
      echo "the $name start's page never showed its version label; the log:" >&2
      cat "$LOG" >&2
      exit 1
    fi
    sleep 3  # WebKit paints the page a moment after the window maps
    import -display "$DISPLAY" -window root "$SHOTS/korvalin-demo-$name.png" 2>/dev/null &&
      echo "screenshot: $SHOTS/korvalin-demo-$name.png"
  fi
  wait "$pid" || { echo "the shell failed; its stderr:" >&2; cat "$WORK/shell-stderr.txt" >&2; exit 1; }
  end="$(date +%s.%N)"
  sleep 0.2
  tail -n +"$((before + 1))" "$WORK/nginx/access.log" |
    awk -v s="$start" -v e="$end" -v name="$name" '
      { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9][0-9][0-9]$/ && $(i+1) ~ /^[0-9]+$/) { b += $(i+1); n++; break } }
      END { printf "%s: %d bytes in %d requests, start to exit %.1f s (the window stays open '"$SECONDS_OPEN"' s)\n", name, b, n, e - s }'
}

say "release 1.1.0 published; first start: whole download"
"$RELEASE" publish --site "$WORK/site" --version 1.1.0 --key "$KEY" "$(make_bundle 1.1.0)"
FIRST="$(start_shell first 1)"
echo "$FIRST"

say "release 1.2.0 (only its version file changed) published; second start: ranges"
"$RELEASE" publish --site "$WORK/site" --version 1.2.0 --key "$KEY" "$(make_bundle 1.2.0)"
SECOND="$(start_shell second 2)"
echo "$SECOND"

say "release 1.3.0 published while 1.2.0 runs; background update, then restart"
# The third start runs 1.2.0 (nothing newer yet) and stays open; once it is
# up, 1.3.0 is published, the example's next check finds and installs it,
# and its restart starts a new process that runs 1.3.0.
before_third="$(wc -l <"$WORK/nginx/access.log")"
KORVALIN_DEMO_RESTART=1 KORVALIN_DEMO_STAY_OPEN=1.2.0 SSL_CERT_FILE="$WORK/pki/ca.pem" NO_AT_BRIDGE=1 \
  "$SHELL_BIN" 2>>"$WORK/shell-stderr.txt" &
OLD_PID=$!
for _ in $(seq 300); do
  [ "$(ups 1.2.0)" -ge 2 ] && break
  sleep 0.1
done
if [ "$(ups 1.2.0)" -lt 2 ]; then
  echo "the third start's page never showed its version label; the log:" >&2; cat "$LOG" >&2; exit 1
fi
"$RELEASE" publish --site "$WORK/site" --version 1.3.0 --key "$KEY" "$(make_bundle 1.3.0)"
old_status=0
wait "$OLD_PID" || old_status=$?
for _ in $(seq 600); do
  grep -q 'demo bundle 1.3.0 up' "$LOG" && break
  sleep 0.1
done
if ! grep -q 'demo bundle 1.3.0 up' "$LOG"; then
  echo "the restarted shell never showed 1.3.0; its stderr:" >&2; cat "$WORK/shell-stderr.txt" >&2; exit 1
fi
if [ -n "$SHOTS" ]; then
  sleep 3
  import -display "$DISPLAY" -window root "$SHOTS/korvalin-demo-restarted.png" 2>/dev/null &&
    echo "screenshot: $SHOTS/korvalin-demo-restarted.png"
fi
# The new process is not this script's child: it is done once it lets go of
# the single-instance lock.
flock -w 120 "$XDG_DATA_HOME/Korvalin/launcher.lock" true
NEW_PID="$(grep -o 'demo bundle 1.3.0 up (process [0-9]*)' "$LOG" | grep -o '[0-9]*)' | tr -d ')')"
THIRD="background update: 1.3.0 found while 1.2.0 ran (process $OLD_PID, exit $old_status); after the restart process $NEW_PID runs 1.3.0; $(tail -n +"$((before_third + 1))" "$WORK/nginx/access.log" | grep -c '1.3.0') requests for 1.3.0"
echo "$THIRD"

say "launcher.log"
cat "$LOG"
say "nginx access log"
cat "$WORK/nginx/access.log"
say "summary"
echo "archive 1.1.0: $(stat -c %s "$WORK/site/api/app/bundle/1.1.0.zip") bytes; 1.2.0: $(stat -c %s "$WORK/site/api/app/bundle/1.2.0.zip") bytes"
echo "$FIRST"
echo "$SECOND"
grep -o "部分下載 1.2.0：.*" "$LOG" || echo "1.2.0 was not fetched in ranges (see the log above)"
echo "$THIRD"
