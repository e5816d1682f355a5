#!/usr/bin/env bash
# Starts and stops the local lab (lab/lab.sh: the development firewall and the OpenVPN server,
# natively on the loopback that Wine shares) for the Windows tests that bring a real tunnel up:
#   lab.sh start BUILD STATE   (BUILD: the native build with the development firewall;
#                               STATE: a folder for the lab's files, its PKI kept between runs)
#   lab.sh stop STATE
# STATE/line holds the firewall's first line ("devfirewall URL port=N sha256=HEX"). Where the
# lab cannot run (no /dev/net/tun, not root), STATE/unavailable names what is missing and the
# tests that need it skip themselves with that text; the start itself still succeeds.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case $1 in
  start)
    build=$2 state=$3
    mkdir -p "$state"
    rm -f "$state/line" "$state/unavailable" "$state/out" "$state/pid"
    if [ ! -e /dev/net/tun ]; then
      echo "/dev/net/tun is missing: the lab's OpenVPN server cannot run" >"$state/unavailable"
    elif [ "$(id -u)" -ne 0 ]; then
      echo "not root: the lab's OpenVPN server cannot open a tun device" >"$state/unavailable"
    fi
    if [ -f "$state/unavailable" ]; then
      cat "$state/unavailable"
      exit 0
    fi
    # Ports picked here rather than the lab's usual ones, which another lab may hold.
    fw_port=$(free_port)
    vpn_port=$(free_port)
    while [ "$vpn_port" = "$fw_port" ]; do vpn_port=$(free_port); done
    setsid bash "$here/lab/lab.sh" --state "$state/lab" --build "$build" --fw-port "$fw_port" \
      --vpn-port "$vpn_port" >"$state/out" 2>&1 </dev/null &
    echo $! >"$state/pid"
    for _ in $(seq 300); do
      if grep -q '^lab: ready' "$state/out" 2>/dev/null; then
        head -1 "$state/lab/firewall.out" >"$state/line"
        cat "$state/line"
        exit 0
      fi
      kill -0 "$(cat "$state/pid")" 2>/dev/null || break
      sleep 0.1
    done
    cat "$state/out" >&2
    echo "the lab did not start" >&2
    exit 1
    ;;
  stop)
    state=$2
    if [ -f "$state/pid" ]; then
      pid=$(cat "$state/pid")
      # The lab stops its firewall and OpenVPN server on SIGTERM.
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      rm -f "$state/pid"
    fi
    ;;
  *)
    echo "usage: lab.sh start BUILD STATE | stop STATE" >&2
    exit 2
    ;;
esac
