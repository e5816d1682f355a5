#!/usr/bin/env bash
# Prints deb-src lines for the Debian archives that apt's own configuration names for this
# release (its release, updates and security suites), for a private apt state that fetches
# source packages. A machine set up with another mirror or a proxy then fetches the sources the
# same way as its packages. Only the Debian archive's key is trusted for them.
set -euo pipefail
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
lines=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Target-Of: deb' \
  'Identifier: Packages' 'Component: main' |
  awk -v c="$codename" '($2 == c || $2 == c "-updates" || $2 == c "-security") && !seen[$0]++')
if [ -z "$lines" ]; then
  echo "debian-sources: apt's sources name no Debian archive for $codename" >&2
  exit 1
fi
while read -r uri suite; do
  echo "deb-src [signed-by=$keyring] $uri $suite main"
done <<<"$lines"
