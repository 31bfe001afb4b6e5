#!/usr/bin/env bash
# Memory check of the actor runtime: bench/memory/actors.vrl keeps 100,000 actors alive
# at once, each parked in receive; they must fit in 1 GB (10 KB an actor) of peak resident
# memory, and all of them are answered and end.
#
# usage: bench/actor_memory.sh [BUILD_DIR]   (a Release build, default build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
limit_kb=$((1024 * 1024))
runner="$build/vantorel"
[ -x "$runner" ] || { echo "build vantorel in $build first" >&2; exit 1; }
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
out="$(/usr/bin/time -f "%M %e" -o "$report" "$runner" launch "$here/memory/actors.vrl" |
       grep -v '^\[v\]')"
read -r peak_kb seconds < "$report"
echo "actors: output $out, peak $((peak_kb / 1024)) MB ($((peak_kb * 1024 / 100000)) bytes an actor), $seconds s"
if [ "$out" != "4999950000" ]; then
  echo "unexpected output" >&2
  exit 1
fi
if [ "$peak_kb" -ge "$limit_kb" ]; then
  echo "peak memory $peak_kb KB is over the $limit_kb KB limit" >&2
  exit 1
fi
