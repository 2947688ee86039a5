#!/bin/sh
# Adds the application to this user's application menu, started from this folder:
#   ./install-menu-entry.sh            write the menu entry and the icons
#   ./install-menu-entry.sh --remove   take them away again
# The entry goes to $XDG_DATA_HOME/applications (default ~/.local/share) and
# names this folder's executable by its absolute path, so run it again after
# moving the folder. The icons go to $XDG_DATA_HOME/icons/hicolor.
set -eu

# Filled in when the package is laid out (desktop.py), from the application
# file and the package's layout table, so that the script finds the entry and
# the icons wherever the package puts them.
ID=@ID@
EXECUTABLE=@EXECUTABLE@
DESKTOP_FOLDER=@DESKTOP@
ICONS_FOLDER=@ICONS@
HERE=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
DATA=${XDG_DATA_HOME:-$HOME/.local/share}
ENTRY="$DATA/applications/$ID.desktop"
ICONS="$DATA/icons/hicolor"

case "${1:-}" in
  "") ;;
  --remove)
    rm -f "$ENTRY"
    for icon in "$ICONS"/*/apps/"$ID".png "$ICONS"/*/apps/"$ID".svg; do
      [ -e "$icon" ] && rm -f "$icon"
    done
    echo "已移除選單項目：$ENTRY"
    exit 0 ;;
  *) echo "用法：$0 [--remove]" >&2; exit 2 ;;
esac

# A desktop entry value is one line: a folder whose path holds a line break
# or another control character cannot be named in it.
case "$HERE" in
  *[[:cntrl:]]*) echo "資料夾路徑含有控制字元，無法寫入選單項目：$HERE" >&2; exit 1 ;;
esac

# Exec takes the program as one argument in double quotes, where \, ", ` and
# $ are escaped with a backslash and % is doubled; the value as a whole is
# then a string of the entry, in which every backslash is written twice.
# TryExec is a plain string: only its backslashes are doubled.
exec_value=$(printf '%s/%s' "$HERE" "$EXECUTABLE" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g')
try_value=$(printf '%s/%s' "$HERE" "$EXECUTABLE" | sed -e 's/\\/\\\\/g')

mkdir -p "$DATA/applications" "$ICONS"
tmp="$ENTRY.tmp.$$"
trap 'rm -f "$tmp"' EXIT
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    Exec=*) printf 'Exec="%s"\n' "$exec_value" ;;
    TryExec=*) printf 'TryExec=%s\n' "$try_value" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$HERE/$DESKTOP_FOLDER/$ID.desktop" >"$tmp"
mv -f "$tmp" "$ENTRY"
cp -R "$HERE/$ICONS_FOLDER/hicolor/." "$ICONS/"
# Icon caches and menus look again when their folder's time changes.
touch "$ICONS" "$DATA/applications"
echo "已加入選單項目：$ENTRY"
