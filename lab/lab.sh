#!/usr/bin/env bash
# The local lab: a development firewall and a real OpenVPN server on 127.0.0.1, so that
# `tarnlink connect` can bring a real tunnel up on one machine. It changes no address or route of
# the machine (the server's tun device is never configured; the client runs on "dev null").
#
#   lab/lab.sh [--state DIR] [--build DIR] [--fw-port N] [--vpn-port N]
#              [--fw-cert FILE --fw-key FILE]
#
# The PKI and the firewall's certificate are made on first use and kept in the state folder
# (default lab/state), so the fingerprint stays the same between runs. Ctrl+C stops the lab.
# The usual ports are 18443 (firewall) and 11194 (OpenVPN server); when another program holds one
# of them the lab takes the next free port and says so. A port given with --fw-port, --vpn-port,
# LAB_FW_PORT or LAB_VPN_PORT must be free.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
state=$here/state
build=$root/build
fw_port=${LAB_FW_PORT:-}
vpn_port=${LAB_VPN_PORT:-}
fw_cert="" fw_key=""

while [ $# -gt 0 ]; do
  case $1 in
    --state) state=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --fw-port) fw_port=$2; shift 2 ;;
    --vpn-port) vpn_port=$2; shift 2 ;;
    --fw-cert) fw_cert=$2; shift 2 ;;
    --fw-key) fw_key=$2; shift 2 ;;
    *) echo "lab: unknown option $1" >&2; exit 2 ;;
  esac
done

# The OpenVPN server opens /dev/net/tun, which only root may do.
if [ "$(id -u)" -ne 0 ]; then
  echo "lab: the lab needs root, because its OpenVPN server opens /dev/net/tun; start it with sudo (sudo lab/lab.sh, or sudo bash scripts/run.sh)" >&2
  exit 1
fi

# Whether something listens on a TCP port of 127.0.0.1 (or of every address).
port_busy() {
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}
# A chosen port must be free; the usual one gives way to the next free port above it.
pick_port() {
  local what=$1 chosen=$2 usual=$3 option=$4 env=$5 p
  if [ -n "$chosen" ]; then
    if port_busy "$chosen"; then
      echo "lab: port $chosen ($what) is already taken by another program; choose another with $option N (or $env=N)" >&2
      exit 1
    fi
    echo "$chosen"
    return
  fi
  for p in $(seq "$usual" $((usual + 200))); do
    if ! port_busy "$p"; then
      [ "$p" = "$usual" ] || echo "lab: port $usual ($what) is taken by another program; using $p instead" >&2
      echo "$p"
      return
    fi
  done
  echo "lab: no free port for the $what between $usual and $((usual + 200)); choose one with $option N" >&2
  exit 1
}
fw_port=$(pick_port "development firewall" "$fw_port" 18443 --fw-port LAB_FW_PORT)
vpn_port=$(pick_port "OpenVPN server" "$vpn_port" 11194 --vpn-port LAB_VPN_PORT)
[ "$fw_port" != "$vpn_port" ] || { echo "lab: the firewall and the OpenVPN server need two different ports" >&2; exit 1; }

devfirewall=$build/tools/devfirewall/devfirewall
[ -x "$devfirewall" ] || { echo "lab: $devfirewall is missing; build first" >&2; exit 1; }
[ -e /dev/net/tun ] || { echo "lab: /dev/net/tun is missing; the OpenVPN server needs it" >&2; exit 1; }

# Demonstration accounts. The OpenVPN server checks the same credentials as the firewall; for the
# accounts with a code it expects the code in the static-challenge form. The guest signs in to
# the firewall without MFA but needs a code for OpenVPN, through the "Desafio" gateway whose
# profile carries a static challenge.
demo_user=demo demo_pass=tarnwick-demo demo_code=246810
plain_user=aluno plain_pass=tarnwick-aluno
guest_user=convidado guest_pass=tarnwick-convidado guest_code=135790

mkdir -p "$state"
state=$(cd "$state" && pwd)
umask 077

if [ ! -f "$state/pki/ca.crt" ]; then
  "$root/tools/ovpnserver/make-pki.sh" "$state/pki" >/dev/null
fi
if [ -n "$fw_cert" ]; then
  cp "$fw_cert" "$state/firewall.crt"
  cp "$fw_key" "$state/firewall.key"
