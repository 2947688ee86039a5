#!/usr/bin/env bash
# Lays out, checks and archives the relocatable package:
#   tools/package/package.sh BUILD_DIR DIST_DIR
# BUILD_DIR is a build configured with -DKORVALIN_PACKAGE=ON and built. Writes
# DIST_DIR/Korvalin/ (start DIST_DIR/Korvalin/korvalin from anywhere) and
# DIST_DIR/Korvalin-<version>-Linux-<arch>.tar.gz holding that folder.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR DIST_DIR" >&2; exit 2; }
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="$(cd "$1" && pwd)"
mkdir -p "$2"
DIST="$(cd "$2" && pwd)"
TREE="$DIST/Korvalin"

[ -f "$BUILD/package.env" ] || { echo "$BUILD was not configured with -DKORVALIN_PACKAGE=ON" >&2; exit 2; }
# shellcheck source=/dev/null
. "$BUILD/package.env"
"$PROVIDES" >"$BUILD/provides.json"

rm -rf "$TREE" "$DIST/$PACKAGE_FILE.tar.gz"
cmake --install "$BUILD" --prefix "$TREE" --strip >/dev/null
"$PYTHON" "$HERE/assemble.py" "$TREE" --source "$ROOT/src" --provides "$BUILD/provides.json"
"$PYTHON" "$HERE/check.py" "$TREE" --provides "$BUILD/provides.json"

cpack --config "$BUILD/CPackConfig.cmake" -B "$DIST" \
  -D CPACK_INSTALLED_DIRECTORIES="$TREE;Korvalin" >/dev/null
rm -rf "$DIST/_CPack_Packages"
echo "package: $TREE"
echo "package: $DIST/$PACKAGE_FILE.tar.gz ($(du -h "$DIST/$PACKAGE_FILE.tar.gz" | cut -f1))"
