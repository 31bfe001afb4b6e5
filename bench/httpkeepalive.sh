#!/usr/bin/env bash
# The httpkeepalive benchmark: a keep-alive HTTP/1.1 responder (every request on a
# connection gets the same small response with Content-Length, and the connection stays
# open), in Vantorel (one acceptor, an actor per connection via net.handoff, one worker),
# Go net/http (GOMAXPROCS=1) and Python asyncio; programs in
# bench/waiting/keepalive.{vrl.in,go,py}. Each responder runs on processor 0 and the
# load generators on processor 1, so the figures are the responder's and not a share of
# a processor fought over with the client. Prints per responder:
#   - the most requests per second wrk gets (CONNECTIONS connections, keep-alive);
#   - the responder's processor time per request over that run (user + system, /proc);
#   - p50/p99 latency at half that rate, from bench/waiting/loadgen.go: CLIENTS
#     connections on a fixed schedule (one request per connection in flight, as wrk2
#     does). h2load's --rps sends a client's requests in bursts, and its p99 then stays
#     near 4 ms for every responder, even at a tenth of this rate: it measures h2load.
# Before measuring, each responder must answer three requests sent as two in one write
# and one split over two writes, on one connection.
#
# usage: bench/httpkeepalive.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
seconds="${2:-10}"
connections=50
clients=10
. "$here/peers.sh"
need wrk go taskset
python="$(python3 -c 'import sys; print(sys.executable)')"

work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cp "$here/waiting/keepalive.go" . && go mod init keepalive >/dev/null 2>&1 &&
   go build -o keepalive-go .)
mkdir "$work/loadgen.d"
(cd "$work/loadgen.d" && cp "$here/waiting/loadgen.go" . && go mod init loadgen >/dev/null 2>&1 &&
   go build -o ../loadgen .)

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])'; }

# Two requests in one write, then one split in two writes, on one connection: all three
# must be answered, and nothing more.
check() {
  "$python" - "$port" <<'EOF'
import socket, sys, time
req = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 2)
s.sendall(req + req)
time.sleep(0.1)
s.sendall(req[:10])
time.sleep(0.1)
s.sendall(req[10:])
got, deadline = b"", time.time() + 2
s.settimeout(0.3)
while time.time() < deadline:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        break
    if not chunk:
        break
    got += chunk
n = got.count(b"HTTP/1.1 200 OK")
sys.exit(0 if n == 3 and got.endswith(b"Hello, world!") else f"answered {n} of 3: {got!r}")
EOF
}

# Starts "$@" on processor 0 as the responder on $port and waits until it answers.
start() {
  taskset -c 0 "$@" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 200); do
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.05
  done
  echo "responder did not start: $*" >&2
  cat "$work/server.log" >&2
  return 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }

echo "| responder | requests/s (max) | CPU µs/request | half rate: p50 ms | p99 ms | p99 ms from due time | requests/s achieved |"
echo "|---|---|---|---|---|---|---|"
for who in vantorel go python3; do
  port="$(free_port)"
  case "$who" in
    vantorel)
      sed -e "s/PORT/$port/" "$here/waiting/keepalive.vrl.in" | "$python" -c '
import sys
text = sys.stdin.read()
text = text.replace("\"BLANK\"", "\"\r\n\r\n\"")
text = text.replace("\"RESPONSE\"", "\"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world!\"")
print(text, end="")' >"$work/keepalive.vrl"
      start env VANTOREL_WORKERS=1 "$build/vantorel" launch "$work/keepalive.vrl" ;;
    go) start env GOMAXPROCS=1 "$work/keepalive-go" "$port" ;;
    python3) start "$python" "$here/waiting/keepalive.py" "$port" ;;
  esac
  check || { echo "$who: keep-alive check failed" >&2; exit 1; }
  url="http://127.0.0.1:$port/"
  taskset -c 1 wrk -t1 -c"$connections" -d1s "$url" >/dev/null
  before="$(cpu_ticks)"
  out="$(taskset -c 1 wrk -t1 -c"$connections" -d"${seconds}s" "$url")"
  after="$(cpu_ticks)"
  rps="$(awk '/Requests\/sec/ {printf "%d", $2}' <<<"$out")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  us="$(awk -v d="$((after - before))" -v t="$(getconf CLK_TCK)" -v n="$requests" \
        'BEGIN {printf "%.2f", d / t * 1e6 / n}')"
  half=$((rps / 2))
  read -r _ due99 p50 p99 achieved < <(
    GOMAXPROCS=1 taskset -c 1 "$work/loadgen" "127.0.0.1:$port" "$clients" "$half" "$seconds")
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
  echo "| $who | $rps | $us | $p50 | $p99 | $due99 | $achieved of $half |"
done
echo
echo "Responder on processor 0 (Vantorel VANTOREL_WORKERS=1, Go GOMAXPROCS=1), generators on processor 1."
echo "wrk -t1 -c$connections -d${seconds}s; loadgen: $clients connections at half the wrk rate for ${seconds} s;"
echo "p50/p99 from each request's send, and p99 from its due time (with the generator's own timer lateness, about 0.5 ms)."
