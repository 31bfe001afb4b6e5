#!/usr/bin/env bash
# The conns benchmark: an echo server holding many TCP connections at once, a few of them
# busy. The Vantorel server accepts in one actor and hands each connection with
# net.handoff to an actor of its own, parked in net.recv while the client is quiet; the
# twins are Erlang (gen_tcp, a process per connection) and Go (a goroutine per
# connection). Programs: bench/waiting/echo_server.{vrl.in,erl,go}; the client,
# bench/waiting/conns_client.py (Python asyncio, one process), opens every connection,
# echoes once on each, then keeps 1 % of them doing round trips at a steady pace.
# Prints per server: resident memory per connection (with all open, minus before the
# first), p50/p99 round-trip latency of the busy connections as the client sees it, and
# the server's thread count while they run. Socket buffers live in the kernel and are
# not in these figures.
#
# usage: bench/conns.sh [BUILD_DIR] [CONNECTIONS] [SECONDS]
#   CONNECTIONS: default 19000 (the open-file hard limit here is 20,000 per process);
#   SECONDS: how long the busy connections run (default 10), one round trip each 100 ms.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
count="${2:-19000}"
seconds="${3:-10}"
active=$((count / 100))
period_ms=100
. "$here/peers.sh"
need escript go
# Every server holds a descriptor per connection: let each take what the hard limit grants.
ulimit -n "$(ulimit -Hn)"
python="$(python3 -c 'import sys; print(sys.executable)')"

work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cp "$here/waiting/echo_server.go" . && go mod init echo >/dev/null 2>&1 &&
   go build -o echo-go .)

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])'; }

# Starts "$@" as the server on $port and waits until it accepts.
start() {
  "$@" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 200); do
    if "$python" -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "server did not start: $*" >&2
  cat "$work/server.log" >&2
  return 1
}

echo "| server | connections | busy | KB/connection | p50 ms | p99 ms | round trips | threads |"
echo "|---|---|---|---|---|---|---|---|"
for who in vantorel erlang go; do
  port="$(free_port)"
  case "$who" in
    vantorel)
      sed -e "s/PORT/$port/" "$here/waiting/echo_server.vrl.in" >"$work/echo.vrl"
      start "$build/vantorel" launch "$work/echo.vrl" ;;
    erlang) start escript "$here/waiting/echo_server.erl" "$port" ;;
    go) start "$work/echo-go" "$port" ;;
  esac
  # Let the probe connection of start() be served and closed before the baseline.
  sleep 1
  read -r before open threads p50 p99 trips bad < <(
    "$python" "$here/waiting/conns_client.py" "$port" "$server" "$count" "$active" \
      "$seconds" "$period_ms")
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
  [ "$bad" = 0 ] || echo "note: $who: $bad exchanges came back wrong" >&2
  per="$("$python" -c "print(f'{($open - $before) * 1.024 / $count:.2f}')")"
  echo "| $who | $count | $active | $per | $p50 | $p99 | $trips | $threads |"
done
echo
echo "Busy connections: one round trip (about 30 bytes) every ${period_ms} ms each, for ${seconds} s."
echo "KB = 1000 bytes of server VmRSS; latency measured by the client (Python asyncio) on $(nproc) shared processors."
