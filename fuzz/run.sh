#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR SECONDS: runs every fuzz target for SECONDS each with
# ASan, UBSan and libFuzzer, starting from generated seeds. Fails on the first
# finding; the crashing input is kept in BUILD_DIR/fuzz/findings.
set -euo pipefail

build="$(cd "$1" && pwd)"
seconds="${2:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$build/fuzz"
mkdir -p "$work/seeds" "$work/findings"

# One line per target: its name, its dictionary in fuzz/ ("-" for none) and
# the longest input worth trying.
targets=(
  "fuzz_install zip.dict 65536"
  "fuzz_verify zip.dict 65536"
  "fuzz_answer json.dict 65536"
  "fuzz_index json.dict 65536"
  "fuzz_byteranges byteranges.dict 8192"
  "fuzz_bridge json.dict 65536"
  "fuzz_access_log access_log.dict 65536"
  "fuzz_page_url - 4096"
)

"$build/fuzz_seeds" "$work/seeds"

# Installs write real folders; memory-backed storage keeps that cheap.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

status=0
for line in "${targets[@]}"; do
  read -r target dict max_len <<<"$line"
  corpus="$work/corpus/$target"
  mkdir -p "$corpus"
  log="$work/$target.log"
  options=()
  if [ "$dict" != "-" ]; then options+=(-dict="$here/$dict"); fi
  echo "== $target for ${seconds}s" >&2
  if ! "$build/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 "${options[@]}" \
      -artifact_prefix="$work/findings/$target-" \
      "$corpus" "$work/seeds/$target" >"$log" 2>&1; then
    status=1
    tail -n 60 "$log" >&2
    echo "== $target: FAILED (log: $log)" >&2
    continue
  fi
  runs="$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -n 1)"
  echo "== $target: ${runs:-no summary} ($(ls "$corpus" | wc -l) corpus entries)" >&2
done
exit "$status"
