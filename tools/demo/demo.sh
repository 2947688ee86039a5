#!/usr/bin/env bash
# tools/demo/demo.sh BUILD_DIR
# Shows an update happen, twice: the reference nginx (deploy/nginx) on
# loopback with a throw-away CA, two releases of a small generated bundle
# published with korvalin-release and signed with the build's test key
# (<build>/e2e-release.pem), and the shell that trusts that key
# (korvalin-e2e) started on the user's display, or on Xvfb with a screenshot
# when there is none. The first start downloads 1.1.0 whole; the second
# fetches only the entries 1.2.0 changed. Prints the shell's log and what
# each update cost. Everything lives in one temporary folder, removed at the
# end (set KORVALIN_DEMO_KEEP=1 to keep it).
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

# A bundle whose window shows its version and closes itself, plus 150 data
# files so that an update has something to leave alone.
make_bundle() {
  local version="$1" changed="$2" dir="$WORK/bundle-$1"
  python3.11 - "$dir" "$version" "$changed" "$SECONDS_OPEN" <<'EOF'
import os, random, sys
folder, version, changed, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
os.makedirs(os.path.join(folder, "client", "data"))
main = f'''import logging, threading, time
log = logging.getLogger("demo")
PAGE = """<!doctype html><meta charset="utf-8"><body style="font:18px sans-serif;padding:24px">
<h1>青梧羅盤</h1><p>內容包版本 {{version}}</p><p>此視窗 {seconds} 秒後自動關閉。</p></body>"""
def launch(toolkit, info):
    window = toolkit.create_window("青梧羅盤", PAGE.format(version=info.bundle_version), width=720, height=480)
    info.mark_good()
    log.info("demo bundle %s up", info.bundle_version)
    threading.Thread(target=lambda: (time.sleep({seconds}), window.destroy()), daemon=True).start()
    return lambda: log.info("demo bundle %s closed", info.bundle_version)
'''
files = {"client/__init__.py": "", "client/main.py": main, "client/version.py": f'VERSION = "{version}"\n'}
for i in range(150):
    rng = random.Random(i + (10_000 if i == changed else 0))
    files[f"client/data/table{i:03}.txt"] = "".join(
        f"{rng.randrange(10**9)} {rng.random():.6f}\n" for _ in range(400))
for name, text in files.items():
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(text)
EOF
  echo "$dir"
}

say "certificates, nginx"
sh "$ROOT/tests/update/make_test_pki.sh" "$WORK/pki"
mkdir -p "$WORK/site"
source "$ROOT/deploy/nginx/local_server.sh"
start_local_nginx "$ROOT" "$WORK" "$WORK/site"
SERVER="https://localhost:$PORT"
echo "update server: $SERVER (site $WORK/site)"

# The user's display, or Xvfb and screenshots.
SHOTS=""
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  fifo="$WORK/display.fifo"; mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r n <"$fifo"
  export DISPLAY=":$n"
  SHOTS="${KORVALIN_DEMO_SHOTS:-$PWD}"
  echo "no display: Xvfb on $DISPLAY, screenshots go to $SHOTS"
fi

export XDG_DATA_HOME="$WORK/home"
mkdir -p "$XDG_DATA_HOME/Korvalin"
printf '{"server_url": "%s"}' "$SERVER" >"$XDG_DATA_HOME/Korvalin/settings.json"
LOG="$XDG_DATA_HOME/Korvalin/launcher.log"

# start NAME: one start of the shell until its window closes itself; prints
# "seconds bytes requests" of what the update fetched.
start_shell() {
  local name="$1" before start end
  before="$(wc -l <"$WORK/nginx/access.log" 2>/dev/null || echo 0)"
  start="$(date +%s.%N)"
  SSL_CERT_FILE="$WORK/pki/ca.pem" NO_AT_BRIDGE=1 "$SHELL_BIN" 2>>"$WORK/shell-stderr.txt" &
  local pid=$!
  if [ -n "$SHOTS" ]; then
    # The bundle's window is up once the log says so.
    for _ in $(seq 200); do
      grep -q "demo bundle .* up" "$LOG" 2>/dev/null && [ "$(grep -c 'demo bundle .* up' "$LOG")" -ge "$2" ] && break
      sleep 0.1
    done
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
"$RELEASE" publish --site "$WORK/site" --version 1.1.0 --key "$KEY" "$(make_bundle 1.1.0 -1)"
FIRST="$(start_shell first 1)"
echo "$FIRST"

say "release 1.2.0 (one data file of 150 changed) published; second start: ranges"
"$RELEASE" publish --site "$WORK/site" --version 1.2.0 --key "$KEY" "$(make_bundle 1.2.0 42)"
SECOND="$(start_shell second 2)"
echo "$SECOND"

say "launcher.log"
cat "$LOG"
say "nginx access log"
cat "$WORK/nginx/access.log"
say "summary"
echo "archive 1.1.0: $(stat -c %s "$WORK/site/api/app/bundle/1.1.0.zip") bytes; 1.2.0: $(stat -c %s "$WORK/site/api/app/bundle/1.2.0.zip") bytes"
echo "$FIRST"
echo "$SECOND"
grep -o "部分下載 1.2.0：.*" "$LOG" || echo "1.2.0 was not fetched in ranges (see the log above)"
