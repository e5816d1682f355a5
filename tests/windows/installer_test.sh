#!/usr/bin/env bash
# Installs and uninstalls Tarnwick VPN silently under Wine and checks that the files, the
# Start-menu entry, the Add/Remove Programs entry and the administrator's preset (/SERVER and
# /FINGERPRINT) appear and go again, and that a malformed fingerprint ends the installer before
# it writes anything. Given the test build of openvpn.exe and the state folder of a running lab
# (tests/windows/lab.sh), the preset names the lab's firewall; the test then also puts
# openvpn.exe where OpenVPN's own installer does and checks that the installed program connects
# to that firewall without being told its address or asking about its certificate.
#   installer_test.sh WINE_SH PREFIX INSTALLER [OPENVPN_EXE LAB_STATE]
set -euo pipefail
wine_sh=$1 prefix=$2 installer=$3 openvpn=${4:-} lab=${5:-}
run() { bash "$wine_sh" "$prefix" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")/../.." && pwd)

dir="$prefix/drive_c/Program Files/Tarnwick VPN"
link="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnwick VPN.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick VPN'

presetDir="$prefix/drive_c/ProgramData/Tarnwick VPN"
# The lab's firewall when there is one; otherwise any address and fingerprint do.
server=https://fw.example:8443
raw=$(printf '0123456789abcdef%.0s' 1 2 3 4)
if [ -n "$lab" ] && [ ! -f "$lab/unavailable" ]; then
  line=$(cat "$lab/line" 2>/dev/null || true)
  server=$(sed -n 's|^devfirewall \(https://127\.0\.0\.1:[0-9]*\) .*|\1|p' <<<"$line")
  raw=$(sed -n 's|.* sha256=\([0-9a-f]\{64\}\)$|\1|p' <<<"$line")
  [ -n "$server" ] && [ -n "$raw" ] || fail "no lab firewall: $line"
fi
# The display form that the page shows: upper case, pairs joined by colons.
display=$(tr a-f A-F <<<"$raw" | sed 's/../&:/g; s/:$//')

# A fingerprint one pair short: exit code 2, a message, and nothing written.
status=0
out=$(run "$installer" /S /SERVER="$server" /FINGERPRINT="${display:3}" 2>&1) || status=$?
[ "$status" = 2 ] || fail "a malformed fingerprint gave exit code $status: $out"
grep -q '^FINGERPRINT inválida: "' <<<"$out" || fail "no message for a malformed fingerprint: $out"
[ ! -e "$dir" ] || fail "a refused install left $dir"
[ ! -e "$presetDir" ] || fail "a refused install left $presetDir"

# A user made the preset's folder and file before the install (any user may create folders in
# ProgramData, and others may change what they make there): neither is adopted. The user's folder
# is moved aside whole, and the preset is a new file in a new folder (another inode: Wine's file
# index). Wine shows a folder's Unix mode as its access list, so the folder that others may
# change is one of mode 0777.
# Nothing of the refused install's stays behind to hold what comes next: the prefix's server ends
# once its last program has, Wine's own services with it.
WINEPREFIX=$prefix /usr/lib/wine/wineserver -w
mkdir -p "$presetDir"
chmod 777 "$presetDir"
echo '{"server": "https://attacker.example", "pin": "planted"}' >"$presetDir/preset.json"
planted=$(stat -c %i "$presetDir/preset.json")
# A program stands in that folder when the install begins (its working folder, which Windows
# keeps open without sharing its deletion, as an indexer or an antivirus may hold a folder for a
# moment): the installer says that it waits and tries again, and once the program has gone it
# moves the folder aside. The program waits for a line on its input; the test sends none and
# closes it once the installer has said that it waits.
held="$prefix/drive_c/held.txt"
work=$(mktemp -d)
trap 'exec 7>&- 2>/dev/null || true; rm -rf "$work"' EXIT
printf 'cd /d "C:\\ProgramData\\Tarnwick VPN"\r\necho held> C:\\held.txt\r\nset /p line=\r\n' \
  >"$prefix/drive_c/hold.bat"
rm -f "$held"
mkfifo "$work/input"
run cmd /c 'C:\hold.bat' <"$work/input" >"$work/holder.out" 2>&1 &
holder=$!
exec 7>"$work/input"
for _ in $(seq 600); do [ -f "$held" ] && break; sleep 0.1; done
[ -f "$held" ] || fail "the program that holds the folder did not start: $(cat "$work/holder.out")"
# Without OpenVPN's interactive service (this prefix has none), the installer warns that only
# administrators can connect.
# The installer's programs must not keep the holder's input open.
run "$installer" /S /SERVER="$server" /FINGERPRINT="$display" >"$work/install.out" 2>&1 7>&- &
install=$!
for _ in $(seq 600); do
  grep -q 'está em uso por outro programa' "$work/install.out" 2>/dev/null && break
  kill -0 "$install" 2>/dev/null || break
  sleep 0.1
done
exec 7>&-
status=0
wait "$install" || status=$?
wait "$holder" || true
rm -f "$held" "$prefix/drive_c/hold.bat"
installed=$(tr -d '\r' <"$work/install.out")
[ "$status" = 0 ] || fail "the install failed: $installed"
grep -q '^aviso: C:\\ProgramData\\Tarnwick VPN está em uso por outro programa (erro 32 do Windows); nova tentativa por até 10 s$' \
  <<<"$installed" || fail "no word of the wait for the held folder: $installed"
