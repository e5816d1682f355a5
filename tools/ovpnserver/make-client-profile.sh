#!/bin/sh
# Prints a client profile for the local OpenVPN server, as the firewall would hand it out.
#   make-client-profile.sh PKIDIR PORT [HOST] [mfa]
# HOST defaults to 0.0.0.0, the wildcard that the client replaces with the firewall's host.
# With "mfa" the profile carries a static-challenge line. The client runs on "dev null", so it
# needs no tun device and changes nothing on the machine.
set -eu
pki=${1:?usage: make-client-profile.sh PKIDIR PORT [HOST] [mfa]}
port=${2:?usage: make-client-profile.sh PKIDIR PORT [HOST] [mfa]}
host=${3:-0.0.0.0}
cat <<PROFILE
client
dev null
proto tcp-client
remote $host $port
nobind
remote-cert-tls server
auth-user-pass
auth-nocache
ifconfig-noexec
route-noexec
connect-retry 1
verb 3
<ca>
$(cat "$pki/ca.crt")
</ca>
PROFILE
if [ "${4:-}" = mfa ]; then
    echo 'static-challenge "Código MFA" 1'
fi
