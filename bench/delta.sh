#!/usr/bin/env bash
# bench/delta.sh BUILD_DIR [RUNS]
# Updates that fetch only the changed entries, against whole downloads of the
# same release, from a local nginx over TLS (deploy/nginx's configuration).
# The bundle is bench/update's ~19.6 MB / ~2,000-file archive, installed as
# 1.1.0 (with its kept archive) before every timed run; then
#   1.2.0 changes 1% of the files:  partial update vs. whole download
#   1.3.0 changes every file:       the partial attempt gives up and downloads
#                                   whole vs. whole download without attempt
# Each side is delta_bench (the shell's check_update with http_get and
# http_get_range, digest, signature, unpack); "whole" runs from a copy of the
# data folder whose kept archive was removed. Runs alternate and ratios are
# taken pair by pair. Bytes are what nginx sent ($body_bytes_sent).
# Targets: bytes of the 1% update <= 5% of the archive; its time <= 0.5 of the
# whole download's; the every-file update at most 1.05 times the whole one.
#
# DELTA_RATE (nginx's limit_rate syntax, e.g. 10m for 10 MB/s per request)
# caps the server's sending rate, to see the same updates over a link slower
# than loopback; unset, nothing is capped.
set -euo pipefail

BUILD="$(cd "${1:?usage: bench/delta.sh BUILD_DIR [RUNS]}" && pwd)"
RUNS="${2:-7}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for tool in "$BUILD/delta_bench" "$BUILD/korvalin-release"; do
  [ -x "$tool" ] || { echo "missing $tool (build with -DKORVALIN_TRACE=ON)" >&2; exit 1; }
done

WORK="$(mktemp -d /tmp/korvalin-bench-delta-XXXXXX)"
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "preparing: certificates, key, three releases, site" >&2
sh "$ROOT/tests/net/make_test_pki.sh" "$WORK/pki"
PUBLIC_KEY="$("$BUILD/korvalin-release" keygen "$WORK/keys" 2>/dev/null)"
KEY="$WORK/keys/release-key.pem"
python3.11 "$ROOT/bench/update/make_bundle.py" "$WORK/b1.1.0" 1.1.0 >&2
cp -a "$WORK/b1.1.0" "$WORK/b1.2.0"
python3.11 "$ROOT/bench/delta/change_files.py" "$WORK/b1.2.0" 1.2.0 100 >&2
cp -a "$WORK/b1.1.0" "$WORK/b1.3.0"
python3.11 "$ROOT/bench/delta/change_files.py" "$WORK/b1.3.0" 1.3.0 1 >&2
for v in 1.1.0 1.2.0 1.3.0; do
  "$BUILD/korvalin-release" publish --site "$WORK/site" --version "$v" --key "$KEY" "$WORK/b$v" 2>/dev/null
done
announce() { "$BUILD/korvalin-release" publish --site "$WORK/site" --version "$1" 2>/dev/null; }
size_of() { stat -c %s "$WORK/site/api/app/bundle/$1.zip"; }

# DELTA_RATE caps what nginx sends per request.
limit_rate() {
  sed -i "s/^\( *\)sendfile on;/&\n\1limit_rate $DELTA_RATE;/" "$1"
  grep -q "limit_rate $DELTA_RATE;" "$1" || { echo "could not set limit_rate" >&2; exit 1; }
}
source "$ROOT/deploy/nginx/local_server.sh"
start_local_nginx "$ROOT" "$WORK" "$WORK/site" "${DELTA_RATE:+limit_rate}"
SERVER="https://localhost:$PORT"
ACCESS="$WORK/nginx/access.log"

# The starting point of every run: 1.1.0 installed by a whole download,
# with its kept archive; and the same without the kept archive.
announce 1.1.0
SSL_CERT_FILE="$WORK/pki/ca.pem" "$BUILD/delta_bench" "$SERVER" "$WORK/base" "$PUBLIC_KEY" 1.0.0
[ -f "$WORK/base/bundles/1.1.0/.archive.zip" ] || { echo "1.1.0 was installed without its archive" >&2; exit 1; }
cp -a "$WORK/base" "$WORK/base-bare"
rm "$WORK/base-bare/bundles/1.1.0/.archive.zip"
KEPT_BYTES="$(stat -c %s "$WORK/base/bundles/1.1.0/.archive.zip")"

