#!/usr/bin/env bash
# Lays out, checks and archives the relocatable package, and builds the
# Debian package from it:
#   tools/package/package.sh BUILD_DIR DIST_DIR
# BUILD_DIR is a build configured with -DKORVALIN_PACKAGE=ON and built. Writes
# DIST_DIR/Korvalin/ (start DIST_DIR/Korvalin/korvalin from anywhere),
# DIST_DIR/Korvalin-<version>-Linux-<arch>.tar.gz holding that folder, and
# DIST_DIR/korvalin_<shell version>_<arch>.deb installing it as /opt/korvalin.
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
# The packaging tools read the application file the shell was built for.
export KORVALIN_APPLICATION="$APPLICATION"
"$PROVIDES" >"$BUILD/provides.json"

# Dates inside the packages (file times, the release date) are the last
# commit's, so that building the same commit again gives the same .deb.
EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}"
DATE="$(date -u -d "@$EPOCH" +%F)"

rm -rf "$TREE" "$DIST/$PACKAGE_FILE.tar.gz" "$DIST"/korvalin_*.deb
cmake --install "$BUILD" --prefix "$TREE" --strip >/dev/null
"$PYTHON" "$HERE/assemble.py" "$TREE" --provides "$BUILD/provides.json"
"$PYTHON" "$HERE/desktop.py" "$TREE" --version "$SHELL_VERSION" --date "$DATE"
"$PYTHON" "$HERE/check.py" "$TREE" --provides "$BUILD/provides.json"

cpack --config "$BUILD/CPackConfig.cmake" -B "$DIST" \
  -D CPACK_INSTALLED_DIRECTORIES="$TREE;Korvalin" >/dev/null
rm -rf "$DIST/_CPack_Packages"
DEB="$("$PYTHON" "$HERE/deb.py" "$TREE" --version "$SHELL_VERSION" --out "$DIST" --work "$BUILD/deb" --date "$EPOCH")"
echo "package: $TREE"
echo "package: $DIST/$PACKAGE_FILE.tar.gz ($(du -h "$DIST/$PACKAGE_FILE.tar.gz" | cut -f1))"
echo "package: $DEB ($(du -h "$DEB" | cut -f1))"
