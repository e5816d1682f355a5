#!/usr/bin/env bash
# The demonstration: installs what is needed, builds tarnlink and the development tools, starts
# the local lab (a development firewall and a real OpenVPN server on 127.0.0.1) and then the
# browser interface, which prints the page's address and opens the browser where a desktop session
# exists. `bash scripts/run.sh connect` runs the console command against the lab instead. Ctrl+C
# ends the interface (or the tunnel) and then the lab. Needs root for the OpenVPN server's tun
# device.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=ui
if [ "${1:-}" = connect ]; then
  mode=connect
  shift
fi

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target tarnlink devfirewall

mkdir -p lab/state
log=lab/state/lab.log
# The lab runs in a session of its own, so that Ctrl+C reaches tarnlink alone.
setsid lab/lab.sh --state lab/state >"$log" 2>&1 &
lab_pid=$!
trap 'kill -TERM -- -"$lab_pid" 2>/dev/null || true; wait "$lab_pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 300); do
  grep -q '^lab: ready' "$log" && break
  kill -0 "$lab_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^lab: ready' "$log" || { cat "$log" >&2; echo "the lab did not start" >&2; exit 1; }
grep '^lab:' "$log"
server=$(sed -n 's/^lab: firewall //p' "$log")

echo
status=0
if [ "$mode" = connect ]; then
  echo "Starting: tarnlink connect -s $server -u demo"
  echo "Compare the fingerprint with the lab's line above and answer s; the password and the MFA"
  echo "code are in the lab's lines too. Ctrl+C ends the tunnel."
  echo
  build/src/tarnlink connect -s "$server" -u demo "$@" || status=$?
else
  echo "Starting the browser interface. Open the address it prints (the browser opens by itself"
  echo "where a desktop session exists), enter the firewall address $server, compare the"
  echo "fingerprint with the lab's line above, and sign in with one of the lab's accounts."
  echo "Ctrl+C, or the page's quit button, ends the interface and then the lab."
  echo
  build/src/tarnlink ui "$@" || status=$?
fi
exit "$status"
