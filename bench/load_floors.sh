#!/usr/bin/env bash
# svtrace load beside its floors, each pair of commands run in turn:
#
#   SQLite      `svtrace load -o A.db T`  against  bench/sqlite_floor (the same
#               rows, already in memory, inserted by a plain C program with
#               prepared statements in one transaction, same schema and pragmas;
#               32 rows per statement as svtrace binds them, and one row per
#               statement shown beside it)
#   ClickHouse  `svtrace load --clickhouse URL T`  against
#               `svtrace dump T | clickhouse-client --query "INSERT INTO pipe
#               FORMAT JSONEachRow"` into a table of ts and name (see below),
#               and against the dump lines whole into one String column, on
#               one local server started here (skipped without clickhouse-server)
#
#   bench/load_floors.sh [BUILD_DIR] [EVENTS] [PAIRS]   (default build/release, 1000000, 5)
#
# Prints each pair and the median, min and max of the ratios (svtrace / floor,
# wall time, and for SQLite CPU time). Needs the build's svtrace and sqlite_floor.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/release}" && pwd)
events=${2:-1000000}
pairs=${3:-5}
svtrace=$build/tools/svtrace
floor=$build/bench/sqlite_floor
data=$build/bench-data
mkdir -p "$data"
trace=$data/t$events.svt
[ -f "$trace" ] || "$svtrace" generate --mix uniform -n "$events" --seed 7 -o "$trace"
echo "trace: $trace ($(stat -c %s "$trace") bytes, $events events)"

# wall and CPU seconds of a command: "W C"
timed() {
  /usr/bin/time -o "$data/time.txt" -f "%e %U %S" "$@" >/dev/null 2>"$data/stderr.txt" \
    || { cat "$data/stderr.txt" >&2; exit 1; }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$data/time.txt"
}

summary() {  # label, then lines "ratio" on stdin
  sort -g | awk -v l="$1" '{ r[NR] = $1 } END {
    m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "%s: median %.3f (min %.3f, max %.3f) over %d pairs\n", l, m, r[1], r[NR], NR }'
}

# ---- SQLite ----
rm -f "$data/floor-source.db"
"$svtrace" load --no-progress -o "$data/floor-source.db" "$trace" >/dev/null
: >"$data/ratios.txt"
: >"$data/cpu-ratios.txt"
for i in $(seq 1 "$pairs"); do
  rm -f "$data/load.db"
  read -r lw lc < <(timed "$svtrace" load --no-progress -o "$data/load.db" "$trace")
  read -r _ _ f1w _ _ f1c _ < <("$floor" "$data/floor-source.db" "$data/floor.db" 1)
  read -r _ _ fw _ _ fc _ < <("$floor" "$data/floor-source.db" "$data/floor.db" 32)
  echo "sqlite pair $i: load $lw s wall $lc s CPU | floor $fw s wall $fc s CPU" \
    "(one row per statement: $f1w s wall $f1c s CPU)"
  awk -v a="$lw" -v b="$fw" 'BEGIN { print a / b }' >>"$data/ratios.txt"
  awk -v a="$lc" -v b="$fc" 'BEGIN { print a / b }' >>"$data/cpu-ratios.txt"
done
summary "sqlite load / floor (wall)" <"$data/ratios.txt"
summary "sqlite load / floor (CPU)" <"$data/cpu-ratios.txt"
rm -f "$data/load.db" "$data/floor.db" "$data/floor-source.db"

# ---- ClickHouse ----
if ! command -v clickhouse-server >/dev/null; then
  echo "clickhouse: skipped (no clickhouse-server)"
  exit 0
fi
# shellcheck source=../tests/clickhouse/servers.sh
source "$here/tests/clickhouse/servers.sh"
ch_start_scratch
url="$(ch_http 1)?database=bench"
: >"$data/ratios.txt"
: >"$data/line-ratios.txt"
client="clickhouse-client --host 127.0.0.1 --port ${CH_TCP[1]}"
for i in $(seq 1 "$pairs"); do
  ch_query 1 "DROP DATABASE IF EXISTS bench"
  ch_query 1 "CREATE DATABASE bench"
  # This server (18.16) reads no JSON object into a String column: the pipe's
  # table keeps ts and name and the server parses and skips each record, so
  # the pipe stores less than svtrace does (a stricter bar). The second pipe
  # keeps each whole dump line as one String (TabSeparated), the record's
  # every value as text.
  ch_query 1 "CREATE TABLE bench.pipe (ts UInt64, name String) ENGINE = MergeTree ORDER BY ts"
  ch_query 1 "CREATE TABLE bench.lines (line String) ENGINE = MergeTree ORDER BY tuple()"
  read -r lw lc < <(timed "$svtrace" load --no-progress --clickhouse "$url" "$trace")
  read -r pw pc < <(timed bash -c "'$svtrace' dump --no-progress '$trace' | $client \
    --input_format_skip_unknown_fields=1 --query 'INSERT INTO bench.pipe FORMAT JSONEachRow'")
  read -r tw tc < <(timed bash -c "'$svtrace' dump --no-progress '$trace' | $client \
    --query 'INSERT INTO bench.lines FORMAT TabSeparated'")
  echo "clickhouse pair $i: load $lw s wall $lc s CPU | dump | client JSONEachRow $pw s wall $pc s CPU" \
    "| whole lines $tw s wall $tc s CPU ($(ch_query 1 "SELECT count() FROM bench.events")," \
    "$(ch_query 1 "SELECT count() FROM bench.pipe") and $(ch_query 1 "SELECT count() FROM bench.lines") rows)"
  awk -v a="$lw" -v b="$pw" 'BEGIN { print a / b }' >>"$data/ratios.txt"
  awk -v a="$lw" -v b="$tw" 'BEGIN { print a / b }' >>"$data/line-ratios.txt"
done
summary "clickhouse load / dump pipe, JSONEachRow of ts and name (wall)" <"$data/ratios.txt"
summary "clickhouse load / dump pipe, whole lines (wall)" <"$data/line-ratios.txt"
