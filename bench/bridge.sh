#!/usr/bin/env bash
# ./dev bench bridge: an empty JS -> Python -> JS bridge call against fetch()
# from the same page to a Python http.server on loopback, in one run inside
# the shell's own runtime; also the evaluate_js round trip.
set -euo pipefail
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
NO_AT_BRIDGE=1 exec "$BUILD/bench-bridge" "$ROOT/bench/bridge/measure.py" "${@:2}"
