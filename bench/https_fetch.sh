#!/usr/bin/env bash
# The https_fetch benchmark: 1,000 sequential https GETs of one URL from a loopback server
# (Go net/http, keep-alive off: every request is a new connection and TLS handshake, for
# every client alike), by
#   - one Vantorel program (a loop of net.fetch; the address allowed with
#     VANTOREL_NET_ALLOW, the test authority given with SSL_CERT_FILE);
#   - one curl process given the 1,000 URLs;
#   - a Python http.client loop (a connection per request, the authority in its context).
# Certificates come from a throw-away authority made with openssl. The server runs on
# processor 0 and the clients on processor 1. Prints each client's wall time (best of
# RUNS) and Vantorel's ratios to curl and to Python.
#
# usage: bench/https_fetch.sh [BUILD_DIR] [RUNS]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
runs="${2:-3}"
count=1000
host=127.1.2.3
. "$here/peers.sh"
need curl go openssl taskset
python="$(python3 -c 'import sys; print(sys.executable)')"

work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=bench authority" \
  -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=$host" 2>/dev/null
printf 'subjectAltName=IP:%s\n' "$host" > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile san.ext -out server.pem 2>/dev/null

mkdir server.d
(cd server.d && cp "$here/https/server.go" . && go mod init httpsbench >/dev/null 2>&1 &&
   go build -o ../server .)
port="$("$python" -c 'import socket; s=socket.socket(); s.bind(("'$host'",0)); print(s.getsockname()[1])')"
url="https://$host:$port/x"
taskset -c 0 ./server "$host:$port" server.pem server.key &
server=$!
for _ in $(seq 50); do
  curl -s --cacert ca.pem "$url" >/dev/null 2>&1 && break
  sleep 0.1
done

sed "s|URL|$url|; s|COUNT|$count|" > fetch.vrl <<'VRL'
system Bench {
  permit net.transmit("https://")
  launch() {
    i = 0
    bytes = 0
    orbit i < COUNT {
      bytes = bytes + net.fetch("URL").length()
      i = i + 1
    }
    transmit(bytes)
  }
}
VRL
for _ in $(seq "$count"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done > curl.cfg
cat > fetch.py <<'PY'
import http.client, ssl, sys
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ctx = ssl.create_default_context(cafile="ca.pem")
total = 0
for _ in range(count):
    c = http.client.HTTPSConnection(host, port, context=ctx)
    c.request("GET", "/x")
    total += len(c.getresponse().read())
    c.close()
print(total)
PY

expected=$((count * 15))
best() {  # best wall time of $runs runs of the command, in seconds; checks its output
  local name="$1"; shift
  local t_best=""
  for _ in $(seq "$runs"); do
    local start end out
    start=$(date +%s.%N)
    out="$("$@")"
    end=$(date +%s.%N)
    if [ -n "$expected_out" ] && [ "$out" != "$expected_out" ]; then
      echo "$name printed '$out', expected '$expected_out'" >&2; exit 1
    fi
    t_best=$(echo "$start $end ${t_best:-1e9}" | awk '{d=$2-$1; print (d<$3)?d:$3}')
  done
  echo "$t_best"
}
expected_out="[v] Source Loaded ($(wc -c < fetch.vrl) bytes)
$expected"
t_vrl=$(best vantorel env SSL_CERT_FILE=ca.pem VANTOREL_NET_ALLOW="$host" \
  taskset -c 1 "$build/vantorel" launch fetch.vrl)
expected_out=""
t_curl=$(best curl taskset -c 1 curl -s --cacert ca.pem --config curl.cfg)
expected_out="$expected"
t_py=$(best python taskset -c 1 "$python" fetch.py "$host" "$port" "$count")

printf '%d sequential https fetches (new connection and handshake each), best of %d:\n' \
  "$count" "$runs"
printf '  vantorel  %6.3f s\n  curl      %6.3f s\n  python    %6.3f s\n' "$t_vrl" "$t_curl" "$t_py"
awk -v v="$t_vrl" -v c="$t_curl" -v p="$t_py" \
  'BEGIN { printf "  vantorel / curl = %.2f (target <= 1)\n  vantorel / python = %.2f (target <= 0.5)\n", v / c, v / p }'
