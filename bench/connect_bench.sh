#!/usr/bin/env bash
# What `tarnlink connect` costs on top of bare OpenVPN, measured in the local lab: alternating
# rounds of
#   A) tarnlink connect -s URL -u aluno -g Filial -trust, the password on standard input, with a
#      settings folder (APPDATA, XDG_CONFIG_HOME) and a temporary folder (TMPDIR) of its own;
#   B) the same openvpn binary tarnlink runs, on the very profile tarnlink prepared for that
#      gateway (copied from tarnlink's private folder during the warm-up), with the profile's
#      own "dev null" and the credentials in an owner-only auth-user-pass file instead of
#      tarnlink's --management, --management-client, --management-hold,
#      --management-query-passwords and --auth-retry interact, which only serve the management
#      dialogue:
#        openvpn --config PROFILE --auth-user-pass FILE
# Both are timed from the moment the process is started to the moment the lab's OpenVPN server
# logs the push reply to the client ("SENT CONTROL [aluno]: 'PUSH_REPLY,…'"), the same event on
# both sides, taken by one watcher that follows the server's log (tail -F, inotify) and stamps
# each such line as it arrives. The process is then ended with SIGTERM (not SIGINT, which a
# non-interactive shell's background processes start out ignoring) and the round goes on
# only once it and (for tarnlink) its openvpn child are gone. One unmeasured warm-up of each side
# comes first: it pins the lab's certificate in the bench's settings (so the measured tarnlink
# runs, like a user's later connections, do not probe the certificate again), checks that the
# pin is the lab's, and copies the prepared profile.
#
#   bench/connect_bench.sh [ROUNDS] [BUILD_DIR]      (default 9 rounds and build/; as root)
#
# Prints each round, then min/median/max of both sides in ms and the median of the per-round
# differences A−B: all that tarnlink adds (OpenVPN calls tarnlink's management port as soon as
# it is ready, so there is no wait to subtract). The last line reads
#   connect_bench: tarnlink − openvpn median N ms, K pairs
#
# The lab (lab/lab.sh: development firewall and OpenVPN server) runs on free ports of
# 127.0.0.1 with its state in a temporary folder; nothing else is contacted. Every wait is
# bounded (30 s per run and per stop), and on any exit the runs, the watcher and the lab are
# stopped and the temporary folder removed.
set -euo pipefail
export LC_ALL=C  # a decimal point in $EPOCHREALTIME
cd "$(dirname "$0")/.."

rounds=${1:-9}
build=${2:-build}
user=aluno password=tarnwick-aluno gateway=Filial  # the lab's account without MFA
run_timeout=30
tarnlink=$build/src/tarnlink

