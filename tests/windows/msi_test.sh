#!/usr/bin/env bash
# Installs, repairs, upgrades and uninstalls the MSI package of Tarnwick VPN silently under Wine,
# in a prefix of its own that it makes anew and removes at the end, and checks what each step
# leaves: the program, the administrative templates, the Start-menu entry, the Add/Remove
# Programs entry, and the administrator's preset that SERVER and FINGERPRINT ask for, which the
# installed program writes as the installer's service runs it. What the preset's folder may find
# in its place is planted first, as in the NSIS installer's test. The upgrade starts from a
# package of an older version, with administrative templates of its own, made by the same build
# step (scripts/steps/msi.sh).
#   msi_test.sh WINE_SH PREFIX MSI MSI_SH WXS EXE POLICIES
set -euo pipefail
wine_sh=$1 prefix=$2 msi=$3 msi_sh=$4 wxs=$5 exe=$6 policies=$7
run() { bash "$wine_sh" "$prefix" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# What an earlier run left in the prefix would count as this run's; the prefix's server goes
# first, and with it every program of the prefix.
discard() {
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -w 2>/dev/null || true
  rm -rf "$prefix" "$prefix.lock"
}
discard
work=$(mktemp -d)
trap 'discard; rm -rf "$work"' EXIT

drive=$prefix/drive_c
dir="$drive/Program Files/Tarnwick VPN"
presetDir="$drive/ProgramData/Tarnwick VPN"
# Windows puts the entry in the Start menu of all users; Wine's installer puts the menu of an
# ALLUSERS=1 package in the user's own profile (its ProgramMenuFolder ignores ALLUSERS).
entries=("$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnwick VPN.lnk"
  "$drive/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tarnwick VPN.lnk")
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
raw=$(printf '0123456789abcdef%.0s' 1 2 3 4)
next=$(printf 'fedcba9876543210%.0s' 1 2 3 4)
# The display form that the page shows: upper case, pairs joined by colons.
display=$(tr a-f A-F <<<"$next" | sed 's/../&:/g; s/:$//')

# The older package, with templates of its own in a subfolder too.
mkdir -p "$work/policies/pt-BR"
echo '<policyDefinitions/>' >"$work/policies/tarnwick.admx"
echo '<policyDefinitionResources/>' >"$work/policies/pt-BR/tarnwick.adml"
bash "$msi_sh" "$wxs" 0.9.0 "$exe" "$work/policies" "$work/old.msi" >/dev/null
run cmd /c exit 0
mkdir -p "$drive/packages"
cp "$msi" "$drive/packages/new.msi"
cp "$work/old.msi" "$drive/packages/old.msi"
new='C:\packages\new.msi' old='C:\packages\old.msi'
# Wine's exit codes are the low byte of the installer's (1603 becomes 67): any but 0 is a failure.
# A step that hangs fails in two minutes rather than holding the run.
msi() { timeout 120 bash "$wine_sh" "$prefix" msiexec "$@" /qn </dev/null >>"$work/msiexec.out" 2>&1; }

# The versions of the Add/Remove Programs entries named Tarnwick VPN, one line each.
entries_of_arp() {
  run reg query "$key" /s 2>/dev/null | tr -d '\r' | awk '
    function flush() { if (name == "Tarnwick VPN") print version; name = ""; version = "" }
    /^HKEY_/ { flush() }
    $1 == "DisplayName" { sub(/^ *DisplayName +REG_SZ +/, ""); name = $0 }
    $1 == "DisplayVersion" { sub(/^ *DisplayVersion +REG_SZ +/, ""); version = $0 }
    END { flush() }'
}
start_entry() {
  local e
  for e in "${entries[@]}"; do [ -f "$e" ] && { echo "$e"; return; }; done
  return 0
}
# The installed templates and the ones a package was made from, as a list of files and contents.
tree_of() {
  [ -d "$1" ] || return 0
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}
# What an install may leave where programs, their shared data and the Start menu are.
snapshot() {
  (cd "$drive" && find "Program Files" ProgramData "users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu" \
    2>/dev/null | LC_ALL=C sort)
}
installed_version() { run "C:\\Program Files\\Tarnwick VPN\\tarnlink.exe" version 2>/dev/null | tr -d '\r'; }
nothing_installed() {
  [ ! -e "$dir" ] || fail "$1 left $dir"
  [ -z "$(start_entry)" ] || fail "$1 left the Start-menu entry"
  [ -z "$(entries_of_arp)" ] || fail "$1 left an Add/Remove Programs entry"
}
before=$(snapshot)

# Refused before anything is written: a quote in a property, which would split the program's
# command line otherwise than given (a launch condition); a malformed fingerprint, which the
# program refuses once the files are in place, and the install is rolled back.
if msi /i "$new" SERVER='https://fw.example" "--check' FINGERPRINT="$raw"; then
  fail "a quote in SERVER was installed"
fi
nothing_installed "a quote in SERVER"
[ ! -e "$presetDir" ] || fail "a quote in SERVER left $presetDir"
if msi /i "$new" SERVER=https://fw.example FINGERPRINT="${display:3}"; then
  fail "a malformed fingerprint was installed"
fi
nothing_installed "a malformed fingerprint"
[ ! -e "$presetDir" ] || fail "a malformed fingerprint left $presetDir"

# A link in the preset folder's place is not written through: the install fails and is rolled
# back, and what the link leads to keeps its preset.
decoy=$drive/decoy
mkdir -p "$decoy"
echo '{}' >"$decoy/preset.json"
ln -s "$decoy" "$presetDir"
if msi /i "$new" SERVER=https://fw.example FINGERPRINT="$raw"; then
  fail "the install wrote through a link in the preset folder's place"
fi
nothing_installed "the refused link"
[ "$(cat "$decoy/preset.json")" = '{}' ] || fail "the link's target was written"
[ -L "$presetDir" ] || fail "the link in the preset folder's place was moved"
rm -f "$presetDir"

# A folder that others may change (Wine shows a folder's Unix mode as its access list) is moved
# aside whole, and the preset, with both fingerprints, goes into a new one.
mkdir -p "$presetDir"
chmod 777 "$presetDir"
echo '{"server": "https://attacker.example", "pin": "planted"}' >"$presetDir/preset.json"
msi /i "$new" SERVER=https://fw.example:8443 FINGERPRINT="$raw;$display" ||
  fail "the install failed: $(cat "$work/msiexec.out")"
[ -f "$dir/tarnlink.exe" ] || fail "tarnlink.exe was not installed"
[ "$(installed_version)" = "Tarnwick VPN 1.0.0" ] || fail "the installed program printed \"$(installed_version)\""
[ "$(tree_of "$dir/policies")" = "$(tree_of "$policies")" ] ||
  fail "the templates installed are not the build's: $(ls -R "$dir")"
want=$(printf '{\n  "server": "%s",\n  "pin": "%s",\n  "next": [\n    "%s"\n  ]\n}' \
  https://fw.example:8443 "$raw" "$next")
[ "$(cat "$presetDir/preset.json" 2>/dev/null)" = "$want" ] ||
  fail "preset.json: $(cat "$presetDir/preset.json" 2>&1)"
aside=("$presetDir (antes da instalação "*)
grep -q attacker.example "${aside[0]}/preset.json" 2>/dev/null ||
  fail "the planted folder was not moved aside: $(ls -d "$presetDir"* 2>&1)"
rm -rf "${aside[@]}"
entry=$(start_entry)
[ -n "$entry" ] || fail "no Start-menu entry"
grep -qa 'tarnlink.exe' "$entry" || fail "the Start-menu entry does not start tarnlink.exe"
[ "$(entries_of_arp)" = "1.0.0" ] || fail "Add/Remove Programs: $(entries_of_arp)"

# A repair puts back a program that went missing and leaves the preset as it is. Wine's msiexec
# does not implement /f, whose /fa is this: every file reinstalled.
presetFile=$(stat -c %i "$presetDir/preset.json")
rm -f "$dir/tarnlink.exe"
msi /i "$new" REINSTALL=ALL REINSTALLMODE=a || fail "the repair failed: $(cat "$work/msiexec.out")"
[ "$(installed_version)" = "Tarnwick VPN 1.0.0" ] || fail "after the repair the program printed \"$(installed_version)\""
[ "$(stat -c %i "$presetDir/preset.json")" = "$presetFile" ] || fail "the repair wrote the preset"
[ "$(entries_of_arp)" = "1.0.0" ] || fail "Add/Remove Programs after the repair: $(entries_of_arp)"

# The uninstall takes the program, the entries and the preset's folder, and leaves nothing else.
msi /x "$new" || fail "the uninstall failed: $(cat "$work/msiexec.out")"
nothing_installed "the uninstall"
[ ! -e "$presetDir" ] || fail "the uninstall left $presetDir: $(ls "$presetDir")"
[ "$(snapshot)" = "$before" ] || fail "the uninstall left: $(diff <(echo "$before") <(snapshot))"

# An upgrade from the older package leaves one entry, of the new version, with the new
# package's templates; the preset that the upgrade asks for replaces the older one.
msi /i "$old" SERVER=https://old.example FINGERPRINT="$raw" ||
  fail "the older package's install failed: $(cat "$work/msiexec.out")"
[ "$(entries_of_arp)" = "0.9.0" ] || fail "Add/Remove Programs of the older package: $(entries_of_arp)"
[ "$(tree_of "$dir/policies")" = "$(tree_of "$work/policies")" ] ||
  fail "the older package's templates: $(ls -R "$dir")"
msi /i "$new" SERVER=https://fw.example:8443 FINGERPRINT="$display" ||
  fail "the upgrade failed: $(cat "$work/msiexec.out")"
[ "$(entries_of_arp)" = "1.0.0" ] || fail "Add/Remove Programs after the upgrade: $(entries_of_arp)"
[ "$(installed_version)" = "Tarnwick VPN 1.0.0" ] || fail "after the upgrade the program printed \"$(installed_version)\""
[ "$(tree_of "$dir/policies")" = "$(tree_of "$policies")" ] ||
  fail "the templates after the upgrade: $(ls -R "$dir")"
want=$(printf '{\n  "server": "%s",\n  "pin": "%s"\n}' https://fw.example:8443 "$next")
[ "$(cat "$presetDir/preset.json" 2>/dev/null)" = "$want" ] ||
  fail "preset.json after the upgrade: $(cat "$presetDir/preset.json" 2>&1)"

# The older package does not replace the newer one.
if msi /i "$old"; then fail "the older package was installed over the newer one"; fi
[ "$(entries_of_arp)" = "1.0.0" ] || fail "Add/Remove Programs after the downgrade: $(entries_of_arp)"
[ "$(installed_version)" = "Tarnwick VPN 1.0.0" ] || fail "after the downgrade the program printed \"$(installed_version)\""

# A link put in the preset folder's place after the install is not followed by the uninstall,
# which still completes: what the link leads to keeps its preset.
rm -rf "$presetDir"
ln -s "$decoy" "$presetDir"
msi /x "$new" || fail "the uninstall with a link in the preset folder's place failed"
nothing_installed "the uninstall with a link in the preset folder's place"
[ "$(cat "$decoy/preset.json")" = '{}' ] || fail "the uninstall followed the link"
rm -rf "$presetDir" "$decoy"
[ "$(snapshot)" = "$before" ] || fail "the uninstalls left: $(diff <(echo "$before") <(snapshot))"
echo "msi: install, repair, upgrade and uninstall passed"
