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

# Four build trees take about 2 GB; a machine with less room than this keeps
# only the tree under test, so that a full disk does not fail a later stage.
# SVTRACE_KEEP_BUILDS=1 keeps them whatever the room.
roomy_mb=8192

free_mb() {
  df -Pm . | awk 'NR == 2 { print $4 }'
}

preset() {  # configure, build and test one preset
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$(nproc)" &&
    ctest --preset "$1" -j "$(nproc)" || return 1
  if [ "${SVTRACE_KEEP_BUILDS:-0}" != 1 ] && [ "$(free_mb)" -lt "$roomy_mb" ]; then
    echo "$(free_mb) MB free: removing build/$1 now that its tests passed"
    rm -rf "build/$1"
  fi
}

echo "$(free_mb) MB free on the build's disk"
stage setup bash scripts/setup.sh
for p in debug clang asan tsan; do
  stage "$p" preset "$p"
done
[ -f tests/install/run.sh ] && stage install bash tests/install/run.sh
[ -f tests/fuzz/run.sh ] && stage fuzz bash tests/fuzz/run.sh
verdict PASS "${#passed[@]} stages: ${passed[*]}"
