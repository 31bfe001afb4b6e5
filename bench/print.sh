#!/usr/bin/env bash
# The print benchmark: a million lines (0 to 999999) printed into a pipe, with Vantorel's
# transmit, Lua 5.4's print, Python's print, Erlang's io:format and Go's fmt.Println
# (Go's os.Stdout is unbuffered, and Lua 5.4's print flushes after every line: both
# idiomatic programs make a write per line). Programs:
# bench/waiting/print.*. Each run's output goes through `cat` to /dev/null, so every
# runtime writes into a pipe, as a program whose output is read by another would. Checks
# that each prints the same million lines, then times them side by side with hyperfine.
#
# usage: bench/print.sh [BUILD_DIR] [RUNS]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
runs="${2:-5}"
. "$here/peers.sh"
need hyperfine lua5.4 escript go
python="$(python3 -c 'import sys; print(sys.executable)')"
# Python's own default on a pipe is a buffered stdout; an environment that asks for it
# unbuffered (PYTHONUNBUFFERED) would time a write per line instead.
unset PYTHONUNBUFFERED

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && cp "$here/waiting/print.go" . && go mod init print >/dev/null 2>&1 &&
   go build -o print-go .)

w="$here/waiting"
declare -A cmd=(
  [vantorel]="$build/vantorel launch $w/print.vrl"
  [lua5.4]="lua5.4 $w/print.lua"
  [python3]="$python $w/print.py"
  [erlang]="escript $w/print.erl"
  [go]="$work/print-go"
)
order=(vantorel lua5.4 python3 erlang go)

want="$(seq 0 999999 | md5sum)"
for who in "${order[@]}"; do
  got="$(${cmd[$who]} | grep -v '^\[v\]' | md5sum)"
  [ "$got" = "$want" ] || { echo "$who printed something else" >&2; exit 1; }
done

args=()
for who in "${order[@]}"; do args+=(-n "$who" "${cmd[$who]} | cat > /dev/null"); done
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" --style none \
  "${args[@]}" >/dev/null
"$python" - "$work/times.json" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = results["vantorel"]["median"]
lua = results["lua5.4"]["median"]
print("| program | median ms | min ms | vantorel/this |")
print("|---|---|---|---|")
for name, r in results.items():
    print(f"| {name} | {r['median'] * 1000:.1f} | {r['min'] * 1000:.1f} | {base / r['median']:.2f} |")
print()
print(f"vantorel/lua5.4 = {base / lua:.2f} (target at most 0.5)")
EOF
