#!/usr/bin/env bash
# Whole-tool figures for export --chrome and report on a 12 M-event trace:
# wall and CPU time, events per second and peak RSS, next to dump on the same
# file (CPU time is the steadier figure on a shared machine).
#
#   bench/timeline_12m.sh [BUILD_DIR] [EVENTS]     (default build/release, 12000000)
#
# The trace is generated once into BUILD_DIR/bench-data and reused; outputs
# go to /dev/null except the report page, whose size is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
events=${2:-12000000}
svtrace=$build/tools/svtrace
data=$build/bench-data
mkdir -p "$data"
trace=$data/t$events.svt
[ -f "$trace" ] || "$svtrace" generate --mix uniform -n "$events" --seed 7 -o "$trace"
echo "trace: $trace ($(stat -c %s "$trace") bytes, $events events)"
run() {
  local label=$1; shift
  /usr/bin/time -o "$data/time.txt" -f "%e %U %S %M" "$svtrace" "$@" --no-progress >/dev/null 2>"$data/stderr.txt" \
    || { cat "$data/stderr.txt" >&2; exit 1; }
  local secs user sys kb
  read -r secs user sys kb <"$data/time.txt"
  awk -v l="$label" -v s="$secs" -v c="$user" -v y="$sys" -v k="$kb" -v n="$events" \
    'BEGIN { printf "%-16s %7.2f s wall %10.0f events/s | %7.2f s CPU %10.0f events/s | %7.1f MB peak RSS\n",
             l, s, n / s, c + y, n / (c + y), k / 1024 }'
}
run "dump" dump "$trace"
run "export --chrome" export --chrome "$trace"
run "report" report "$trace" -o "$data/report.html"
echo "report page: $(stat -c %s "$data/report.html") bytes"
