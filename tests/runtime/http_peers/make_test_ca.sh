#!/bin/sh
# Makes throw-away TLS material for the HTTP client tests in directory $1:
#   ca.pem                   test CA (trust anchor given to the client)
#   server.pem, server.key   server certificate signed by it, for localhost / 127.0.0.1
#   untrusted.pem/.key       self-signed certificate for the same names, trusted by nobody
set -eu
dir=$1
cd "$dir"
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $curve -keyout ca.key -out ca.pem -days 2 -subj "/CN=zr http test ca" 2>/dev/null
openssl req $curve -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile server.ext 2>/dev/null
openssl req -x509 $curve -keyout untrusted.key -out untrusted.pem -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1" 2>/dev/null
