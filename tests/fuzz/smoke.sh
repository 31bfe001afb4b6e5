#!/usr/bin/env bash
# The short run of every libFuzzer harness that CI does (scripts/test.sh): each replays
# its kept corpus (tests/fuzz/corpus/<harness>/), then mutates it for a few seconds. Any
# crash, sanitizer report, leak or time-out fails the run; what it found is left in
# build/fuzz/findings/ for tests/fuzz/README.md's steps.
#   tests/fuzz/smoke.sh [BUILD_DIR] [SECONDS_PER_HARNESS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/fuzz}
seconds=${2:-20}
findings="$build/findings"
mkdir -p "$findings"
status=0
for harness in "$build"/*_fuzz; do
  [ -x "$harness" ] || continue
  name=$(basename "$harness" _fuzz)
  corpus="tests/fuzz/corpus/$name"
  # runtime_gc replays the runtime corpus: the same programs, collected at every allocation.
  [ -d "$corpus" ] || corpus="tests/fuzz/corpus/${name%_gc}"
  # The tolerant parse and the formatter read programs as the front end does.
  [ "$name" = tolerant ] && corpus=tests/fuzz/corpus/frontend
  [ -d "$corpus" ] || corpus=""
  # A harness with a dictionary of its own (tests/fuzz/<harness>.dict) uses it.
  dict="tests/fuzz/$name.dict"
  [ -f "$dict" ] || dict=tests/fuzz/vantorel.dict
  # New inputs go to a scratch directory, never into the kept corpus.
  scratch=$(mktemp -d)
  echo "== fuzz smoke: $name (${seconds}s)"
  if ! "$harness" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 \
      -dict="$dict" -artifact_prefix="$findings/$name-" \
      -print_final_stats=1 "$scratch" $corpus > "$findings/$name.log" 2>&1; then
    echo "fuzz smoke: $name found a failure (see $findings/$name.log)"
    tail -n 40 "$findings/$name.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$findings/$name.log" | tail -n 2
  fi
  rm -rf "$scratch"
done
exit $status
