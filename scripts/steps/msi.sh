#!/usr/bin/env bash
# Makes the MSI package of Tarnwick VPN (src/windows/tarnwick-vpn.wxs) with Debian's wixl and
# msitools, from the cross build's tarnlink.exe:
#   msi.sh WXS VERSION EXE POLICIES OUT.msi
# POLICIES is the folder of the administrative templates (packaging/policies): every file under
# it is installed under "policies\" beside the program, in the same folders. It may be missing
# or empty, and the package then holds none. src/CMakeLists.txt's msi target runs this and signs
# what it makes; tests/windows/msi_test.sh makes a package of another version with it.
set -euo pipefail
wxs=$1 version=$2 exe=$3 policies=$4 out=$5
for tool in wixl wixl-heat msibuild msiinfo; do
  command -v "$tool" >/dev/null ||
    { echo "msi: $tool is missing (the wixl and msitools packages, scripts/steps/setup.sh)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT
# wixl finds what the package holds only by paths relative to the folder it works in: the
# description, the program and the templates are put there under fixed names.
cp "$wxs" "$work/package.wxs"
ln -s "$(realpath "$exe")" "$work/tarnlink.exe"
if [ -d "$policies" ]; then ln -s "$(realpath "$policies")" "$work/policies"; fi
cd "$work"

# The templates as components of their own, named after their paths so that every build gives a
# file the same component, as upgrades and repairs need.
fragment=policies.wxs
if [ -d policies ] && [ -n "$(find -L policies -type f -print -quit)" ]; then
  find -L policies -type f | LC_ALL=C sort |
    wixl-heat -p policies/ --directory-ref POLICIESDIR --component-group Policies \
      --var var.PoliciesDir --win64 >"$fragment"
else
  printf '%s\n' '<?xml version="1.0" encoding="utf-8"?>' \
    '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">' \
    '  <Fragment><ComponentGroup Id="Policies"/></Fragment>' '</Wix>' >"$fragment"
fi

msi=package.msi
wixl --arch x64 -D Version="$version" -D Exe=tarnlink.exe -D PoliciesDir=policies -D Win64=yes \
  -o "$msi" package.wxs "$fragment"

# What wixl 0.101 leaves out or places otherwise, set in the tables it made:
# - SERVER and FINGERPRINT are secure properties (wixl ignores Secure="yes"): the installer's
#   service, which runs the preset's command, takes from a managed or unprivileged client only
#   the properties listed in SecureCustomProperties, and would drop them otherwise.
# - The strings are in Windows-1252, which wixl writes but does not record as the database's
#   code page; without it, Windows reads them in the code page of the machine it runs on.
# - The older version is removed first, right after InstallInitialize and inside the install's
#   transaction, where wixl puts its removal after InstallFiles: nothing of the older version
#   (its removal of the preset among it) then runs once the new one's files and preset are in
#   place, and a failed install still brings the older version back.
secure=$(msiinfo export "$msi" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' |
  tr -d '\r')
if [ -n "$secure" ]; then
  msibuild "$msi" -q "UPDATE Property SET Value = '$secure;FINGERPRINT;SERVER' WHERE Property = 'SecureCustomProperties'"
else
  msibuild "$msi" -q "INSERT INTO Property (Property, Value) VALUES ('SecureCustomProperties', 'FINGERPRINT;SERVER')"
fi
printf '\r\n\r\n1252\t_ForceCodepage\r\n' >_ForceCodepage.idt
msibuild "$msi" -i _ForceCodepage.idt
msibuild "$msi" -q "UPDATE InstallExecuteSequence SET Sequence = 1501 WHERE Action = 'RemoveExistingProducts'"

# The edits took: a package that would silently drop the preset is not made. Each table is read
# whole first: under pipefail, grep -q in a pipeline fails whenever it stops reading early, which
# is exactly when it has found the line.
properties=$(msiinfo export "$msi" Property)
grep -q $'^SecureCustomProperties\t.*FINGERPRINT;SERVER' <<<"$properties" ||
  { echo "msi: SERVER and FINGERPRINT did not become secure properties" >&2; exit 1; }
sequence=$(msiinfo export "$msi" InstallExecuteSequence)
grep -q $'^RemoveExistingProducts\t\t1501' <<<"$sequence" ||
  { echo "msi: the removal of an older version is not where it belongs" >&2; exit 1; }
cd - >/dev/null
mv -f "$work/$msi" "$out"
echo "msi: made $(basename "$out")"
