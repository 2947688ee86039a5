#!/usr/bin/env bash
# ./dev bench startup: the shell's start-up against a minimal WebKitGTK program.
set -euo pipefail
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
python3.11 "$ROOT/bench/startup/measure.py" --shell "$BUILD/korvalin" --minimal "$BUILD/bench-minimal-webview" "${@:2}"