# measure FROM: one timed update from a fresh copy of $WORK/FROM (the copy is
# not timed); prints "seconds bytes_sent".
measure() {
  rm -rf "$WORK/data"
  cp -a "$WORK/$1" "$WORK/data"
  sync
  local before after start end
  before="$(wc -l <"$ACCESS")"
  start="$(date +%s.%N)"
  SSL_CERT_FILE="$WORK/pki/ca.pem" "$BUILD/delta_bench" "$SERVER" "$WORK/data" "$PUBLIC_KEY" 1.1.0 \
    2>"$WORK/run.err" || { echo "update from $1 failed:" >&2; cat "$WORK/run.err" >&2; exit 1; }
  end="$(date +%s.%N)"
  cp "$WORK/data/launcher.log" "$WORK/last-$1.log"
  # nginx writes its log line once the answer is sent; give it a moment.
  sleep 0.2
  after="$(tail -n +"$((before + 1))" "$ACCESS" |
           awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9][0-9][0-9]$/ && $(i+1) ~ /^[0-9]+$/) { s += $(i+1); break } } END { print s + 0 }')"
  awk -v s="$start" -v e="$end" -v b="$after" 'BEGIN { printf "%.3f %d\n", e - s, b }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Warm-ups, not counted; they also check that each path does what it should.
announce 1.2.0
measure base >/dev/null
grep -q "部分下載 1.2.0" "$WORK/last-base.log" || { echo "1.2.0 was not fetched in ranges:" >&2; cat "$WORK/last-base.log" >&2; exit 1; }
measure base-bare >/dev/null
announce 1.3.0
measure base >/dev/null
grep -q "可重用的部分太少" "$WORK/last-base.log" || { echo "1.3.0 did not fall back at once:" >&2; cat "$WORK/last-base.log" >&2; exit 1; }
measure base-bare >/dev/null

A1="$(size_of 1.2.0)"; A3="$(size_of 1.3.0)"
[ -n "${DELTA_RATE:-}" ] && echo "server sending rate capped at $DELTA_RATE bytes/s per request" >&2
echo "archives: 1.1.0 kept $KEPT_BYTES bytes, 1.2.0 $A1 bytes, 1.3.0 $A3 bytes; $RUNS runs each, alternating" >&2
declare -a P_T P_B W_T W_B R1 F_T F_B V_T V_B R3
for i in $(seq "$RUNS"); do
  announce 1.2.0
  read -r pt pb < <(measure base)
  read -r wt wb < <(measure base-bare)
  announce 1.3.0
  read -r ft fb < <(measure base)
  read -r vt vb < <(measure base-bare)
  P_T+=("$pt"); P_B+=("$pb"); W_T+=("$wt"); W_B+=("$wb"); F_T+=("$ft"); F_B+=("$fb"); V_T+=("$vt"); V_B+=("$vb")
  R1+=("$(awk -v a="$pt" -v b="$wt" 'BEGIN { printf "%.3f", a / b }')")
  R3+=("$(awk -v a="$ft" -v b="$vt" 'BEGIN { printf "%.3f", a / b }')")
  printf 'run %d: 1%%: ranges %ss %sB, whole %ss %sB, ratio %s | all: attempt+whole %ss %sB, whole %ss %sB, ratio %s\n' \
    "$i" "$pt" "$pb" "$wt" "$wb" "${R1[-1]}" "$ft" "$fb" "$vt" "$vb" "${R3[-1]}"
done

RATIO1="$(median "${R1[@]}")"; RATIO3="$(median "${R3[@]}")"
BYTES1="$(median "${P_B[@]}")"
SHARE="$(awk -v b="$BYTES1" -v a="$A1" 'BEGIN { printf "%.4f", b / a }')"
echo "1% changed:  ranges $(median "${P_T[@]}")s, whole $(median "${W_T[@]}")s, time ratio $RATIO1 (target <= 0.5)"
echo "             bytes sent $BYTES1 of $A1 = $SHARE of the archive (target <= 0.05)"
echo "all changed: attempt then whole $(median "${F_T[@]}")s ($(median "${F_B[@]}") B), whole $(median "${V_T[@]}")s ($(median "${V_B[@]}") B), time ratio $RATIO3 (target <= 1.05)"
ok=1
awk -v r="$RATIO1" 'BEGIN { exit !(r <= 0.5) }' || ok=0
awk -v r="$SHARE" 'BEGIN { exit !(r <= 0.05) }' || ok=0
awk -v r="$RATIO3" 'BEGIN { exit !(r <= 1.05) }' || ok=0
[ "$ok" = 1 ] && echo "targets met" || echo "targets NOT met"
