#!/usr/bin/env bash
# Native executables: compile time of bench/programs/hello.vrl, cold (the runtime built
# from its sources, as on a new machine: a scratch cache directory) and warm (the runtime
# from the cache), the size of the result, and its start-up beside `vantorel launch` of the
# same program and Lua 5.4's hello.lua (hyperfine).
#
# usage: bench/compile.sh [BUILD_DIR]    (a Release build, default build/release)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
vantorel="$build/vantorel"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/programs/hello.vrl" "$here/programs/hello.lua" "$work/"
cd "$work"

seconds() { /usr/bin/time -f "%e" "$@" 2>&1 >/dev/null | tail -n 1; }

cold=$(XDG_CACHE_HOME="$work/cache" seconds "$vantorel" compile hello.vrl hello)
warm=()
for _ in 1 2 3; do warm+=("$(XDG_CACHE_HOME="$work/cache" seconds "$vantorel" compile hello.vrl hello)"); done
size=$(stat -c %s hello)

echo "| measure | value |"
echo "|---|---|"
echo "| compile hello, cold (runtime built) | ${cold} s |"
echo "| compile hello, warm (3 runs) | ${warm[*]} s |"
echo "| size of the compiled hello | $((size / 1024)) KiB |"
echo "| size of vantorel | $(($(stat -c %s "$vantorel") / 1024)) KiB |"
echo
hyperfine -N --warmup 20 --runs 300 --export-markdown startup.md \
  -n compiled ./hello -n launch "$vantorel launch hello.vrl" -n lua5.4 "lua5.4 hello.lua" \
  >/dev/null
cat startup.md
