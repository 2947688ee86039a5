# Sourced by the scripts that need the reference nginx on loopback (the update
# and delta benchmarks, the demo): renders deploy/nginx's configuration for a
# site and a test certificate, and starts nginx on a free port.
#
#   start_local_nginx ROOT WORK SITE [EDIT]
# ROOT is the source tree, WORK a folder whose nginx/ and pki/ (from
# tests/net/make_test_pki.sh) it uses, SITE the published tree. EDIT, when
# given, is a command run with the rendered server.conf before nginx starts.
# Sets PORT and NGINX_PID; on failure prints nginx's errors and exits. The
# caller's EXIT trap ends nginx: start_local_nginx makes INT, TERM and HUP
# end the caller through exit, because bash runs the EXIT trap when a signal
# ends a script only if that signal is trapped.

_try_local_nginx() {
  local root="$1" work="$2" site="$3" edit="$4" port="$5"
  "$root/deploy/nginx/render.sh" "$root/deploy/nginx/korvalin-updates.conf.in" \
    SITE_ROOT="$site" LISTEN="127.0.0.1:$port" SERVER_NAME=localhost \
    CERT="$work/pki/localhost.pem" CERT_KEY="$work/pki/localhost.key" >"$work/nginx/server.conf"
  [ -z "$edit" ] || "$edit" "$work/nginx/server.conf"
  "$root/deploy/nginx/render.sh" "$root/deploy/nginx/nginx-standalone.conf.in" \
    RUN_DIR="$work/nginx" USER="$(id -un)" SERVER_CONF="$work/nginx/server.conf" >"$work/nginx/nginx.conf"
  nginx -e stderr -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/stderr.txt" &
  NGINX_PID=$!
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
  return 1
}

start_local_nginx() {
  local root="$1" work="$2" site="$3" edit="${4:-}"
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  mkdir -p "$work/nginx"
  NGINX_PID=""
  PORT=""
  # A random port may be taken: a few tries.
  for _ in $(seq 20); do
    local port=$((20000 + RANDOM % 40000))
    if _try_local_nginx "$root" "$work" "$site" "$edit" "$port"; then
      PORT="$port"
      return 0
    fi
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx/stderr.txt" >&2
  exit 1
}
