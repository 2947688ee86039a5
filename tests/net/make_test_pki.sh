#!/bin/sh
# make_test_pki.sh DIR: a throw-away certificate authority and server
# certificates for the update tests and the update benchmark:
#   ca.pem                          the test CA (trust it with SSL_CERT_FILE)
#   localhost.pem, localhost.key    for localhost and 127.0.0.1, signed by the CA
#   other.pem, other.key            for other.example, signed by the CA
#   rogue.pem, rogue.key            for localhost, signed by a CA nobody trusts
# Keys are P-256 so that making them takes milliseconds.
set -eu
dir="$1"
mkdir -p "$dir"
cd "$dir"

newkey="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

ca() {  # ca NAME SUBJECT
  openssl req -x509 $newkey -keyout "$1.key" -out "$1.pem" -days 3 -subj "$2" 2>/dev/null
}

leaf() {  # leaf NAME CA SUBJECT_ALT_NAMES SERIAL
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$3" >"$1.ext"
  openssl req -new $newkey -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$4" -days 3 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "/CN=Korvalin Test CA"
ca rogue-ca "/CN=Unknown Test CA"
leaf localhost ca "DNS:localhost,IP:127.0.0.1,IP:::1" 1001
leaf other ca "DNS:other.example" 1002
leaf rogue rogue-ca "DNS:localhost,IP:127.0.0.1" 1003
