#!/usr/bin/env bash
# bench/install.sh BUILD_DIR [RUNS]: the durable Store::install against unzip -q + sync -f,
# the same install without its flushes, and Python's
# zipfile on a generated ~20 MB, ~2,000-file bundle (see bench/install/bench.py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec python3 "$here/install/bench.py" "$@"
