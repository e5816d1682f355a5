#!/usr/bin/env bash
# Starts and stops OpenVPN's interactive service in a Wine prefix of its own, laid out as OpenVPN's
# installer lays it out, for the Windows tests that connect through it:
#   helper.sh start PREFIX OPENVPN_EXE   (openvpnserv.exe lies beside OPENVPN_EXE)
#   helper.sh stop PREFIX
# The prefix gets C:\Program Files\OpenVPN\{bin,config}, the service's settings in
# HKLM\SOFTWARE\OpenVPN, and the service registered and started as OpenVPN's installer does it.
#
# A service under Wine lives only as long as its prefix's Wine server, which by default ends a
# few seconds after the last program; so the prefix gets a persistent server, which stop ends
# together with every program of the prefix.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
service=OpenVPNServiceInteractive
log() { echo "helper: $*" >&2; }

case ${1:-} in
  start)
    [ $# -eq 3 ] || { echo "usage: helper.sh start PREFIX OPENVPN_EXE" >&2; exit 2; }
    prefix=$(realpath -m "$2") openvpn=$3
    serv=$(dirname "$openvpn")/openvpnserv.exe
    for f in "$openvpn" "$serv"; do [ -f "$f" ] || { log "no file $f"; exit 1; }; done
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    unset DISPLAY WAYLAND_DISPLAY
    # The prefix as wine.sh makes it, with the same lock and mark.
    bash "$here/scripts/steps/wine.sh" "$prefix" cmd /c exit 0 </dev/null >/dev/null 2>&1
    # A server left by an earlier run goes first, with whatever it still runs.
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    # The server and Wine's own services, which the first program starts, live on after this
    # script and would keep the files they were given open: CTest would wait on its output for
    # ever. So they are started here writing nowhere.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
    sc() { "$wine" sc "$@" 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }
    state() { sc query "$service" | awk '/STATE/ {print $3; exit}'; }

    install='C:\Program Files\OpenVPN'
    dir="$prefix/drive_c/Program Files/OpenVPN"
    # An auto-start service registered by an earlier run starts with the prefix; it holds its
    # program open, so it is stopped and registered anew.
    if sc query "$service" >/dev/null; then
      sc stop "$service" >/dev/null || true
      for _ in $(seq 100); do [ "$(state)" = 1 ] && break; sleep 0.1; done
      sc delete "$service" >/dev/null || true
    fi
    rm -rf "$dir"
    mkdir -p "$dir/bin" "$dir/config" "$dir/log"
    cp "$serv" "$dir/bin/openvpnserv.exe"
    cp "$openvpn" "$dir/bin/openvpn.exe"

    # The service's settings as OpenVPN's installer writes them (text values).
    key='HKLM\SOFTWARE\OpenVPN'
    reg() { "$wine" reg add "$key" "$@" /t REG_SZ /f >/dev/null 2>&1 || { log "reg add $* failed"; exit 1; }; }
    reg /ve /d "$install"
    reg /v exe_path /d "$install\\bin\\openvpn.exe"
    reg /v config_dir /d "$install\\config"
    reg /v priority /d NORMAL_PRIORITY_CLASS
    reg /v ovpn_admin_group /d "OpenVPN Administrators"

    # Its own process, started without arguments: the default instance, which serves
    # \\.\pipe\openvpn\service. A deleted service may linger until its last handle closes.
    created=""
    for _ in $(seq 40); do
      if sc create "$service" binPath= "\"$install\\bin\\openvpnserv.exe\"" type= own \
        start= auto DisplayName= "OpenVPN Interactive Service" >/dev/null; then
        created=1
        break
      fi
      sleep 0.25
    done
    [ -n "$created" ] || { log "sc create $service failed"; exit 1; }
    sc start "$service" >/dev/null || true
    # RUNNING is reported once the service has made its pipe.
    for _ in $(seq 300); do
      s=$(state)
      [ "$s" = 4 ] && { echo "helper: $service runs in $prefix"; exit 0; }
      [ "$s" = 1 ] && break
      sleep 0.1
    done
    log "the service does not run:"
    sc query "$service" >&2 || true
    exit 1
    ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: helper.sh stop PREFIX" >&2; exit 2; }
    prefix=$(realpath -m "$2")
    WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
    # Whatever still carries the prefix (a program that lost its server, say) ends too.
    for p in /proc/[0-9]*; do
      if grep -qsxzF "WINEPREFIX=$prefix" "$p/environ"; then kill -9 "${p#/proc/}" 2>/dev/null || true; fi
    done
    ;;
  *)
    echo "usage: helper.sh start PREFIX OPENVPN_EXE | stop PREFIX" >&2
    exit 2
    ;;
esac
