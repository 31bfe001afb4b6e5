#!/usr/bin/env bash
# Growth of every stage from N to 4N (bench/scaling_bench.cpp), measured twice: by thread
# CPU time, and by instruction count under callgrind. The time table shows what a user
# waits; the instruction table is the verdict on linearity (exact, and blind to the caches
# that make lookups in large tables dearer per access). Exits 1 when an instruction factor
# is above 6.
#   bench/scaling.sh [BUILD_DIR] [CONSTRUCT[=N]...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
if ! command -v valgrind >/dev/null 2>&1; then scripts/bootstrap.sh; fi

echo "## Time (thread CPU time, best of 5)"
echo
"$build/scaling_bench" "$@" || true
echo
echo "## Instructions (callgrind, one run of each stage)"
echo
dumps=$(mktemp -d)
trap 'rm -rf "$dumps"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$dumps/cg.out" \
  "$build/scaling_bench" --instructions "$@" >/dev/null 2>"$dumps/valgrind.log"
python3 - "$dumps" <<'PY'
import glob, os, re, sys

WORST_LINEAR_FACTOR = 6.0  # as the time table: 4 is linear, 16 quadratic
MEASURABLE = 100_000       # fewer instructions are mostly the stage's fixed cost

# Dumps are numbered in the order the stages ran: cg.out.1, cg.out.2, ...
paths = glob.glob(os.path.join(sys.argv[1], "cg.out.*"))
paths.sort(key=lambda p: int(p.rsplit(".", 1)[1]))
counts = {}  # (construct, stage) -> {N: instructions}, in the order they ran
for path in paths:
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    label = re.search(r"^desc: Trigger: Client Request: (\S+)\|(\d+)\|(\S+)$", text, re.M)
    total = re.search(r"^summary: (\d+)$", text, re.M)
    if label and total:
        key = (label.group(1), label.group(3))
        counts.setdefault(key, {})[int(label.group(2))] = int(total.group(1))

print("| construct      |        N | stage     |  M instr at N |  M instr at 4N | factor |")
print("|----------------|----------|-----------|---------------|----------------|--------|")
worst = []
for (construct, stage), by_size in counts.items():
    n = min(by_size)
    a, b = by_size[n], by_size.get(4 * n)
    if b is None:
        continue
    row = f"| {construct:<14} | {n:>8} | {stage:<9} | {a / 1e6:>13.3f} | {b / 1e6:>14.3f} |"
    if b < MEASURABLE:
        print(row + "      - |")
        continue
    factor = b / a if a else float("inf")
    flag = " NOT LINEAR" if factor > WORST_LINEAR_FACTOR else ""
    if flag:
        worst.append(f"{construct}/{stage}")
    print(row + f" {factor:>6.2f}{flag} |")
print()
if worst:
    print("Not linear by instruction count: " + ", ".join(worst))
    sys.exit(1)
print("Every measurable stage grows linearly by instruction count "
      f"(factor <= {WORST_LINEAR_FACTOR:.0f}).")
PY