die() { echo "connect_bench: $*" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not \"$rounds\""
[ "$(id -u)" -eq 0 ] || die "the lab's OpenVPN server needs root; run it with sudo"
[ -x "$tarnlink" ] || die "$tarnlink is missing; build it first"
[ -x "$build/tools/devfirewall/devfirewall" ] || die "$build/tools/devfirewall/devfirewall is missing; build it first"
for prog in openvpn python3 tail setsid pgrep; do
  command -v "$prog" >/dev/null || [ -x "/usr/sbin/$prog" ] ||
    die "$prog is missing (scripts/steps/setup.sh installs it)"
done

work=$(mktemp -d)
lab_pid="" tail_pid="" stamp_pid=""
live=()  # the measured processes (and children) that may still run

alive() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  [ "${s%% *}" != Z ]
}
# Waits up to $2 seconds for process $1 to be gone.
await_gone() {
  local deadline=$((SECONDS + $2))
  while alive "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}
cleanup() {
  set +e
  local pid
  for pid in "${live[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${live[@]}"; do await_gone "$pid" 10 || kill -KILL "$pid" 2>/dev/null; done
  for pid in $stamp_pid $tail_pid; do kill -TERM "$pid" 2>/dev/null; done
  if [ -n "$lab_pid" ]; then
    # The lab stops its firewall and OpenVPN server on SIGTERM; its session goes if it does not.
    kill -TERM "$lab_pid" 2>/dev/null
    await_gone "$lab_pid" 15 || kill -KILL -- "-$lab_pid" 2>/dev/null
  fi
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- The lab -----------------------------------------------------------------------------------
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
fw_port=$(free_port)
vpn_port=$(free_port)
while [ "$vpn_port" = "$fw_port" ]; do vpn_port=$(free_port); done
setsid bash lab/lab.sh --state "$work/lab" --build "$build" --fw-port "$fw_port" \
  --vpn-port "$vpn_port" >"$work/lab.out" 2>&1 </dev/null &
lab_pid=$!
for _ in $(seq 300); do
  grep -q '^lab: ready' "$work/lab.out" 2>/dev/null && break
  alive "$lab_pid" || break
  sleep 0.1
done
grep -q '^lab: ready' "$work/lab.out" 2>/dev/null || { cat "$work/lab.out" >&2; die "the lab did not start"; }
# "devfirewall URL port=N sha256=HEX"
read -r _ url _ sha < <(head -n 1 "$work/lab/firewall.out")
sha=${sha#sha256=}
[[ $url == https://127.0.0.1:* && $sha =~ ^[0-9a-f]{64}$ ]] ||
  die "unexpected first line of the firewall: $(head -n 1 "$work/lab/firewall.out")"
server_log=$work/lab/vpn/server.log

# --- The watcher: one stamp per push reply, taken as the server writes it ----------------------
: >"$work/stamps"
mkfifo "$work/log.fifo"
tail --pid=$$ -n 0 -F "$server_log" >"$work/log.fifo" 2>/dev/null &
tail_pid=$!
while IFS= read -r line; do
  case $line in *"SENT CONTROL [$user]: 'PUSH_REPLY,"*) echo "$EPOCHREALTIME" >>"$work/stamps" ;; esac
done <"$work/log.fifo" &
stamp_pid=$!
# Ready once tail holds the log open.
watching() {
  local fd
  for fd in "/proc/$tail_pid/fd"/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$server_log" ] && return 0
  done
  return 1
}
for _ in $(seq 100); do
  watching && break
  sleep 0.05
done
watching || die "the log watcher did not start"

# --- One run of each side ----------------------------------------------------------------------
mkdir -p "$work/app" "$work/xdg" "$work/tmp"
printf '%s\n' "$password" >"$work/stdin"
(umask 077 && printf '%s\n%s\n' "$user" "$password" >"$work/auth")

# Waits for the push reply after the first $1 stamps while process $2 runs (its output in $3);
# sets `stamp`.
await_push() {
  local before=$1 pid=$2 output=$3 deadline=$((SECONDS + run_timeout)) n
  for (( ; ; )); do
    n=$(wc -l <"$work/stamps")
    if [ "$n" -gt "$before" ]; then
      stamp=$(sed -n "$((before + 1))p" "$work/stamps")
      return 0
    fi
    if ! alive "$pid"; then
      cat "$output" >&2
      die "the process ended before the server sent its push reply"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      cat "$output" >&2
      die "no push reply within ${run_timeout}s"
    fi
    sleep 0.02
  done
}
# Waits for a line matching $1 in $2 (the warm-up's check that the client side got there too).
await_line() {
  local deadline=$((SECONDS + run_timeout))
  until grep -q "$1" "$2"; do
    [ "$SECONDS" -lt "$deadline" ] || { cat "$2" >&2; die "\"$1\" did not appear within ${run_timeout}s"; }
    sleep 0.05
  done
}
# Ends the processes: SIGTERM to the first, then every one must be gone.
stop_run() {
  local pid
  kill -TERM "$1" 2>/dev/null || true
  for pid in "$@"; do
    await_gone "$pid" "$run_timeout" || die "process $pid did not end within ${run_timeout}s of SIGTERM"
  done
  wait "$1" 2>/dev/null || true
  live=()
  sleep 0.2  # the server's end of the connection settles before the next run
}
elapsed_ms() {
  python3 -c 'import sys; print(round((float(sys.argv[2]) - float(sys.argv[1])) * 1000))' "$1" "$2"
}

# A: sets `elapsed` (ms); with "warmup", also checks the connection, the pin and copies the
# prepared profile and the openvpn binary that tarnlink ran.
run_tarnlink() {
  local before start pid child
  before=$(wc -l <"$work/stamps")
  start=$EPOCHREALTIME
  APPDATA=$work/app XDG_CONFIG_HOME=$work/xdg TMPDIR=$work/tmp \
    "$tarnlink" connect -s "$url" -u "$user" -g "$gateway" -trust <"$work/stdin" >"$work/a.out" 2>&1 &
  pid=$!
  live=("$pid")
  await_push "$before" "$pid" "$work/a.out"
  elapsed=$(elapsed_ms "$start" "$stamp")
  child=$(pgrep -P "$pid" -x openvpn || true)
  [ -n "$child" ] || { cat "$work/a.out" >&2; die "tarnlink has no openvpn child"; }
  live+=("$child")
  if [ "${1:-}" = warmup ]; then
    await_line '^Conectado: IP ' "$work/a.out"
    local profile=("$work"/tmp/tarnlink-*/profile.ovpn)
    [ -f "${profile[0]}" ] || die "tarnlink's prepared profile was not found in its temporary folder"
    cp "${profile[0]}" "$work/profile.ovpn"
    openvpn=$(readlink "/proc/$child/exe")
    python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["pin"] != sys.argv[2])' \
      "$work/app/Tarnwick VPN/config.json" "$sha" || die "the saved pin is not the lab's certificate"
  fi
  stop_run "$pid" "$child"
}
# B: sets `elapsed` (ms); with "warmup", also checks that the client side completed.
run_openvpn() {
  local before start pid
  before=$(wc -l <"$work/stamps")
  start=$EPOCHREALTIME
  "$openvpn" --config "$work/profile.ovpn" --auth-user-pass "$work/auth" >"$work/b.out" 2>&1 &
  pid=$!
  live=("$pid")
  await_push "$before" "$pid" "$work/b.out"
  elapsed=$(elapsed_ms "$start" "$stamp")
  [ "${1:-}" != warmup ] || await_line 'Initialization Sequence Completed' "$work/b.out"
  stop_run "$pid"
}

echo "connect_bench: $rounds rounds, lab at $url, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
run_tarnlink warmup
warm_a=$elapsed
run_openvpn warmup
echo "connect_bench: warm-up tarnlink $warm_a ms (with the certificate probe), openvpn $elapsed ms ($openvpn)"
a=() b=()
for i in $(seq "$rounds"); do
  run_tarnlink
  a+=("$elapsed")
  run_openvpn
  b+=("$elapsed")
  printf 'round %2d: tarnlink %5d ms  openvpn %5d ms  difference %5d ms\n' \
    "$i" "${a[-1]}" "${b[-1]}" $((a[-1] - b[-1]))
done

summary=$(python3 - "${a[*]}" "${b[*]}" <<'PY'
import statistics, sys
a = [int(x) for x in sys.argv[1].split()]
b = [int(x) for x in sys.argv[2].split()]
print("%-10s %8s %8s %8s" % ("", "min ms", "median", "max ms"))
for name, v in (("tarnlink", a), ("openvpn", b)):
    print("%-10s %8d %8g %8d" % (name, min(v), statistics.median(v), max(v)))
d = statistics.median([x - y for x, y in zip(a, b)])
print("%g" % d)
PY
)
echo "${summary%$'\n'*}"
diff=${summary##*$'\n'}
echo "connect_bench: tarnlink − openvpn median $diff ms, ${#a[@]} pairs"
