#!/usr/bin/env bash
# Builds and runs every test: g++ debug, clang++ debug, and g++ under
# AddressSanitizer + UndefinedBehaviorSanitizer; an install of the release
# build used from its staged prefix, with its packages; the runtime's suite
# (where the shared atomic state lives) under ThreadSanitizer; then a bounded
# fuzzing run.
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

echo "=== install ==="
bash tests/install/run.sh

echo "=== tsan (runtime) ==="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"  # the preset builds the runtime suite only
ctest --preset tsan -j "$jobs"

if [ -f tests/fuzz/run.sh ]; then
  echo "=== fuzz ==="
  bash tests/fuzz/run.sh
fi
