#!/usr/bin/env bash
# Signs a Windows program with Authenticode (Debian's osslsigncode) when a certificate is given
# in the environment, and leaves it unsigned otherwise:
#   sign.sh FILE.exe [ID]   (ID: the fingerprint the build was configured with, see below)
#   TARN_SIGN_PKCS12     the certificate with its key, a PKCS#12 file (.pfx/.p12)
#   TARN_SIGN_PASSWORD   its password (may be empty)
#   TARN_SIGN_TIMESTAMP  optional: an RFC 3161 time-stamping service, so the signature stays
#                        valid after the certificate expires
# The certificate and its password never live in the repository. The password reaches
# osslsigncode through a pipe, never its arguments, which every local user can read.
set -euo pipefail
file=$1 id=${2:-}
if [ -z "${TARN_SIGN_PKCS12:-}" ]; then
  # A build configured for a certificate must not quietly turn out unsigned.
  [ -z "$id" ] || { echo "sign: TARN_SIGN_PKCS12 is not set, but the build expects a certificate" >&2; exit 1; }
  exit 0
fi
[ -f "$TARN_SIGN_PKCS12" ] || { echo "sign: $TARN_SIGN_PKCS12 does not exist" >&2; exit 1; }
# The build's configuration names the certificate by the first 16 hex digits of its SHA-256.
if [ -n "$id" ] && [ "$(sha256sum "$TARN_SIGN_PKCS12" | cut -c1-16)" != "$id" ]; then
  echo "sign: TARN_SIGN_PKCS12 is not the certificate this build was configured with" >&2
  exit 1
fi
command -v osslsigncode >/dev/null || { echo "sign: osslsigncode is missing (scripts/steps/setup.sh)" >&2; exit 1; }

args=(sign -pkcs12 "$TARN_SIGN_PKCS12" -readpass /dev/stdin -h sha256 -n "Tarnwick VPN")
if [ -n "${TARN_SIGN_TIMESTAMP:-}" ]; then args+=(-ts "$TARN_SIGN_TIMESTAMP"); fi
signed="$file.signing"
rm -f "$signed"
if ! printf '%s' "${TARN_SIGN_PASSWORD:-}" |
  osslsigncode "${args[@]}" -in "$file" -out "$signed" >"$signed.log" 2>&1; then
  cat "$signed.log" >&2
  rm -f "$signed" "$signed.log"
  echo "sign: $file could not be signed" >&2
  exit 1
fi
rm -f "$signed.log"
mv -f "$signed" "$file"
echo "sign: signed $(basename "$file")"
