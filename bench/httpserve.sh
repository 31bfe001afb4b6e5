#!/usr/bin/env bash
# The httpserve benchmark: a single-actor Vantorel HTTP responder (accept, recv, send,
# close, with the protection checks) under wrk, against the same responder in Python
# (socket module, one thread) and in Lua (LuaSocket). Prints requests per second and the
# responder's own processor time per request (user + system, from /proc): on a small
# machine wrk and the responder share the processors, and the rate alone can end up
# measuring wrk.
#
# usage: bench/httpserve.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
seconds="${2:-5}"
# Connections wrk keeps busy: enough to keep the responder's accept queue full.
connections=8
command -v wrk >/dev/null || { echo "missing: wrk (package wrk)" >&2; exit 1; }

work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])'; }

# Starts "$@" as the responder on $port and waits until it answers.
start() {
  "$@" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 200); do
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.05
  done
  echo "responder did not start: $*" >&2
  return 1
}

# Processor time used so far by $server, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }

# Sets rps[$who] and us[$who] (responder microseconds per request).
measure() {
  local before after out
  before="$(cpu_ticks)"
  out="$(wrk -t1 -c"$connections" -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:$port/")"
  after="$(cpu_ticks)"
  rps[$who]="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  local requests
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  us[$who]="$(python3 -c "print(f'{($after - $before) / $(getconf CLK_TCK) * 1e6 / $requests:.1f}')")"
}

declare -A rps us
for who in vantorel python3 lua5.4; do
  port="$(free_port)"
  case "$who" in
    vantorel)
      response=$'HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nHello, world!'
      program="$work/server.vrl"
      sed -e "s/PORT/$port/" "$here/httpserve/server.vrl.in" | python3 -c '
import sys
print(sys.stdin.read().replace("RESPONSE", sys.argv[1]), end="")' "$response" >"$program"
      start "$build/vantorel" launch "$program" ;;
    python3) start python3 "$here/httpserve/server.py" "$port" ;;
    lua5.4)
      if ! lua5.4 -e 'require("socket")' 2>/dev/null; then
        echo "note: no LuaSocket (lua-socket); Lua skipped" >&2
        continue
      fi
      start lua5.4 "$here/httpserve/server.lua" "$port" ;;
  esac
  measure
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
done

echo "| responder | requests/s | vantorel/peer | responder CPU µs/request | peer/vantorel |"
echo "|---|---|---|---|---|"
for who in vantorel python3 lua5.4; do
  [ -n "${rps[$who]:-}" ] || continue
  ratio="$(python3 -c "print(f'{${rps[vantorel]} / ${rps[$who]}:.2f}')")"
  cpu_ratio="$(python3 -c "print(f'{${us[$who]} / ${us[vantorel]}:.2f}')")"
  echo "| $who | ${rps[$who]} | $ratio | ${us[$who]} | $cpu_ratio |"
done
echo
echo "wrk -t1 -c$connections -d${seconds}s, one request per connection (Connection: close)."
echo "Ratios above 1 mean vantorel serves more requests, or spends less processor time on each."
