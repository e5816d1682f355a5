#!/usr/bin/env bash
# The demonstration: installs what running needs, builds tarnlink and the development tools,
# starts the local lab (a development firewall and a real OpenVPN server on 127.0.0.1) and then
# the browser interface, which prints the page's address and opens the browser where a desktop
# session exists. `bash scripts/run.sh connect` runs the console command against the lab instead.
# Ctrl+C ends the interface (or the tunnel) and then the lab. Needs root (sudo bash
# scripts/run.sh): the lab's OpenVPN server opens /dev/net/tun.
set -euo pipefail
cd "$(dirname "$0")/.."

given="$*"
mode=ui
if [ "${1:-}" = connect ]; then
  mode=connect
  shift
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "run: the lab needs root, because its OpenVPN server opens /dev/net/tun; start this" \
    "with sudo: sudo bash scripts/run.sh${given:+ $given}" >&2
  exit 1
fi

bash scripts/steps/setup.sh run
# A new build folder leaves the tests and benchmarks out, whose libraries only the test set
# installs; a folder that scripts/test.sh configured keeps its settings.
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ ! -f build/CMakeCache.txt ]; then
  configure+=(-DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF)
fi
cmake -S . -B build -G Ninja "${configure[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target tarnlink devfirewall

mkdir -p lab/state
log=lab/state/lab.log
# The lab runs in a session of its own, so that Ctrl+C reaches tarnlink alone.
setsid lab/lab.sh --state lab/state >"$log" 2>&1 &
lab_pid=$!
stop_lab() {
  kill -TERM -- -"$lab_pid" 2>/dev/null || true
  wait "$lab_pid" 2>/dev/null || true
  # The lab's own last line says that it stopped; its output goes to the log, so it is repeated
  # here for the terminal.
  if grep -q '^lab: stopped' "$log"; then
    echo "lab: stopped"
  else
    echo "lab: ended; its log is $log"
  fi
}
trap stop_lab EXIT

for _ in $(seq 1 300); do
  grep -q '^lab: ready' "$log" && break
  kill -0 "$lab_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^lab: ready' "$log"; then
  trap - EXIT
  kill -TERM -- -"$lab_pid" 2>/dev/null || true
  wait "$lab_pid" 2>/dev/null || true
  # The lab's own messages say what went wrong; the rest of the log is the servers' output.
  if grep -q '^lab: ' "$log"; then grep '^lab: ' "$log" | grep -v '^lab: stopped' >&2; fi
  echo "run: the lab did not start; its whole log is $log" >&2
  exit 1
fi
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
  echo "Without a desktop (over SSH, say), forward the printed port from your own machine with"
  echo "the same number on both ends, ssh -N -L PORT:127.0.0.1:PORT this-machine, and open the"
  echo "address there. Ctrl+C, or the page's quit button, ends the interface and then the lab."
  echo
  build/src/tarnlink ui "$@" || status=$?
fi
exit "$status"
