#!/usr/bin/env bash
# Builds and runs every test: g++ debug, clang++ debug, and g++ under
# AddressSanitizer + UndefinedBehaviorSanitizer; the runtime's suite (where
# the shared atomic state lives) under ThreadSanitizer; then a bounded fuzzing run.
# Any failure or sanitizer report fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
for preset in debug clang asan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== tsan (runtime) ==="
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target runtime_tests -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ./build/tsan/tests/runtime/runtime_tests --gtest_brief=1

if [ -f tests/fuzz/run.sh ]; then
  echo "=== fuzz ==="
  bash tests/fuzz/run.sh
fi
