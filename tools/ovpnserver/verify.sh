#!/bin/sh
# auth-user-pass-verify script of the local OpenVPN server. $1 is the credentials file that
# start-server.sh wrote: one or more accounts of three lines each (user name, password, and the
# MFA code or an empty line); $2 is the file in which OpenVPN hands over what the client sent
# (user name, password). For an account with a code, the password must be the static-challenge
# response "SCRV1:<base64 password>:<base64 code>".
creds=$1
given=$2
user=$(sed -n 1p "$given")
pass=$(sed -n 2p "$given")

n=1
while :; do
    want_user=$(sed -n "${n}p" "$creds")
    want_pass=$(sed -n "$((n + 1))p" "$creds")
    want_code=$(sed -n "$((n + 2))p" "$creds")
    [ -n "$want_user" ] || exit 1
    [ "$user" = "$want_user" ] && break
    n=$((n + 3))
done

if [ -n "$want_code" ]; then
    case $pass in
        SCRV1:*:*) ;;
        *) exit 1 ;;
    esac
    rest=${pass#SCRV1:}
    got_pass=$(printf '%s' "${rest%%:*}" | base64 -d 2>/dev/null) || exit 1
    got_code=$(printf '%s' "${rest#*:}" | base64 -d 2>/dev/null) || exit 1
    [ "$got_pass" = "$want_pass" ] && [ "$got_code" = "$want_code" ] || exit 1
else
    [ "$pass" = "$want_pass" ] || exit 1
fi
exit 0
