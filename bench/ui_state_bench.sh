#!/usr/bin/env bash
# Load on the browser interface's /api/state: wrk with keep-alive connections and the X-Token
# header against the built tarnlink, and in the same run against nginx serving the same JSON bytes
# from a file on another loopback port. Prints requests/s and the p50/p99 latencies of both, the
# ratio, and the interface's resident memory while idle.
#
#   bench/ui_state_bench.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]
#
# Needs wrk, nginx (nginx-light) and curl; runs everything as processes of its own on 127.0.0.1
# and removes its temporary folder at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
seconds=${2:-10}
conns=${3:-8}
threads=2
tarnlink=$build/src/tarnlink
[ -x "$tarnlink" ] || { echo "bench: $tarnlink is missing; build it first" >&2; exit 1; }
for prog in wrk nginx curl python3; do
  command -v "$prog" >/dev/null || [ -x "/usr/sbin/$prog" ] ||
    { echo "bench: $prog is missing (scripts/steps/setup.sh installs it)" >&2; exit 1; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
ui_pid="" nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$ui_pid" ] && kill "$ui_pid" 2>/dev/null && wait "$ui_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The interface, with a settings folder of its own and an opener that does nothing.
mkdir -p "$work/bin" "$work/app"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
APPDATA=$work/app PATH=$work/bin:$PATH "$tarnlink" > "$work/ui.out" 2>&1 &
ui_pid=$!
for _ in $(seq 1 100); do
  grep -q 'http://127.0.0.1:' "$work/ui.out" 2>/dev/null && break
  sleep 0.1
done
line=$(head -n 1 "$work/ui.out")
port=$(echo "$line" | sed -n 's|.*http://127.0.0.1:\([0-9]*\)/?t=.*|\1|p')
token=$(echo "$line" | sed -n 's|.*/?t=\([0-9a-f]*\)$|\1|p')
[ -n "$port" ] && [ -n "$token" ] || { echo "bench: the interface did not start: $line" >&2; exit 1; }
sleep 1
idle_rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$ui_pid/status")
threads_idle=$(awk '/^Threads/ {print $2}' "/proc/$ui_pid/status")

# nginx serves the very bytes of the interface's answer.
curl -sf -H "X-Token: $token" "http://127.0.0.1:$port/api/state" > "$work/state.json"
chmod 755 "$work"
chmod 644 "$work/state.json"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/state {
      default_type application/json;
      add_header Cache-Control no-store;
      alias $work/state.json;
    }
  }
}
CONF
"$nginx" -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 1 50); do
  curl -sf "http://127.0.0.1:$nginx_port/api/state" >/dev/null 2>&1 && break
  sleep 0.1
done
cmp -s <(curl -sf "http://127.0.0.1:$nginx_port/api/state") "$work/state.json" ||
  { echo "bench: nginx does not serve the same bytes" >&2; exit 1; }

# Requests/s, p50 and p99 (in ms) from wrk's --latency report.
measure() {
  local url=$1 out
  out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -H "X-Token: $token" "$url")
  if echo "$out" | grep -q "Non-2xx"; then echo "bench: errors in the run:" >&2; echo "$out" >&2; exit 1; fi
  local rps p50 p99
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
to_ms() {
  python3 -c '
import re, sys
m = re.fullmatch(r"([0-9.]+)(us|ms|s)", sys.argv[1])
v, u = float(m.group(1)), m.group(2)
print("%.3f" % (v / 1000 if u == "us" else v * 1000 if u == "s" else v))' "$1"
}

echo "bench: $conns connections, $threads wrk threads, ${seconds}s each, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
read -r ui_rps ui_p50 ui_p99 < <(measure "http://127.0.0.1:$port/api/state")
read -r ng_rps ng_p50 ng_p99 < <(measure "http://127.0.0.1:$nginx_port/api/state")
busy_rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$ui_pid/status")

printf '%-10s %12s %10s %10s\n' "" "requests/s" "p50 ms" "p99 ms"
printf '%-10s %12s %10s %10s\n' tarnlink "$ui_rps" "$ui_p50" "$ui_p99"
printf '%-10s %12s %10s %10s\n' nginx "$ng_rps" "$ng_p50" "$ng_p99"
python3 -c 'import sys; print("ratio tarnlink/nginx: %.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$ui_rps" "$ng_rps"
echo "state answer: $(wc -c < "$work/state.json") bytes"
echo "tarnlink resident memory: idle $idle_rss ($threads_idle threads), after the load $busy_rss"

curl -sf -X POST -H "X-Token: $token" -H "Content-Type: application/json" -d '{}' \
  "http://127.0.0.1:$port/api/quit" >/dev/null
wait "$ui_pid" 2>/dev/null || true
ui_pid=""
