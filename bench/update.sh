#!/usr/bin/env bash
# bench/update.sh BUILD_DIR [RUNS]
# One full update from a local nginx over TLS (deploy/nginx's configuration):
# the version query, the download of a ~19.5 MB / ~1,450-file archive and the
# durable install.
# First line, what the user sees (bench/update/measure.py): the real shell
# binary under the display, exec -> launch() with the update minus exec ->
# launch() with nothing to fetch, against curl + sha256sum + unzip -q +
# sync -f of the same archive from the same server. Target: at most 0.6.
# Second line, the shell's code alone, in-process (update_bench: check_update
# with http_get, digest, signature, unpack, no splash), against the same
# pipeline without the sync. Runs alternate and ratios are taken pair by
# pair, so that a machine whose speed drifts does not favour either side.
set -euo pipefail

BUILD="$(cd "${1:?usage: bench/update.sh BUILD_DIR [RUNS]}" && pwd)"
RUNS="${2:-7}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for tool in "$BUILD/update_bench" "$BUILD/korvalin-release" "$BUILD/korvalin-e2e"; do
  [ -x "$tool" ] || { echo "missing $tool (build with -DKORVALIN_TRACE=ON)" >&2; exit 1; }
done

WORK="$(mktemp -d /tmp/korvalin-bench-update-XXXXXX)"
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "preparing: certificates, key, bundle, site" >&2
sh "$ROOT/tests/net/make_test_pki.sh" "$WORK/pki"
# The key korvalin-e2e trusts signs the release; update_bench is told it.
KEY="$BUILD/e2e-release.pem"
PUBLIC_KEY="$(openssl pkey -in "$KEY" -pubout -outform DER | tail -c 32 | base64)"
python3.11 "$ROOT/bench/update/make_bundle.py" "$WORK/bundle" 1.1.0 >&2
"$BUILD/korvalin-release" publish --site "$WORK/site" --version 1.1.0 \
  --key "$KEY" "$WORK/bundle" 2>/dev/null
ARCHIVE_BYTES="$(stat -c %s "$WORK/site/api/app/bundle/1.1.0.zip")"
FILES="$(cd "$WORK/bundle" && find . -type f | wc -l)"

# nginx on a free loopback port.
source "$ROOT/deploy/nginx/local_server.sh"
start_local_nginx "$ROOT" "$WORK" "$WORK/site"
SERVER="https://localhost:$PORT"

# A: the shell's code. It trusts the test CA through the platform's store.
cat >"$WORK/shell.sh" <<EOF
exec env SSL_CERT_FILE="$WORK/pki/ca.pem" "$BUILD/update_bench" "$SERVER" "$WORK/data" "$PUBLIC_KEY"
EOF
# B: the same steps with the command-line tools (no signature check: they
# have none, which only favours them).
cat >"$WORK/pipeline.sh" <<EOF
set -e
cd "$WORK/cli"
curl -sSf --cacert "$WORK/pki/ca.pem" -A Korvalin-shell/1 -o latest.json "$SERVER/api/app/latest?shell=1&os=mac&current=1.0.0"
url=\$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' latest.json)
sha=\$(sed -n 's/.*"sha256":"\([0-9a-f]*\)".*/\1/p' latest.json)
curl -sSf --cacert "$WORK/pki/ca.pem" -A Korvalin-shell/1 -o bundle.zip "$SERVER\$url"
echo "\$sha  bundle.zip" | sha256sum -c --quiet
unzip -q bundle.zip -d 1.1.0
EOF
{ cat "$WORK/pipeline.sh"; echo 'sync -f 1.1.0'; } >"$WORK/pipeline-sync.sh"

python3.11 "$ROOT/bench/update/measure.py" --shell "$BUILD/korvalin-e2e" --ca "$WORK/pki/ca.pem" \
  --server "$SERVER" --pipeline "$WORK/pipeline-sync.sh" --cli-out "$WORK/cli" --work "$WORK/whole" \
  --rounds "$RUNS"
echo
echo "the shell's code alone, in-process, against the pipeline without sync:"

# measure NAME: one timed run of $WORK/NAME.sh from empty output folders
# (the clearing is not timed); prints "seconds peak_kib".
measure() {
  rm -rf "$WORK/data" "$WORK/cli"
  mkdir -p "$WORK/cli"
  /usr/bin/time -o "$WORK/$1.time" -f "%e %M" sh "$WORK/$1.sh" >/dev/null 2>"$WORK/$1.err" ||
    { echo "$1 failed:" >&2; cat "$WORK/$1.err" >&2; exit 1; }
  cat "$WORK/$1.time"
}

# One warm-up of each, not counted (page cache, nginx's first worker start),
# which also checks that both do the whole job.
measure shell >/dev/null
[ -f "$WORK/data/bundles/1.1.0/.verified" ] || { echo "the shell did not install the release" >&2; exit 1; }
measure pipeline >/dev/null
[ "$(cd "$WORK/cli/1.1.0" && find . -type f | wc -l)" -eq "$FILES" ] || { echo "unzip result differs" >&2; exit 1; }

echo "archive: $ARCHIVE_BYTES bytes, $FILES files; $RUNS runs each, alternating" >&2
declare -a A_T B_T RATIOS A_M B_M
for i in $(seq "$RUNS"); do
  read -r at am < <(measure shell)
  read -r bt bm < <(measure pipeline)
  A_T+=("$at"); A_M+=("$am"); B_T+=("$bt"); B_M+=("$bm")
  RATIOS+=("$(awk -v a="$at" -v b="$bt" 'BEGIN { printf "%.3f", a / b }')")
  printf 'run %d: shell %ss (%s KiB)  pipeline %ss (%s KiB)  ratio %s\n' "$i" "$at" "$am" "$bt" "$bm" "${RATIOS[-1]}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
RATIO="$(median "${RATIOS[@]}")"
echo "median: shell $(median "${A_T[@]}")s, pipeline $(median "${B_T[@]}")s, ratio $RATIO (target <= 1.0)"
echo "peak memory (median): shell $(median "${A_M[@]}") KiB, pipeline's largest process $(median "${B_M[@]}") KiB"
awk -v r="$RATIO" 'BEGIN { exit !(r <= 1.0) }' && echo "target met" || echo "target NOT met"
