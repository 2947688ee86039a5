#!/usr/bin/env bash
# bench/install.sh BUILD_DIR [RUNS]: Store::install against unzip -q and Python's
# zipfile on a generated ~20 MB, ~2,000-file bundle (see bench/install/bench.py).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec python3 "$here/install/bench.py" "$@"
