#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each for a bounded
# time. A crash, sanitizer report or broken invariant fails.
#   svtrace_fuzz:  the trace readers (in memory and streaming, and reading past
#                  damage), the text form and a walk through both libraries (seeded
#                  from tests/fuzz/corpus, which has deeply nested and
#                  byte-order-marked text traces and a binary one with damage);
#   iterator_fuzz: arbitrary entry streams through the iterator and the core catalogue.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${SV_FUZZ_SECONDS:-40}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target svtrace_fuzz iterator_fuzz

run() {  # target, corpus directory (may be empty), longest input
  local target=$1 seeds=$2 max_len=$3 work log
  work=$(mktemp -d)
  log="$work/log"
  mkdir "$work/corpus"
  [ -n "$seeds" ] && cp "$seeds"/* "$work/corpus/"
  echo "fuzz: $target for ${seconds}s"
  if ! "./build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -print_final_stats=1 "$work/corpus" 2>"$log"; then
    tail -60 "$log"
    rm -rf "$work"
    return 1
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$log" || true
  rm -rf "$work"
}

# Text lines may nest deeply: long enough inputs for depths in the hundred thousands.
run svtrace_fuzz tests/fuzz/corpus 400000
run iterator_fuzz "" 65536
