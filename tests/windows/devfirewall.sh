#!/usr/bin/env bash
# Starts and stops the natively built development firewall for the Windows tests under Wine,
# which share the machine's loopback:
#   devfirewall.sh start PROGRAM CONFIG STATE   (STATE: a folder for its files)
#   devfirewall.sh stop STATE
# STATE/line holds the program's first line: "devfirewall URL port=N sha256=HEX"; STATE/cert.pem
# its certificate.
set -euo pipefail
case $1 in
  start)
    program=$2 config=$3 state=$4
    rm -rf "$state"
    mkdir -p "$state"
    "$program" --config "$config" --port 0 --cert-out "$state/cert.pem" \
      --log "$state/requests.log" >"$state/out" 2>&1 </dev/null &
    echo $! >"$state/pid"
    for _ in $(seq 100); do
      if grep -q '^devfirewall https://' "$state/out" 2>/dev/null; then
        head -1 "$state/out" >"$state/line"
        cat "$state/line"
        exit 0
      fi
      kill -0 "$(cat "$state/pid")" 2>/dev/null || break
      sleep 0.1
    done
    cat "$state/out" >&2
    echo "the development firewall did not start" >&2
    exit 1
    ;;
  stop)
    state=$2
    if [ -f "$state/pid" ]; then
      kill "$(cat "$state/pid")" 2>/dev/null || true
      rm -f "$state/pid"
    fi
    ;;
  *)
    echo "usage: devfirewall.sh start PROGRAM CONFIG STATE | stop STATE" >&2
    exit 2
    ;;
esac
