#!/usr/bin/env bash
# bench/wait.sh BUILD_DIR [ROUNDS]
# The user's wait, exec -> launch() called, of starts that involve an update,
# against a start with nothing to fetch, all over a simulated 10 Mbit/s link
# with 20 ms round trips to the reference nginx (deploy/nginx) over TLS:
# (a) the release already readied by a background update, (b) a start-time
# update of a release with 1% of its files changed (index and ranges), (c) a
# whole ~20 MB release at start, with how soon the splash shows a percentage.
# The shell is <build>/korvalin-e2e of a -DKORVALIN_TRACE=ON build, which
# trusts <build>/e2e-release.pem; the releases are bench/update's bundle.
# Needs a display (./dev bench provides Xvfb). See bench/wait/measure.py.
set -euo pipefail

BUILD="$(cd "${1:?usage: bench/wait.sh BUILD_DIR [ROUNDS]}" && pwd)"
ROUNDS="${2:-5}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for f in "$BUILD/korvalin-e2e" "$BUILD/korvalin-release" "$BUILD/e2e-release.pem"; do
  [ -e "$f" ] || { echo "missing $f (build with -DKORVALIN_TRACE=ON)" >&2; exit 1; }
done

WORK="$(mktemp -d /tmp/korvalin-bench-wait-XXXXXX)"
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "preparing: certificates, two releases, site" >&2
sh "$ROOT/tests/net/make_test_pki.sh" "$WORK/pki"
KEY="$BUILD/e2e-release.pem"
python3.11 "$ROOT/bench/update/make_bundle.py" "$WORK/b1.1.0" 1.1.0 >&2
cp -a "$WORK/b1.1.0" "$WORK/b1.2.0"
python3.11 "$ROOT/bench/delta/change_files.py" "$WORK/b1.2.0" 1.2.0 100 >&2
for v in 1.1.0 1.2.0; do
  "$BUILD/korvalin-release" publish --site "$WORK/site" --version "$v" --key "$KEY" "$WORK/b$v" 2>/dev/null
done

source "$ROOT/deploy/nginx/local_server.sh"
start_local_nginx "$ROOT" "$WORK" "$WORK/site"

python3.11 "$ROOT/bench/wait/measure.py" --shell "$BUILD/korvalin-e2e" \
  --release "$BUILD/korvalin-release" --site "$WORK/site" --ca "$WORK/pki/ca.pem" \
  --nginx-port "$PORT" --work "$WORK" --rounds "$ROUNDS"
