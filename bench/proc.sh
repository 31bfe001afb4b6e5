#!/usr/bin/env bash
# The proc benchmarks, side by side (bench/proc/):
#   pmap        proc.parallel_map of fib(24) over 64 elements, against the same loop run
#               sequentially in Vantorel, Python's multiprocessing.Pool.map and
#               concurrent.futures.ThreadPoolExecutor; prints the speed-up over sequential.
#   pmap_small  proc.parallel_map of a trivial function over 100,000 elements; the cost per
#               element is the difference to the same program without the map, over 100,000.
#   atomics     4 threads each doing 250,000 contended proc.atomic_add on one cell;
#               operations per second, the threads' own loop subtracted (atomics_loop),
#               beside Python threads adding under a lock.
# Checks that the variants of one benchmark print the same, times them in one hyperfine run
# and prints a Markdown table.
#
# usage: bench/proc.sh [BUILD_DIR]    (default build/release)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
build="$(cd "$build" && pwd)"
vrl="$build/vantorel launch"
python="$(python3 -c 'import sys; print(sys.executable)')"
src="$here/proc"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$src/pmap_small.py" "$work"

# name:label=command ...
benches=(
  "pmap|parallel=$vrl $src/pmap.vrl|sequential=$vrl $src/pmap_seq.vrl|py-pool=$python $src/pmap_pool.py|py-threads=$python $src/pmap_threads.py"
  "pmap_small|parallel=$vrl $work/pmap_small.vrl|without-map=$vrl $work/pmap_small_base.vrl"
  "atomics|atomics=$vrl $src/atomics.vrl|loop-only=$vrl $src/atomics_loop.vrl|py-lock=$python $src/atomics.py"
)

for bench in "${benches[@]}"; do
  IFS='|' read -r -a parts <<<"$bench"
  name="${parts[0]}"
  args=()
  expected=""
  for part in "${parts[@]:1}"; do
    label="${part%%=*}"
    cmd="${part#*=}"
    # shellcheck disable=SC2086  # the command is split into words on purpose
    out="$($cmd | grep -v '^\[v\]')"
    [ -n "$expected" ] || expected="$out"
    if [ "$out" != "$expected" ]; then
      echo "$name: $label printed '$out', expected '$expected'" >&2
      exit 1
    fi
    args+=(-n "$label" "$cmd")
  done
  echo "timing $name" >&2
  hyperfine -N --warmup 1 --min-runs 5 --style none --export-json "$work/$name.json" "${args[@]}" \
    >/dev/null
done

python3 - "$work" "$(nproc)" <<'PY'
import json, os, statistics, sys
work, cores = sys.argv[1], sys.argv[2]
t = {}
for name in ("pmap", "pmap_small", "atomics"):
    for r in json.load(open(os.path.join(work, name + ".json")))["results"]:
        t[name, r["command"]] = statistics.median(r["times"])

print(f"| benchmark | variant | median ms | figure |")
print("|---|---|---|---|")
seq = t["pmap", "sequential"]
for label in ("parallel", "sequential", "py-pool", "py-threads"):
    v = t["pmap", label]
    print(f"| pmap (64 x fib(24), {cores} cores) | {label} | {v * 1000:.1f} | "
          f"speed-up over sequential Vantorel {seq / v:.2f} |")
per = (t["pmap_small", "parallel"] - t["pmap_small", "without-map"]) / 100000
for label in ("parallel", "without-map"):
    print(f"| pmap_small (100,000 elements) | {label} | {t['pmap_small', label] * 1000:.1f} | "
          + (f"{per * 1e6:.2f} us per element |" if label == "parallel" else " |"))
ops = 1000000
net = t["atomics", "atomics"] - t["atomics", "loop-only"]
print(f"| atomics (4 threads x 250,000) | atomics | {t['atomics', 'atomics'] * 1000:.1f} | "
      f"{ops / net:,.0f} atomic_add/s (loop subtracted); {ops / t['atomics', 'atomics']:,.0f}/s whole run |")
print(f"| atomics | loop-only | {t['atomics', 'loop-only'] * 1000:.1f} | |")
print(f"| atomics | py-lock | {t['atomics', 'py-lock'] * 1000:.1f} | "
      f"{ops / t['atomics', 'py-lock']:,.0f} locked adds/s whole run |")
PY
