#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<name>.
#   scripts/build.sh release            optimised, what users run
#   scripts/build.sh asan               AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/build.sh tsan               ThreadSanitizer
#   scripts/build.sh fuzz               libFuzzer harnesses (clang, ASan + UBSan)
# Extra arguments go to CMake; "--target T..." (last) builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
cmake_args=()
targets=()
while (($#)); do
  if [ "$1" = --target ]; then
    shift
    targets=("$@")
    break
  fi
  cmake_args+=("$1")
  shift
done
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug) opts=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVRL_SANITIZE=address,undefined") ;;
  tsan) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRL_SANITIZE=thread) ;;
  # libFuzzer harnesses (tests/fuzz/*_fuzz.cpp) under ASan + UBSan, built by clang.
  fuzz) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVRL_SANITIZE=address,undefined" -DVRL_FUZZ=ON
              -DVRL_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${opts[@]}" "${cmake_args[@]}" >/dev/null
if ((${#targets[@]})); then
  cmake --build "build/$flavour" -j "$(nproc)" --target "${targets[@]}"
else
  cmake --build "build/$flavour" -j "$(nproc)"
fi