elif [ ! -f "$state/firewall.crt" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 -sha256 \
    -subj "/CN=Tarnwick lab firewall" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$state/firewall.key" -out "$state/firewall.crt" 2>/dev/null
fi

# Profiles as the firewall hands them out: "Matriz" names the wildcard "::", which only reaches
# the server (listening on 127.0.0.1 alone) once the client rewrites it to the firewall's host.
"$root/tools/ovpnserver/make-client-profile.sh" "$state/pki" "$vpn_port" "::" > "$state/matriz.ovpn"
"$root/tools/ovpnserver/make-client-profile.sh" "$state/pki" "$vpn_port" 127.0.0.1 > "$state/filial.ovpn"
"$root/tools/ovpnserver/make-client-profile.sh" "$state/pki" "$vpn_port" 0.0.0.0 mfa > "$state/desafio.ovpn"

cat > "$state/firewall.json" <<JSON
{
  "accounts": [
    {"user": "$demo_user", "password": "$demo_pass", "mfa_code": "$demo_code"},
    {"user": "$plain_user", "password": "$plain_pass"},
    {"user": "$guest_user", "password": "$guest_pass"}
  ],
  "gateways": [
    {"name": "Matriz", "address": "::", "port": $vpn_port, "profile_file": "matriz.ovpn"},
    {"name": "Filial", "address": "127.0.0.1", "port": $vpn_port, "profile_file": "filial.ovpn"},
    {"name": "Desafio", "address": "0.0.0.0", "port": $vpn_port, "profile_file": "desafio.ovpn"}
  ]
}
JSON
printf '%s\n%s\n%s\n%s\n%s\n\n%s\n%s\n%s\n' "$demo_user" "$demo_pass" "$demo_code" \
  "$plain_user" "$plain_pass" "$guest_user" "$guest_pass" "$guest_code" > "$state/accounts"

pids=()
stop() {
  local code=$1
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "lab: stopped"
  exit "$code"
}
trap 'stop 0' INT TERM
trap 'stop $?' EXIT

rm -f "$state/vpn/server.log"
"$root/tools/ovpnserver/start-server.sh" "$state/pki" "$state/vpn" "$vpn_port" \
  --accounts "$state/accounts" &
pids+=($!)

"$devfirewall" --config "$state/firewall.json" --port "$fw_port" \
  --cert "$state/firewall.crt" --key "$state/firewall.key" > "$state/firewall.out" 2>&1 &
pids+=($!)

for _ in $(seq 1 100); do
  head -n 1 "$state/firewall.out" 2>/dev/null | grep -q '^devfirewall https://' && break
  if ! kill -0 "${pids[1]}" 2>/dev/null; then
    cat "$state/firewall.out" >&2
    grep -qi "address already in use\|bind" "$state/firewall.out" &&
      echo "lab: port $fw_port (development firewall) was taken meanwhile; choose another with --fw-port N" >&2
    exit 1
  fi
  sleep 0.1
done
for _ in $(seq 1 150); do
  grep -q "Initialization Sequence Completed" "$state/vpn/server.log" 2>/dev/null && break
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    cat "$state/vpn/server.log" >&2 || true
    grep -q "Address already in use" "$state/vpn/server.log" 2>/dev/null &&
      echo "lab: port $vpn_port (OpenVPN server) is taken by another program; choose another with --vpn-port N" >&2
    exit 1
  fi
  sleep 0.2
done
grep -q "Initialization Sequence Completed" "$state/vpn/server.log" ||
  { echo "lab: the OpenVPN server did not start" >&2; exit 1; }

first=$(head -n 1 "$state/firewall.out")
url=$(echo "$first" | awk '{print $2}')
display=$(sed -n 2p "$state/firewall.out" | sed 's/^certificate SHA-256: //')
cat <<INFO
lab: firewall $url
lab: OpenVPN server 127.0.0.1:$vpn_port
lab: fingerprint $display
lab: account with MFA: user $demo_user, password $demo_pass, MFA code $demo_code
lab: account without MFA: user $plain_user, password $plain_pass
lab: guest account: user $guest_user, password $guest_pass, MFA code $guest_code (asked by OpenVPN on gateway Desafio)
lab: gateways Matriz (remote "::" rewritten to the firewall's host), Filial (127.0.0.1), Desafio (static challenge)
lab: ready (Ctrl+C stops the lab)
INFO

wait -n "${pids[@]}" || true
echo "lab: a lab process ended unexpectedly" >&2
stop 1
