#!/usr/bin/env bash
# Builds and runs every test: the unit tests and the end-to-end programs, first in the
# optimised build, then under AddressSanitizer + UndefinedBehaviorSanitizer, and a short run of
# every fuzzing harness.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

run_suite() {
  local flavour=$1
  echo "== $flavour build"
  scripts/build.sh "$flavour" -DVRL_WERROR=ON
  echo "== $flavour tests"
  ctest --test-dir "build/$flavour" --output-on-failure -j "$(nproc)" --timeout 600
}

run_suite asan

# The libFuzzer harnesses (clang, ASan + UBSan): each replays its kept corpus and mutates
# it for a few seconds, so a crash within their reach fails here.
echo "== fuzz build"
scripts/build.sh fuzz -DVRL_WERROR=ON
echo "== fuzz smoke"
tests/fuzz/smoke.sh build/fuzz 20

# The actor runtime, the channels, the proc services, sockets and output under
# ThreadSanitizer: only what runs threads.
echo "== tsan build"
scripts/build.sh tsan -DVRL_WERROR=ON --target vantorel channel_test proc_test scheduler_test
echo "== tsan tests"
build/tsan/channel_test --gtest_brief=1
build/tsan/proc_test --gtest_brief=1
build/tsan/scheduler_test --gtest_brief=1
python3 tests/run_programs.py build/tsan/vantorel tests/programs actors
python3 tests/run_programs.py build/tsan/vantorel tests/programs/proc
# Parked waits on sockets, the poller and program output with its flusher and signals.
python3 tests/net/echo_many.py build/tsan/vantorel 2000
# Names resolved on the blocking pool while the actor is parked, TLS across workers.
python3 tests/net/net_tls.py build/tsan/vantorel
python3 tests/output/check_output.py build/tsan/vantorel

run_suite release

# Native executables: the compile cases, then every program case compiled and compared
# with its expected output (the first compile builds the runtime into the cache).
echo "== native compile"
python3 tests/compile/run_compile_tests.py build/release/vantorel
python3 tests/compile/run_compile_tests.py build/release/vantorel --programs
