#!/usr/bin/env bash
# Instruction counts of one pass of each tool_dump_bench variant (200,000
# events), from callgrind: stable where wall-clock timings on a shared machine
# are not. Usage: bench/callgrind_passes.sh BUILD_DIR [pass_name...]
# KEEP=DIR keeps the callgrind files there for callgrind_annotate.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [pass...]}
shift
passes=("$@")
[ ${#passes[@]} -gt 0 ] || passes=(pass_sink pass_fast_printer pass_calls_only pass_decode_only pass_walk)
bench="$build/bench/tool_dump_bench"
if [ -n "${KEEP:-}" ]; then
  out=$KEEP
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
declare -A benchmark=([pass_sink]=BM_DumpSink [pass_fast_printer]=BM_DumpFastPrinter
  [pass_baseline]=BM_DumpBaselinePrinter [pass_calls_only]=BM_PrintCallsOnly
  [pass_decode_only]=BM_DecodeOnly [pass_walk]=BM_WalkOnly)
for pass in "${passes[@]}"; do
  # The benchmark whose body is this pass runs one iteration; only the pass is counted.
  valgrind --tool=callgrind --toggle-collect="*${pass}*" --callgrind-out-file="$out/$pass" \
    "$bench" --benchmark_filter="^${benchmark[$pass]}\$" --benchmark_min_time=0.000001 >/dev/null 2>&1 || true
  total=$(callgrind_annotate "$out/$pass" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  printf '%-20s %15s instructions per pass  (%s instructions/event)\n' "$pass" "$total" \
    "$(( total / 200000 ))"
done
