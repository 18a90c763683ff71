#!/usr/bin/env bash
# Throw-away certificates for the TLS fakes: a test CA with a certificate for localhost, one for
# another host name, and an unrelated CA with its own localhost certificate. Built into the build
# tree; nothing here is trusted outside the tests that add the test CA explicitly.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() {  # name, subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() {  # name, ca, subject alt names
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 3650 \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca test-ca "Orvenna Test CA"
ca rogue-ca "Unrelated Test CA"
leaf localhost test-ca "DNS:localhost,IP:127.0.0.1"
leaf other-host test-ca "DNS:other.invalid"
leaf rogue-localhost rogue-ca "DNS:localhost,IP:127.0.0.1"
touch stamp
