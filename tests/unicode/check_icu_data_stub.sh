#!/usr/bin/env bash
# Shows that linking the empty ICU data package instead of ICU's data library changes no
# property or case mapping the toolchain uses: one digest over all code points, from a
# static build with each, must match. Also checks that the stub build opens no file.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -O1 -std=c++20 tests/unicode/icu_data_stub_check.cpp -o "$out/full" -static \
  -licuuc -licudata -ldl -pthread 2>/dev/null
g++ -O1 -std=c++20 tests/unicode/icu_data_stub_check.cpp src/support/icu_data_stub.cpp -o "$out/stub" \
  -static -licuuc -ldl -pthread 2>/dev/null
full=$("$out/full")
stub=$("$out/stub")
echo "with ICU's data library: $full"
echo "with the empty package:  $stub"
[ "$full" = "$stub" ]
echo "same"
