#!/bin/sh
# render.sh TEMPLATE NAME=VALUE...
# Prints TEMPLATE with every @NAME@ replaced by VALUE. Fails, printing
# nothing, when a placeholder has no value, so that a half-rendered
# configuration never reaches nginx.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: render.sh TEMPLATE NAME=VALUE..." >&2
  exit 2
fi
template="$1"
shift
for pair in "$@"; do
  case "$pair" in
    *=*) export "KORVALIN_RENDER_${pair%%=*}=${pair#*=}" ;;
    *) echo "render.sh: expected NAME=VALUE, not '$pair'" >&2; exit 2 ;;
  esac
done
# awk reads the values from the environment, where no escaping applies.
out="$(awk '
  BEGIN {
    for (k in ENVIRON) if (k ~ /^KORVALIN_RENDER_/) value[substr(k, 17)] = ENVIRON[k]
  }
  {
    line = $0; text = ""
    while (match(line, /@[A-Z_]+@/)) {
      name = substr(line, RSTART + 1, RLENGTH - 2)
      if (!(name in value)) { print "render.sh: no value for @" name "@" > "/dev/stderr"; exit 1 }
      text = text substr(line, 1, RSTART - 1) value[name]
      line = substr(line, RSTART + RLENGTH)
    }
    print text line
  }' "$template")"
printf '%s\n' "$out"
