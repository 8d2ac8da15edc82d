#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each for a bounded
# time from the seed corpus. A crash, sanitizer report or broken invariant fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${SV_FUZZ_SECONDS:-55}

# The fuzz targets live under tests/, which the build only enters with tests on;
# only the fuzz targets and the libraries are built.
cmake --preset fuzz -DSV_BUILD_TESTS=ON >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target svtrace_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fuzz/corpus/* "$work"/
echo "fuzz: svtrace_fuzz for ${seconds}s"
./build/fuzz/tests/fuzz/svtrace_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 "$work" 2>"$work.log" || { tail -60 "$work.log"; exit 1; }
grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$work.log" || true
rm -f "$work.log"
