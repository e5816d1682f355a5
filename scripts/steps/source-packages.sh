# Sourced by the scripts that build from Debian's source packages (mingw-deps.sh,
# mingw-openvpn.sh); expects `here` (the project folder) and a `log` function.

# source_state DIR: a private apt state in DIR with deb-src entries for the archives that apt's
# own sources name (debian-sources.sh beside this file), so the system's own lists stay as they
# are; sets `apt_opts` for apt-get and apt-cache. Each caller keeps its own DIR, so that one build
# under way is never waited on by another.
source_state() {
  local aptdir=$1
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  bash "$here/scripts/steps/debian-sources.sh" >"$aptdir/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o "APT::Sandbox::User=root")
  if ! apt-get "${apt_opts[@]}" -qq update >&2; then
    ls "$aptdir"/lists/*Sources* >/dev/null 2>&1 || { log "cannot read the source indices"; return 1; }
    log "source index update failed; using the indices from the last run"
  fi
}

# offered_versions PACKAGE: the versions its source is offered in, newest first.
offered_versions() {
  local v i sorted=()
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$1" | awk '/^Version:/ {print $2}' | sort -u); do
    i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do
      i=$((i + 1))
    done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}
