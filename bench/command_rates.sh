#!/usr/bin/env bash
# Every command that reads a trace, on one thread and on all cores: wall and
# CPU time, events per second of each, and peak RSS, at several trace sizes.
#
#   bench/command_rates.sh [BUILD_DIR] [SIZES] [COMMANDS]
#
#   BUILD_DIR  default build/release
#   SIZES      event counts, default "1000000 4000000 12000000"
#   COMMANDS   names from the list below, default all of them:
#              dump where stats by-stream export export-full report load diff
#              clickhouse (skipped without clickhouse-server)
#
# Traces are `svtrace generate -n N --seed 7` (the default simulated session),
# made once into BUILD_DIR/bench-data and reused. For each command the runs on
# one thread and on all cores (`-j 1`, `-j $(nproc)`) go in turn, so both
# see the same machine; a shared machine inflates wall time, CPU time is the
# steadier figure. Outputs go to /dev/null, or to scratch files removed after.
# Prints one Markdown table row per run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/release}" && pwd)
sizes=${2:-"1000000 4000000 12000000"}
commands=${3:-"dump where stats by-stream export export-full report load diff clickhouse"}
svtrace=$build/tools/svtrace
data=$build/bench-data
cores=$(nproc)
mkdir -p "$data"

trace_of() {  # events, seed -> path (made once)
  local path=$data/sim-$1-$2.svt
  [ -f "$path" ] || "$svtrace" generate -n "$1" --seed "$2" -o "$path" >/dev/null
  echo "$path"
}

# The arguments of one command, as svtrace reads them; T is the trace,
# B a second trace of the same size (diff), OUT a scratch file.
args_of() {
  case $1 in
    dump) echo "dump T -o /dev/null" ;;
    where) echo "dump --where stream_index==1 T -o /dev/null" ;;
    stats) echo "stats T -o /dev/null" ;;
    by-stream) echo "stats --by stream T -o /dev/null" ;;
    export) echo "export --chrome T -o /dev/null" ;;
    export-full) echo "export --chrome --args full T -o /dev/null" ;;
    report) echo "report T -o OUT.html" ;;
    load) echo "load -o OUT.db T" ;;  # one walk and one writer thread: no -j
    diff) echo "diff B T -o OUT.txt" ;;
    clickhouse) echo "load --clickhouse URL T" ;;
    *) echo "unknown command '$1'" >&2; exit 1 ;;
  esac
}

url=
start_clickhouse() {
  # shellcheck source=../tests/clickhouse/servers.sh
  source "$here/tests/clickhouse/servers.sh"
  ch_start_scratch
  url="$(ch_http 1)?database=bench"
}

run() {  # events, jobs (empty: the command's own), command name, trace, second trace
  local events=$1 jobs=$2 name=$3 trace=$4 base=$5 scratch=$data/scratch
  local -a argv=()
  local word
  for word in $(args_of "$name"); do
    case $word in
      T) argv+=("$trace") ;;
      B) argv+=("$base") ;;
      OUT.*) argv+=("$scratch.${word#OUT.}") ;;
      URL) argv+=("$url") ;;
      *) argv+=("$word") ;;
    esac
  done
  rm -f "$scratch".*
  if [ "$name" = clickhouse ]; then
    ch_query 1 "DROP DATABASE IF EXISTS bench"
    ch_query 1 "CREATE DATABASE bench"
  fi
  /usr/bin/time -o "$data/time.txt" -f "%e %U %S %M" \
    "$svtrace" "${argv[@]}" ${jobs:+-j "$jobs"} --no-progress >/dev/null 2>"$data/stderr.txt" \
    || { cat "$data/stderr.txt" >&2; exit 1; }
  rm -f "$scratch".*
  local walked=$events
  [ "$name" = diff ] && walked=$((2 * events))  # diff walks both traces
  local secs user sys kb
  read -r secs user sys kb <"$data/time.txt"
  awk -v c="$name" -v n="$events" -v w="$walked" -v j="$jobs" -v s="$secs" -v u="$user" -v y="$sys" -v k="$kb" \
    'function rate(t) { return t > 0 ? sprintf("%.2f M/s", w / t / 1e6) : "-" }
     BEGIN { printf "| %s | %g M | %s | %.2f s | %s | %.2f s | %s | %.1f MiB |\n",
             c, n / 1e6, j == "" ? "-" : j, s, rate(s), u + y, rate(u + y), k / 1024 }'
}

case " $commands " in
  *" clickhouse "*)
    if command -v clickhouse-server >/dev/null; then start_clickhouse
    else commands=${commands//clickhouse/}; echo "clickhouse: skipped (no clickhouse-server)" >&2; fi ;;
esac

echo "| command | events | -j | wall | events/s (wall) | CPU | events/s (CPU) | peak RSS |"
echo "|---|---|---|---|---|---|---|---|"
for events in $sizes; do
  trace=$(trace_of "$events" 7)
  base=
  case " $commands " in *" diff "*) base=$(trace_of "$events" 8) ;; esac
  # Read the traces once untimed: the first command of a size would
  # otherwise pay for reading them from disk (seen as a dump at -j 1 that
  # ran at two thirds of its rate at 4 and 12 M events).
  cat "$trace" ${base:+"$base"} >/dev/null
  for name in $commands; do
    if [ "$name" = load ]; then
      run "$events" "" "$name" "$trace" "$base"
    else
      run "$events" 1 "$name" "$trace" "$base"
      run "$events" "$cores" "$name" "$trace" "$base"
    fi
  done
done
