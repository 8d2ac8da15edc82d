#!/usr/bin/env bash
# Builds and runs every test, and ends with one verdict line:
#   - g++ debug, clang++ debug, and g++ under AddressSanitizer +
#     UndefinedBehaviorSanitizer: every ctest suite;
#   - ThreadSanitizer: the suites where threads meet (ctest --preset tsan);
#   - a bounded fuzzing run of the libFuzzer targets.
# Any failure or sanitizer report fails the script.
set -uo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
passed=()

verdict() {  # status, text
  echo "VERDICT: $1 - $2 ($((SECONDS - started)) s)"
}

stage() {  # name, command...
  local name=$1
  shift
  echo "=== $name ==="
  if ! "$@"; then
    verdict FAIL "stage '$name' failed; passed before it: ${passed[*]:-none}"
    exit 1
  fi
  passed+=("$name")
}

preset() {  # configure, build and test one preset
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$(nproc)" &&
    ctest --preset "$1" -j "$(nproc)"
}

stage setup bash scripts/setup.sh
for p in debug clang asan tsan; do
  stage "$p" preset "$p"
done
[ -f tests/install/run.sh ] && stage install bash tests/install/run.sh
[ -f tests/fuzz/run.sh ] && stage fuzz bash tests/fuzz/run.sh
verdict PASS "${#passed[@]} stages: ${passed[*]}"
