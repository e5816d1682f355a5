#!/usr/bin/env bash
# Installs and uninstalls Tarnwick VPN silently under Wine and checks that the files, the
# Start-menu entry and the Add/Remove Programs entry appear and go again.
#   installer_test.sh WINE_SH PREFIX INSTALLER
set -euo pipefail
wine_sh=$1 prefix=$2 installer=$3
run() { bash "$wine_sh" "$prefix" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

dir="$prefix/drive_c/Program Files/Tarnwick VPN"
link="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnwick VPN.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick VPN'

run "$installer" /S
[ -f "$dir/tarnlink.exe" ] || fail "tarnlink.exe was not installed"
[ -f "$dir/uninstall.exe" ] || fail "the uninstaller was not installed"
[ -f "$link" ] || fail "no Start-menu entry"
grep -qa 'tarnlink.exe' "$link" || fail "the Start-menu entry does not start tarnlink.exe"
entry=$(run reg query "$key" 2>/dev/null | tr -d '\r') || fail "no Add/Remove Programs entry"
value() { sed -n "s/^ *$1 \{1,\}REG_[A-Z_]* \{1,\}//p" <<<"$entry"; }
[ "$(value DisplayName)" = "Tarnwick VPN" ] || fail "DisplayName: $entry"
[ "$(value DisplayVersion)" = "1.0.0" ] || fail "DisplayVersion: $entry"
[ "$(value UninstallString)" = '"C:\Program Files\Tarnwick VPN\uninstall.exe"' ] ||
  fail "UninstallString: $entry"
# The installed program runs (a GUI-subsystem program: its output goes to the redirection).
version=$(run "C:\\Program Files\\Tarnwick VPN\\tarnlink.exe" version 2>/dev/null | tr -d '\r')
[ "$version" = "Tarnwick VPN 1.0.0" ] || fail "the installed program printed \"$version\""

# The uninstaller copies itself away and ends at once; the copy does the work.
run "C:\\Program Files\\Tarnwick VPN\\uninstall.exe" /S
for _ in $(seq 150); do
  [ -e "$dir" ] || break
  sleep 0.2
done
[ ! -e "$dir" ] || fail "the installation folder is still there: $(ls "$dir")"
[ ! -e "$link" ] || fail "the Start-menu entry is still there"
if run reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
echo "installer: install and uninstall passed"
