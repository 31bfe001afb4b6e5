#!/usr/bin/env bash
# The sleepers benchmark: a crowd of actors asleep at once on timers, against the same
# program as Erlang processes (timer:sleep) and goroutines (time.Sleep); the programs are
# bench/waiting/sleepers.{vrl.in,erl,go}. A sleeping actor is parked on the timer heap
# and holds no thread, so what matters is what each sleeper costs and how the runtime
# behaves around the timers:
#   - memory per sleeper: peak resident memory (/usr/bin/time %M), and the resident
#     memory sampled while all sleep (/proc VmRSS), each minus the same program with one
#     sleeper; the peak also holds the main actor's list of every result;
#   - wake-up lateness p99: each sleeper sleeps SECONDS and measures how late it woke;
#     the main actor sorts the figures (Vantorel's clock has millisecond resolution, so
#     its figures carry up to 1 ms of rounding; the twins use microseconds);
#   - drain: every sleeper sleeps until one common deadline; the last wake minus it;
#   - processor use and thread count while all sleep (/proc, over SAMPLE seconds once the
#     main actor has spawned them all).
#
# usage: bench/sleepers.sh [BUILD_DIR] [COUNTS] [SECONDS]
#   COUNTS: space-separated sleeper counts (default "1000000 100000"); SECONDS: how long
#   each sleeps (default 20: long enough for the slowest runtime to spawn a million
#   actors and for the sample to fall inside the time when all of them sleep).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
counts="${2:-1000000 100000}"
seconds="${3:-20}"
sample=5
. "$here/peers.sh"
need escript go

work="$(mktemp -d)"
runner=""
cleanup() {
  # The program runs below /usr/bin/time: end it first, then time.
  if [ -n "$runner" ]; then
    kill "$(runtime_pid "$runner")" "$runner" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cp "$here/waiting/sleepers.go" . && go mod init sleepers >/dev/null 2>&1 &&
   go build -o sleepers-go .)
tck="$(getconf CLK_TCK)"
workers="$(nproc)"

# The command line of runtime $1 for COUNT sleepers, SECONDS long, in mode lateness|drain.
command_for() {
  local who=$1 count=$2 secs=$3 mode=$4
  case "$who" in
    vantorel)
      local drain=0
      [ "$mode" = drain ] && drain=1
      sed -e "s/COUNT/$count/; s/DRAIN/$drain/; s/SECONDS/$secs/" \
        "$here/waiting/sleepers.vrl.in" >"$work/sleepers-$count-$mode.vrl"
      echo "$build/vantorel launch $work/sleepers-$count-$mode.vrl" ;;
    erlang) echo "escript $here/waiting/sleepers.erl $count $secs $mode" ;;
    go) echo "$work/sleepers-go $count $secs $mode" ;;
  esac
}

# The process that runs the program, below /usr/bin/time (escript becomes beam.smp,
# which has a helper child of its own).
runtime_pid() {
  local p=$1 c
  while [ "$(cat "/proc/$p/comm" 2>/dev/null)" != beam.smp ] &&
        c="$(pgrep -P "$p" | head -1)" && [ -n "$c" ]; do
    p=$c
  done
  echo "$p"
}

# Runs one program; sets peak_kb and out (its last line); sampling=2 also sets
# asleep_kb, threads and spawn_s once all sleep, and sampling=1 cpu_pct as well.
run() {
  local who=$1 count=$2 secs=$3 mode=$4 sampling=$5
  local cmd log="$work/out" report="$work/time"
  cmd="$(command_for "$who" "$count" "$secs" "$mode")"
  local start pid t0 t1
  start="$(date +%s.%N)"
  # shellcheck disable=SC2086
  /usr/bin/time -f "%M" -o "$report" $cmd >"$log" 2>&1 &
  runner=$!
  if [ "$sampling" != 0 ]; then
    until grep -qs '^asleep' "$log"; do
      kill -0 "$runner" 2>/dev/null || { cat "$log" >&2; return 1; }
      sleep 0.02
    done
    spawn_s="$(python3 -c "import time; print(f'{time.time() - $start:.1f}')")"
    sleep 0.5
    pid="$(runtime_pid "$runner")"
    asleep_kb="$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")"
    threads="$(awk '/^Threads/ {print $2}' "/proc/$pid/status")"
  fi
  if [ "$sampling" = 1 ]; then
    t0="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    sleep "$sample"
    t1="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    cpu_pct="$(python3 -c "print(f'{($t1 - $t0) / $tck / $sample * 100:.1f}')")"
    if python3 -c "import sys, time; sys.exit(time.time() - $start < $secs)"; then
      echo "note: $who $count: the sample ran past the first wake-ups (raise SECONDS)" >&2
    fi
  fi
  wait "$runner" || { cat "$log" >&2; runner=""; return 1; }
  runner=""
  peak_kb="$(tail -1 "$report")"
  out="$(grep -v '^\[v\]' "$log" | tail -1)"
}

echo "| runtime | sleepers | spawned in s | peak KB/sleeper | asleep KB/sleeper | lateness p99 ms | drain ms | CPU % asleep | threads asleep |"
echo "|---|---|---|---|---|---|---|---|---|"
for who in vantorel erlang go; do
  run "$who" 1 2 lateness 2
  base_peak=$peak_kb base_asleep=$asleep_kb
  for count in $counts; do
    run "$who" "$count" "$seconds" lateness 1
    late="$(awk '{print $NF}' <<<"$out")"
    per_peak="$(python3 -c "print(f'{($peak_kb - $base_peak) * 1.024 / $count:.2f}')")"
    per_asleep="$(python3 -c "print(f'{($asleep_kb - $base_asleep) * 1.024 / $count:.2f}')")"
    row_spawn=$spawn_s row_cpu=$cpu_pct row_threads=$threads
    run "$who" "$count" "$seconds" drain 0
    drain="$(awk '{print $NF}' <<<"$out")"
    printf '| %s | %s | %s | %s | %s | %.1f | %.1f | %s | %s |\n' "$who" "$count" "$row_spawn" \
      "$per_peak" "$per_asleep" "$late" "$drain" "$row_cpu" "$row_threads"
  done
done
echo
echo "Each sleeper sleeps ${seconds} s; KB = 1000 bytes, over the same program with one sleeper."
echo "CPU over ${sample} s while all sleep, in % of one processor; ${workers} processors."
