#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a Wine prefix of its own:
#   wine.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is made on first use (no dialogs, no desktop, no Mono or Gecko); CTest uses this
# script as the emulator of the cross-built tests.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No .NET or browser engine to offer, no menu entries or file associations on the host.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Headless, unless a test's desktop (tests/windows/desktop.sh) names the display to use.
unset DISPLAY WAYLAND_DISPLAY
if [ -n "${TARN_WINE_DISPLAY:-}" ]; then export DISPLAY=$TARN_WINE_DISPLAY; fi
wine=/usr/lib/wine/wine64

if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1
      /usr/lib/wine/wineserver -w
      touch "$prefix/.ready"
    fi
  ) 9>"$prefix.lock"
fi
# Windows programs end their lines with CR LF on standard output; the readers of this output
# (CTest's listing of the tests among them) expect line feeds alone. tr passes on what it reads
# at once rather than a block at a time, so that the output of a program that hangs reaches the
# log before CTest ends it.
"$wine" "$@" | stdbuf -o0 tr -d '\r'
