#!/usr/bin/env bash
# A Windows desktop for the tests that need one (the notification-area icon): a virtual X display
# (Xvfb) and a Wine prefix whose programs all open in one virtual desktop with a taskbar and
# its notification area:
#   desktop.sh start PREFIX         the display, the prefix and its desktop
#   desktop.sh run PREFIX ARGS...   wine.sh PREFIX ARGS... on that display (without it, headless)
#   desktop.sh stop PREFIX          ends the prefix's programs, its server and the display
# The display's number and the X server's process id are kept in PREFIX.desktop/.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
log() { echo "desktop: $*" >&2; }

prefix=$(realpath -m "${2:-}")
state=$prefix.desktop
case ${1:-} in
  start)
    [ $# -eq 2 ] || { echo "usage: desktop.sh start PREFIX" >&2; exit 2; }
    command -v Xvfb >/dev/null || { log "Xvfb is missing (package xvfb)"; exit 1; }
    bash "$0" stop "$prefix" 2>/dev/null || true
    mkdir -p "$state"
    # Xvfb picks a free display itself and writes its number to the descriptor it is given.
    rm -f "$state/display"
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$state/display" </dev/null \
      >"$state/xvfb.log" 2>&1 &
    echo $! >"$state/xvfb.pid"
    for _ in $(seq 100); do [ -s "$state/display" ] && break; sleep 0.1; done
    [ -s "$state/display" ] || { log "Xvfb did not start: $(cat "$state/xvfb.log")"; exit 1; }
    display=:$(head -n1 "$state/display")
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    bash "$here/scripts/steps/wine.sh" "$prefix" cmd /c exit 0 </dev/null >/dev/null 2>&1
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    # One server for the whole run, started writing nowhere, as the other prefixes' are.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    export DISPLAY=$display
    # Every program of the prefix opens in the virtual desktop "shell", which has a taskbar.
    "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f </dev/null >/dev/null 2>&1
    "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 800x600 /f \
      </dev/null >/dev/null 2>&1
    setsid "$wine" explorer /desktop=shell,800x600 </dev/null >/dev/null 2>&1 &
    echo "desktop: $prefix on display $display"
    ;;
  run)
    [ $# -ge 3 ] || { echo "usage: desktop.sh run PREFIX ARGS..." >&2; exit 2; }
    shift 2
    if [ -s "$state/display" ]; then export TARN_WINE_DISPLAY=:$(head -n1 "$state/display"); fi
    exec bash "$here/scripts/steps/wine.sh" "$prefix" "$@"
    ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: desktop.sh stop PREFIX" >&2; exit 2; }
    WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
    WINEPREFIX=$prefix "$wineserver" -w 2>/dev/null || true
    if [ -f "$state/xvfb.pid" ]; then
      kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
      rm -f "$state/xvfb.pid" "$state/display"
    fi
    ;;
  *)
    echo "usage: desktop.sh start|run|stop PREFIX ..." >&2
    exit 2
    ;;
esac
