#!/usr/bin/env bash
# Program benchmarks: every bench/programs/NAME.vrl beside NAME.lua and NAME.py computing
# the same thing the same way (and NAME.erl for the actor programs and start-up). Checks
# that all of them print the same output, then times them side by side in one hyperfine
# run per program and prints a Markdown table of medians and the ratios vantorel/peer
# (below 1 means vantorel is faster), peak memory, and the actor message and spawn rates.
# LuaJIT runs the Lua twins with its compiler off (`luajit -joff`): the fastest plain
# interpreter at hand, the yardstick for ours.
#
# usage: bench/run.sh [BUILD_DIR] [NAME...]   (without NAMEs also bench/proc.sh)
#   BUILD_DIR  a Release build (default: build/release); relative paths are fine
# Sizes: the "Are We Fast Yet?" ports (bounce, list, mandelbrot, nbody, permute, queens,
# sieve, storage, towers, richards, deltablue, json, havlak, cd) hold the suite's
# inner-iteration count of one benchmark run (Bounce 1500, List 1500, Mandelbrot 500,
# NBody 250000, Permute 1000, Queens 1000, Sieve 3000, Storage 1000, Towers 600, Richards
# 100, DeltaBlue 12000, Json 100, Havlak 1500, CD 250) on a line of each program and twin
# marked `awfy-size quick=N` (Havlak marks a second count, its 50 further loop searches).
# They run at that size by default; with BENCH_SIZE=quick every marked line is rewritten
# to its N first (bench/awfy_size.py, which tests/bench/check_awfy.py uses for CI too).
# Each port checks its own result and prints one line "Name: N iterations verified"; a
# wrong result ends it with a "wrong result" error and a non-zero status.
# Missing peers (hyperfine, lua5.4, luajit, erlang-base) are installed with apt-get when we are
# root or have sudo; without Erlang the Erlang column is left out.
# The interpreter is run as `vantorel launch` when that runs programs; otherwise through
# bench's own single-VM runner, vm_bench.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
[ -d "$build" ] || { echo "no build directory $build" >&2; exit 1; }
build="$(cd "$build" && pwd)"
shift || true
programs="$here/programs"
names=("$@")
all=0
if [ ${#names[@]} -eq 0 ]; then
  all=1
  for f in "$programs"/*.vrl; do names+=("$(basename "$f" .vrl)"); done
  names+=(httpserve)
fi
# httpserve is a server under a load generator, not a program that ends: its own script
# runs it after the table.
httpserve=0
for k in "${!names[@]}"; do
  if [ "${names[k]}" = httpserve ]; then
    httpserve=1
    unset 'names[k]'
  fi
done
names=("${names[@]}")


. "$here/peers.sh"
need hyperfine lua5.4
command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }
# The interpreter itself, not a version manager's shim script in front of it (a shim
# adds a shell's start-up to every run).
python="$(python3 -c 'import sys; print(sys.executable)')"
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (package time)" >&2; exit 1; }
luajit=1
command -v luajit >/dev/null || install_peer luajit || true
command -v luajit >/dev/null || { luajit=0; echo "note: no LuaJIT (luajit); its column is skipped" >&2; }
erlang=1
command -v escript >/dev/null || install_peer erlang-base || true
command -v escript >/dev/null || { erlang=0; echo "note: no Erlang (erlang-base); its column is skipped" >&2; }

# Which runner: `vantorel launch` if it prints what lua prints for hello.
runner=""
if [ -x "$build/vantorel" ]; then
  if out="$("$build/vantorel" launch "$programs/hello.vrl" 2>/dev/null | grep -v '^\[v\]')" &&
     [ "$out" = "$(lua5.4 "$programs/hello.lua")" ]; then
    runner="$build/vantorel launch"
  fi
fi
if [ -z "$runner" ]; then
  [ -x "$build/vm_bench" ] || { echo "build vm_bench (or vantorel) in $build first" >&2; exit 1; }
  runner="$build/vm_bench"
fi
echo "interpreter: $runner" >&2

# Everything runs in a scratch directory holding the airlock benchmark's 1 MB file and
# the wordfreq benchmark's 20 MB one.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$here/airlock_text.py" "$work/airlock_1mb.txt"
python3 "$here/wordfreq_text.py" "$work/wordfreq_20mb.txt"
cd "$work"
case "${BENCH_SIZE:-standard}" in
  standard) ;;
  quick)
    python3 "$here/awfy_size.py" "$work/programs" "$programs"/*.vrl "$programs"/*.lua \
      "$programs"/*.py "$programs"/*.erl
    programs="$work/programs"
    ;;
  *) echo "BENCH_SIZE is standard or quick, not ${BENCH_SIZE}" >&2; exit 1 ;;
esac

# LuaJIT prints numbers beyond 14 digits in exponent form (1.349999985e+15); the same
# number is the same output.
same_numbers() {
  python3 -c 'import sys; a, b = sys.argv[1].split(), sys.argv[2].split()
sys.exit(0 if len(a) == len(b) and all(float(x) == float(y) for x, y in zip(a, b)) else 1)' \
    "$1" "$2" 2>/dev/null
}

status=0
for name in "${names[@]}"; do
  commands=(vantorel "$runner $programs/$name.vrl" lua5.4 "lua5.4 $programs/$name.lua"
            python3 "$python $programs/$name.py")
  if [ $luajit -eq 1 ]; then
    commands+=(luajit-joff "luajit -joff $programs/$name.lua")
  fi
  if [ $erlang -eq 1 ] && [ -f "$programs/$name.erl" ]; then
    commands+=(erlang "escript $programs/$name.erl")
  fi
  # One checked run of each, which also gives its peak resident memory.
  expected=""
  args=()
  for ((k = 0; k < ${#commands[@]}; k += 2)); do
    label="${commands[k]}"
    cmd="${commands[k + 1]}"
    # shellcheck disable=SC2086  # the command is split into words on purpose
    out="$(/usr/bin/time -f %M -o "$work/$name.$label.kb" $cmd | grep -v '^\[v\]' || true)"
    if [ $k -eq 0 ]; then
      expected="$out"
    elif [ "$out" != "$expected" ] && ! same_numbers "$out" "$expected"; then
      echo "$name: outputs differ: vantorel '$expected', $label '$out'" >&2
      status=1
      continue 2
    fi
    args+=(-n "$label" "$cmd")
  done
  echo "timing $name" >&2
  hyperfine -N --warmup 1 --min-runs 5 --style none --export-json "$work/$name.json" "${args[@]}" \
    >/dev/null
done

python3 - "$work" "$erlang" "$luajit" "${names[@]}" <<'PY'
import json, os, statistics, sys
work, erlang, luajit, names = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1", sys.argv[4:]
peers = ["lua5.4"] + (["luajit-joff"] if luajit else []) + ["python3"] + \
        (["erlang"] if erlang else [])
# Work done by the actor programs, for their rates (see the programs' sizes).
actor_work = {"pingpong": (400000, "messages"), "spawnmany": (20000, "spawns (each with one reply)"),
              "ring": (500500, "messages")}

median = {}
peak = {}
for name in names:
    path = os.path.join(work, name + ".json")
    if not os.path.exists(path):
        continue
    for r in json.load(open(path))["results"]:
        median[name, r["command"]] = statistics.median(r["times"])
        kb = os.path.join(work, f"{name}.{r['command']}.kb")
        peak[name, r["command"]] = int(open(kb).read().split()[-1])

def ms(name, who):
    t = median.get((name, who))
    return f"{t * 1000:.1f}" if t is not None else "-"

def ratio(name, who):
    if (name, who) not in median:
        return "-"
    return f"{median[name, 'vantorel'] / median[name, who]:.2f}"

head = ["program", "vantorel ms"] + [p + " ms" for p in peers] + \
       ["vrl/" + p for p in peers] + ["peak MB vrl/lua/py"]
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for name in names:
    if (name, "vantorel") not in median:
        continue
    row = [name, ms(name, "vantorel")] + [ms(name, p) for p in peers] + \
          [ratio(name, p) for p in peers] + \
          ["/".join(f"{peak[name, w] / 1024:.0f}" for w in ("vantorel", "lua5.4", "python3"))]
    print("| " + " | ".join(row) + " |")
print("\nMedians of hyperfine runs (1 warm-up, at least 5 runs); ratios are vantorel's median "
      "over the peer's: below 1 means vantorel is faster.")

if "hello" in names and any(n in actor_work for n in names):
    print("\nActor rates, start-up (the hello median of the same implementation) subtracted:\n")
    print("| program | work | " + " | ".join(["vantorel"] + peers) + " |")
    print("|---|---|" + "---|" * (1 + len(peers)))
    for name, (count, what) in actor_work.items():
        if (name, "vantorel") not in median:
            continue
        cells = []
        for who in ["vantorel"] + peers:
            t, start = median.get((name, who)), median.get(("hello", who))
            cells.append(f"{count / (t - start):,.0f}/s" if t and start and t > start else "-")
        print(f"| {name} | {count} {what} | " + " | ".join(cells) + " |")
    print("\nLua runs coroutines and Python threads with queues: their rates are the nearest "
          "analogue, not actors.")
PY
if [ $httpserve -eq 1 ]; then
  command -v wrk >/dev/null || install_peer wrk || true
  lua5.4 -e 'require("socket")' 2>/dev/null || install_peer lua-socket || true
  echo "timing httpserve" >&2
  echo
  "$here/httpserve.sh" "$build" || status=1
fi
# The proc services' benchmarks compare variants of their own (bench/proc.sh).
if [ $all -eq 1 ]; then
  echo
  "$here/proc.sh" "$build" || status=1
fi
exit $status