grep -q '^aviso: O serviço interativo do OpenVPN (OpenVPNServiceInteractive) não está instalado' \
  <<<"$installed" || fail "no warning about OpenVPN's missing service: $installed"
[ -f "$dir/tarnlink.exe" ] || fail "tarnlink.exe was not installed"
want=$(printf '{\n  "server": "%s",\n  "pin": "%s"\n}' "$server" "$raw")
[ "$(cat "$presetDir/preset.json" 2>/dev/null)" = "$want" ] ||
  fail "preset.json: $(cat "$presetDir/preset.json" 2>&1)"
[ "$(stat -c %i "$presetDir/preset.json")" != "$planted" ] || fail "the planted preset.json was adopted"
aside=("$presetDir (antes da instalação "*)
grep -q attacker.example "${aside[0]}/preset.json" 2>/dev/null ||
  fail "the user's folder was not moved aside: $(ls -d "$presetDir"* 2>&1)"
rm -rf "${aside[@]}"
[ -f "$dir/uninstall.exe" ] || fail "the uninstaller was not installed"
# The administrative templates, with each language's strings, for administrators to copy.
for f in tarnwick-vpn.admx en-US/tarnwick-vpn.adml pt-BR/tarnwick-vpn.adml es-ES/tarnwick-vpn.adml; do
  cmp -s "$here/packaging/policies/$f" "$dir/policies/$f" || fail "policies/$f was not installed"
done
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

# Installed again over itself, now with the next certificate's fingerprint as well: the folder
# that the program made is its own, kept as it is, and the preset in it is replaced.
folder=$(stat -c %i "$presetDir")
next=$(printf 'fedcba9876543210%.0s' 1 2 3 4)
run "$installer" /S /SERVER="$server" /FINGERPRINT="$display,$next" >"$work/again.out" 2>&1 ||
  fail "the install over the installed program failed: $(cat "$work/again.out")"
want=$(printf '{\n  "server": "%s",\n  "pin": "%s",\n  "next": [\n    "%s"\n  ]\n}' \
  "$server" "$raw" "$next")
[ "$(cat "$presetDir/preset.json" 2>/dev/null)" = "$want" ] ||
  fail "preset.json after the second install: $(cat "$presetDir/preset.json" 2>&1)"
[ "$(stat -c %i "$presetDir")" = "$folder" ] || fail "the program's own folder was not kept"
aside=("$presetDir (antes da instalação "*)
[ ! -e "${aside[0]}" ] || fail "the program's own folder was moved aside: ${aside[*]}"

# The installed program brings a tunnel up through the lab with OpenVPN where OpenVPN's own
# installer puts it, and ends it with itself when killed. The firewall and its certificate come
# from the preset: no address is given, and a question about the certificate would read the end
# of the input and fail.
connects() {
  local bin="$prefix/drive_c/Program Files/OpenVPN/bin" out pid
  mkdir -p "$bin"
  cp "$openvpn" "$bin/openvpn.exe"
  # Settings that an earlier run saved would name the firewall themselves.
  rm -rf "$prefix/drive_c/users/$(id -un)/AppData/Roaming/Tarnwick VPN"
  out=$(mktemp)
  # A session of its own, so that the program and its pipe can be ended together.
  setsid bash "$wine_sh" "$prefix" "C:\\Program Files\\Tarnwick VPN\\tarnlink.exe" connect \
    -u aluno -g Filial <<<"tarnwick-aluno" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q '^Conectado: IP 10\.213\.0\.' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  local text
  text=$(cat "$out")
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    pgrep -f 'OpenVPN.bin.openvpn\.exe' >/dev/null || break
    sleep 0.1
  done
  rm -rf "$prefix/drive_c/Program Files/OpenVPN" "$out"
  grep -q '^Conectado: IP 10\.213\.0\.' <<<"$text" || fail "the installed program did not connect: $text"
  echo "installer: the installed program connected"
}
if [ -n "$openvpn" ]; then
  if [ -f "$lab/unavailable" ]; then
    echo "installer: connection skipped: $(cat "$lab/unavailable")"
  else
    connects
  fi
fi

# The uninstaller copies itself away and ends at once; the copy does the work.
run "C:\\Program Files\\Tarnwick VPN\\uninstall.exe" /S
for _ in $(seq 150); do
  [ -e "$dir" ] || break
  sleep 0.2
done
[ ! -e "$dir" ] || fail "the installation folder is still there: $(ls "$dir")"
[ ! -e "$link" ] || fail "the Start-menu entry is still there"
[ ! -e "$presetDir" ] || fail "the preset is still there: $(ls "$presetDir")"
if run reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi

# A link put in the preset folder's place after the install is not followed by the uninstaller:
# what it leads to keeps its preset.
run "$installer" /S /SERVER="$server" /FINGERPRINT="$display"
decoy="$prefix/drive_c/decoy"
mkdir -p "$decoy"
echo '{}' >"$decoy/preset.json"
rm -rf "$presetDir"
ln -s "$decoy" "$presetDir"
run "C:\\Program Files\\Tarnwick VPN\\uninstall.exe" /S
for _ in $(seq 150); do
  [ -e "$dir" ] || break
  sleep 0.2
done
[ ! -e "$dir" ] || fail "the second uninstall left $dir"
[ -f "$decoy/preset.json" ] || fail "the uninstaller followed a link in the preset folder's place"
rm -rf "$presetDir" "$decoy"
echo "installer: install and uninstall passed"
