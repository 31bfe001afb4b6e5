#!/usr/bin/env bash
# Program benchmarks: every bench/programs/NAME.vrl beside NAME.lua and NAME.py computing
# the same thing the same way. Checks that the three print the same output, then times
# them side by side in one hyperfine run and prints the ratios.
#
# usage: bench/run.sh [BUILD_DIR] [NAME...]
#   BUILD_DIR  a Release build (default: build/vm-rel)
# The interpreter is run as `vantorel launch` when that runs programs; otherwise through
# bench's own single-VM runner, vm_bench.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/vm-rel}"
shift || true
programs="$here/programs"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$programs"/*.vrl; do names+=("$(basename "$f" .vrl)"); done
fi

for tool in hyperfine lua5.4 python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# Which runner: `vantorel launch` if it prints what lua prints for the first program.
runner=""
probe="${names[0]}"
if [ -x "$build/vantorel" ]; then
  if out="$(cd "$programs" && "$build/vantorel" launch "$probe.vrl" 2>/dev/null | grep -v '^\[v\]')" &&
     [ "$out" = "$(cd "$programs" && lua5.4 "$probe.lua")" ]; then
    runner="$build/vantorel launch"
  fi
fi
if [ -z "$runner" ]; then
  [ -x "$build/vm_bench" ] || { echo "build vm_bench (or vantorel) in $build first" >&2; exit 1; }
  runner="$build/vm_bench"
fi
echo "interpreter: $runner"

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
status=0
cd "$programs"
for name in "${names[@]}"; do
  vrl_out="$($runner "$name.vrl" | grep -v '^\[v\]' || true)"
  lua_out="$(lua5.4 "$name.lua")"
  py_out="$(python3 "$name.py")"
  if [ "$vrl_out" != "$lua_out" ] || [ "$vrl_out" != "$py_out" ]; then
    echo "$name: outputs differ: vantorel '$vrl_out', lua '$lua_out', python '$py_out'" >&2
    status=1
    continue
  fi
  hyperfine --warmup 2 --min-runs 10 --style none --export-json "$results/$name.json" \
    -n vantorel "$runner $name.vrl" -n lua5.4 "lua5.4 $name.lua" -n python3 "python3 $name.py" \
    >/dev/null
done

python3 - "$results" "${names[@]}" <<'PY'
import json, os, sys
results, names = sys.argv[1], sys.argv[2:]
print(f"{'program':<12}{'vantorel':>12}{'lua5.4':>12}{'python3':>12}{'lua/vrl':>10}{'py/vrl':>10}")
for name in names:
    path = os.path.join(results, name + ".json")
    if not os.path.exists(path):
        continue
    t = {r["command"]: r["mean"] for r in json.load(open(path))["results"]}
    v, l, p = t["vantorel"], t["lua5.4"], t["python3"]
    print(f"{name:<12}{v*1000:>10.1f}ms{l*1000:>10.1f}ms{p*1000:>10.1f}ms{l/v:>10.2f}{p/v:>10.2f}")
print("ratios above 1 mean vantorel is faster")
PY
exit $status
