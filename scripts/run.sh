#!/usr/bin/env bash
# The demonstration: installs what is needed, builds tarnlink and the development tools, starts
# the local lab (a development firewall and a real OpenVPN server on 127.0.0.1) and runs
# `tarnlink connect` against it. Answer the prompts with the lab's credentials; Ctrl+C ends the
# tunnel and then the lab. Needs root for the OpenVPN server's tun device.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target tarnlink devfirewall

mkdir -p lab/state
log=lab/state/lab.log
# The lab runs in a session of its own, so that Ctrl+C at the prompt reaches tarnlink alone.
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
echo "Starting: tarnlink connect -s $server -u demo"
echo "Compare the fingerprint with the lab's line above and answer s; the password and the MFA"
echo "code are in the lab's lines too. Ctrl+C ends the tunnel."
echo
status=0
build/src/tarnlink connect -s "$server" -u demo "$@" || status=$?
exit "$status"
