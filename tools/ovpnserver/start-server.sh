#!/bin/sh
# Runs the local OpenVPN server in the foreground (exec, so its process id is this script's).
#   start-server.sh PKIDIR WORKDIR PORT USER PASSWORD [CODE] [-- OPENVPN-OPTION...]
#   start-server.sh PKIDIR WORKDIR PORT --accounts FILE [-- OPENVPN-OPTION...]
# PKIDIR comes from make-pki.sh. WORKDIR receives server.conf, the credentials file, the
# server's log (server.log, with "Initialization Sequence Completed" once it is ready) and its
# process id (server.pid). With CODE the server accepts only the static-challenge form. With
# --accounts, FILE holds several accounts of three lines each (user, password, code or empty).
# Options after "--" go to OpenVPN after the configuration (a test's "--push ...", say).
set -eu
if [ $# -lt 5 ]; then
    echo "usage: start-server.sh PKIDIR WORKDIR PORT (USER PASSWORD [CODE] | --accounts FILE)" \
         "[-- OPENVPN-OPTION...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
pki=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
port=$3
umask 077
if [ "$4" = --accounts ]; then
    cat "$5" > "$work/creds"
    shift 5
else
    code=
    if [ $# -ge 6 ] && [ "$6" != -- ]; then code=$6; fi
    printf '%s\n%s\n%s\n' "$4" "$5" "$code" > "$work/creds"
    shift 5
    if [ $# -gt 0 ] && [ "$1" != -- ]; then shift; fi
fi
if [ $# -gt 0 ]; then shift; fi  # the "--"
sed -e "s|@PORT@|$port|g" -e "s|@PKI@|$pki|g" -e "s|@WORK@|$work|g" \
    -e "s|@VERIFY@|$here/verify.sh|g" "$here/server.conf.in" > "$work/server.conf"
exec openvpn --config "$work/server.conf" "$@"
