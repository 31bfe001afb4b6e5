#!/usr/bin/env bash
# Memory check: bench/memory/churn.vrl makes 50 million short-lived objects; the
# interpreter must stay under 16 MB of peak resident memory while doing it (freed heap
# slots cost next to nothing: pages whose objects are all gone give their storage back,
# and the collector's pace counts bytes, so garbage never piles up past a few MB).
#
# usage: bench/memory.sh [BUILD_DIR]   (a Release build, default build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
limit_kb=$((16 * 1024))
runner="$build/vm_bench"
[ -x "$runner" ] || { echo "build vm_bench in $build first" >&2; exit 1; }
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
out="$(/usr/bin/time -f "%M %e" -o "$report" "$runner" "$here/memory/churn.vrl")"
read -r peak_kb seconds < "$report"
echo "churn: output $out, peak $((peak_kb / 1024)) MB, $seconds s"
if [ "$out" != "10000000" ]; then
  echo "unexpected output" >&2
  exit 1
fi
if [ "$peak_kb" -ge "$limit_kb" ]; then
  echo "peak memory $peak_kb KB is over the $limit_kb KB limit" >&2
  exit 1
fi
