#!/usr/bin/env bash
# A two-shard ClickHouse cluster on this machine, loaded with svtrace.
#
# Starts two servers on loopback ports, applies `svtrace schema --cluster` to
# each (this server version has no ON CLUSTER without a coordination service),
# loads generated traces and a trace cut short through the Distributed tables,
# and checks the answers of the cluster against `svtrace stats --json` and
# `svtrace dump` of the same files. Then the faults: a server that is down, a
# schema the server refuses. Both servers are stopped by their process ids at
# the end, whatever happened.
#
# usage: cluster_test.sh SVTRACE     exit 77: skipped (no clickhouse-server)
set -euo pipefail

SVTRACE=$1
HERE=$(cd "$(dirname "$0")" && pwd)

if ! command -v clickhouse-server >/dev/null 2>&1; then
  echo "SKIPPED: clickhouse-server is not installed (Debian package clickhouse-server; scripts/setup.sh installs it)"
  exit 77
fi
for tool in clickhouse-client curl jq; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup.sh)"; exit 1; }
done

CH_DIR=$(mktemp -d "${TMPDIR:-/tmp}/svtrace-ch.XXXXXX")
# shellcheck source=servers.sh
source "$HERE/servers.sh"
cleanup() {
  local code=$?
  ch_stop
  if [ $code -ne 0 ]; then
    echo "--- server logs (last lines) ---"
    tail -n 15 "$CH_DIR"/server*/server.err.log 2>/dev/null || true
  fi
  rm -rf "$CH_DIR"
  exit $code
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0 passes=0
pass() { echo "ok   $1"; passes=$((passes + 1)); }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
check() {  # NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    pass "$1"
  else
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | head -n 20 || true
    failures=$((failures + 1))
  fi
}

ch_start
echo "servers: $(ch_http 1) $(ch_http 2)"

# ---- schema on each server ------------------------------------------------------
"$SVTRACE" schema --dialect clickhouse --cluster svt_two >"$CH_DIR/schema.sql"
for n in 1 2; do ch_multi "$n" <"$CH_DIR/schema.sql"; done
"$SVTRACE" schema --dialect clickhouse --cluster svt_two >"$CH_DIR/schema2.sql"
check "schema is the same on every run" "$(cat "$CH_DIR/schema.sql")" "$(cat "$CH_DIR/schema2.sql")"
tables=$(grep -c '^CREATE TABLE IF NOT EXISTS svtrace_local\.' "$CH_DIR/schema.sql")
check "a local and a Distributed table per table" "$tables" \
  "$(grep -c "ENGINE = Distributed(svt_two, svtrace_local, '[a-z0-9_]*', file_id)" "$CH_DIR/schema.sql")"
check "tables on server 2" "$((tables * 2))" \
  "$(ch_query 2 "SELECT count() FROM system.tables WHERE database IN ('default', 'svtrace_local')")"

# ---- traces ------------------------------------------------------------------------
traces=()
for seed in 1 2 3 4 5 6; do
  "$SVTRACE" generate -n $((seed * 7000)) --seed "$seed" -o "$CH_DIR/t$seed.svt"
  traces+=("$CH_DIR/t$seed.svt")
done
# A trace cut short in the middle of an event.
"$SVTRACE" generate -n 20000 --seed 9 -o "$CH_DIR/full.svt"
head -c $(($(stat -c %s "$CH_DIR/full.svt") * 3 / 5 + 7)) "$CH_DIR/full.svt" >"$CH_DIR/cut.svt"
traces+=("$CH_DIR/cut.svt")

# ---- load through server 1's Distributed tables -----------------------------------------
set +e
"$SVTRACE" load --clickhouse "$(ch_http 1)" --no-create --jobs 2 "${traces[@]}" \
  >"$CH_DIR/load.out" 2>"$CH_DIR/load.err"
code=$?
set -e
cat "$CH_DIR/load.err"
check "load exit status: 2 for the cut trace" 2 "$code"
check "one line per loaded trace" 7 "$(wc -l <"$CH_DIR/load.out")"
check "the cut trace is named in the messages" 1 "$(grep -c 'cut.svt: byte' "$CH_DIR/load.err")"

# Every file's rows live on the shard of its files row (sharding by file_id),
# which is what lets joins run shard by shard.
for n in 1 2; do
  files_here=$(ch_query "$n" "SELECT count() FROM svtrace_local.files")
  strays=$(ch_query "$n" "SELECT count() FROM svtrace_local.events WHERE file_id NOT IN (SELECT file_id FROM svtrace_local.files)")
  check "server $n: no events away from their file's shard ($files_here files here)" 0 "$strays"
done
check "files rows from either server" "$(ch_query 1 'SELECT count() FROM files')" \
  "$(ch_query 2 'SELECT count() FROM files')"

# ---- answers of the cluster against the tool's own ------------------------------------------
# Counts, payload sums, first and last timestamps per file and event name.
expected=$(for t in "${traces[@]}"; do
  { "$SVTRACE" stats --json "$t" 2>/dev/null || true; } |
    jq -r --arg f "$t" '.events[] | [$f, .name, .count, .payload_bytes, .first_ts, .last_ts] | @tsv'
done | LC_ALL=C sort)
actual=$(ch_query 2 "
  SELECT path, name, count(), sum(size), min(ts), max(ts)
  FROM events ANY INNER JOIN svtrace_local.files USING file_id
  GROUP BY path, name" | LC_ALL=C sort)
check "per file and name: count, payload bytes, first and last ts (stats --json)" "$expected" "$actual"

expected=$(for t in "${traces[@]}"; do
  { "$SVTRACE" stats --json "$t" 2>/dev/null || true; } | jq -r --arg f "$t" '[$f, .total.count] | @tsv'
done | LC_ALL=C sort)
check "files: events per trace" "$expected" \
  "$(ch_query 1 "SELECT path, events FROM files" | LC_ALL=C sort)"

# Field values: sums over decoded fields against the dump of the same files.
dump_sum() {  # EVENT JQ-EXPRESSION
  for t in "${traces[@]}"; do "$SVTRACE" dump --name "$1" "$t" 2>/dev/null || true; done |
    jq -s "map(.data | $2) | add"
}
check "sum of module_index of /pipeline/acquired_output" \
  "$(dump_sum /pipeline/acquired_output .module_index)" \
  "$(ch_query 1 'SELECT sum(module_index) FROM pipeline_acquired_output')"
check "sum of a nested field: released_output module.module_index + timestamp" \
  "$(dump_sum /pipeline/released_output '.module.module_index + .timestamp')" \
  "$(ch_query 1 'SELECT sum(module_module_index) + sum(timestamp) FROM pipeline_released_output')"
check "distinct 64-bit pointers of released_output" \
  "$(for t in "${traces[@]}"; do "$SVTRACE" dump --name /pipeline/released_output "$t" 2>/dev/null || true; done |
     grep -o '"pipeline_ptr": [0-9]*' | LC_ALL=C sort -u | md5sum)" \
  "$(ch_query 1 'SELECT DISTINCT module_pipeline_ptr FROM pipeline_released_output' |
     sed 's/^/"pipeline_ptr": /' | LC_ALL=C sort -u | md5sum)"

# Array columns: every array of every record, as text, against the dump
# (compared as text: 64-bit values do not survive a detour through doubles).
dump_arrays() {  # EVENT KEY
  for t in "${traces[@]}"; do "$SVTRACE" dump --name "$1" "$t" 2>/dev/null || true; done |
    grep -o "\"$2\": \[[^]]*\]" | sed 's/.*: //; s/ //g' | LC_ALL=C sort | md5sum
}
for pair in /stream_controller/push_av_sync_unbuffered:decoded_timestamps:stream_controller_push_av_sync_unbuffered:decoded_timestamps \
            /stream_sockets/send_gather:sizes:stream_sockets_send_gather:buffers_sizes; do
  IFS=: read -r event key table column <<<"$pair"
  check "array column $table.$column" "$(dump_arrays "$event" "$key")" \
    "$(ch_query 1 "SELECT $column FROM $table" | LC_ALL=C sort | md5sum)"
done

# A join of events with an event table over the Distributed tables.
check "events joined with an event table: one row per event of that name" \
  "$(ch_query 2 "SELECT count() FROM events WHERE name = '/pipeline/acquired_output'")" \
  "$(ch_query 2 "SELECT count() FROM events ANY INNER JOIN pipeline_acquired_output USING (file_id, seq)")"
check "joined rows agree on ts and name" \
  "$(ch_query 2 "SELECT count(), 0 FROM stream_controller_fragment_received")" \
  "$(ch_query 2 "SELECT count(), countIf(name != '/stream_controller/fragment_received' OR ts != t2)
     FROM (SELECT file_id, seq, ts, name FROM events)
     ANY INNER JOIN (SELECT file_id, seq, ts AS t2 FROM stream_controller_fragment_received) USING (file_id, seq)" 2>&1 || echo error)"

# The cut trace: every event before the fault, and the fault, in files.
before=$({ "$SVTRACE" dump "$CH_DIR/cut.svt" 2>/dev/null || true; } | wc -l)
check "cut trace: every event before the fault" "$before" \
  "$(ch_query 1 "SELECT events FROM files WHERE path LIKE '%/cut.svt'")"
check "cut trace: its events in events" "$before" \
  "$(ch_query 1 "SELECT count() FROM events WHERE file_id IN (SELECT file_id FROM svtrace_local.files WHERE path LIKE '%/cut.svt')" 2>&1 |
     head -n 1)"
fault=$(ch_query 1 "SELECT complete, fault_message, fault_offset FROM files WHERE path LIKE '%/cut.svt'")
case "$fault" in
  "0	"*"cut.svt: byte "*) pass "cut trace: fault recorded ($fault)" ;;
  *) fail "cut trace: fault recorded: '$fault'" ;;
esac

# ---- the same files in SQLite -------------------------------------------------------------
set +e
"$SVTRACE" load -o "$CH_DIR/all.db" "${traces[@]}" 2>/dev/null
code=$?
set -e
check "SQLite load of the same files: exit 2 for the cut trace" 2 "$code"
sqlite_q() { "$SVTRACE" query --format csv "$CH_DIR/all.db" "$1" | tail -n +2 | tr -d '"\r' | LC_ALL=C sort; }
check "files: path, events, complete, fault offset (SQLite)" \
  "$(sqlite_q "SELECT path || '|' || events || '|' || complete || '|' || coalesce(fault_offset, '') FROM files")" \
  "$(ch_query 2 "SELECT concat(path, '|', toString(events), '|', toString(complete), '|', ifNull(toString(fault_offset), '')) FROM files" | LC_ALL=C sort)"
check "per file and name: count, sum of size, first and last ts, failures (SQLite)" \
  "$(sqlite_q "SELECT f.path || '|' || coalesce(e.name, '') || '|' || count(*) || '|' || sum(e.size) || '|' || min(e.ts) || '|' || max(e.ts) || '|' || count(e.error)
               FROM events e JOIN files f USING (file_id) GROUP BY f.path, e.name")" \
  "$(ch_query 1 "SELECT concat(path, '|', ifNull(name, ''), '|', toString(c), '|', toString(s), '|', toString(lo), '|', toString(hi), '|', toString(bad))
                FROM (SELECT file_id, name, count() AS c, sum(size) AS s, min(ts) AS lo, max(ts) AS hi, count(error) AS bad
                      FROM events GROUP BY file_id, name)
                ANY INNER JOIN files USING file_id" | LC_ALL=C sort)"
check "events joined with an event table, per file: count and sum of a field (SQLite)" \
  "$(sqlite_q "SELECT f.path || '|' || count(*) || '|' || sum(p.module_index) || '|' || sum(e.size)
               FROM events e JOIN pipeline_acquired_output p USING (file_id, seq) JOIN files f USING (file_id)
               GROUP BY f.path")" \
  "$(ch_query 2 "SELECT concat(path, '|', toString(c), '|', toString(s), '|', toString(b))
                FROM (SELECT file_id, count() AS c, sum(module_index) AS s, sum(size) AS b
                      FROM events ANY INNER JOIN pipeline_acquired_output USING (file_id, seq)
                      GROUP BY file_id)
                ANY INNER JOIN files USING file_id" | LC_ALL=C sort)"
check "array column decoded_timestamps, every record (SQLite)" \
  "$(sqlite_q "SELECT decoded_timestamps FROM stream_controller_push_av_sync_unbuffered")" \
  "$(ch_query 1 "SELECT decoded_timestamps FROM stream_controller_push_av_sync_unbuffered" | LC_ALL=C sort)"
check "a signed column: sum (SQLite)" \
  "$(sqlite_q "SELECT sum(presented_frame_index) FROM stream_controller_push_av_sync_unbuffered")" \
  "$(ch_query 1 "SELECT sum(presented_frame_index) FROM stream_controller_push_av_sync_unbuffered")"
check "a real column: count above 1 s and sum in ms (SQLite)" \
  "$(sqlite_q "SELECT sum(stream_time_s > 1.0) || '|' || sum(CAST(round(stream_time_s * 1000) AS INTEGER)) FROM media_track_frame_skipped")" \
  "$(ch_query 1 "SELECT concat(toString(countIf(stream_time_s > 1.0)), '|', toString(sum(toInt64(round(stream_time_s * 1000))))) FROM media_track_frame_skipped")"

# ---- the timeline's tables: spans, counters, frames, failures ----------------------
# Simulated sessions, steady and congested, through the Distributed tables:
# per trace, the spans per kind and what is missing, the counter points and
# the failures equal what export --chrome draws, and quantileExact over a
# kind's durations is the value at rank floor(p * n) of the export's.
"$SVTRACE" generate --duration 6s --seed 5 -o "$CH_DIR/steady.svt"
"$SVTRACE" generate --scenario congested --duration 9s --seed 6 -o "$CH_DIR/congested.svt"
sims=("$CH_DIR/steady.svt" "$CH_DIR/congested.svt")
"$SVTRACE" load --clickhouse "$(ch_http 1)" --no-create "${sims[@]}" >/dev/null 2>"$CH_DIR/sims.err" ||
  { cat "$CH_DIR/sims.err"; fail "simulated sessions loaded"; }
"$SVTRACE" load -o "$CH_DIR/sims.db" "${sims[@]}" >/dev/null 2>&1
for t in "${sims[@]}"; do
  name=$(basename "$t")
  "$SVTRACE" export --chrome --args full --absolute "$t" >"$CH_DIR/$name.json"
  in_file="file_id IN (SELECT file_id FROM svtrace_local.files WHERE path = '$t')"
  check "$name: over a thousand spans and a failure loaded, so the comparisons below see rows" "1	1" \
    "$(ch_query 2 "SELECT (SELECT count() > 1000 FROM spans WHERE $in_file), (SELECT sum(failure) > 0 FROM events WHERE $in_file)")"
  check "$name: spans per kind and missing end or start (export --chrome)" \
    "$(jq -r '.traceEvents[] | select(.ph == "X" or .args.unmatched != null)
              | [.args.kind, (if .ph == "X" then "" elif .args.unmatched == "start without an end" then "end" else "start" end)]
              | @tsv' "$CH_DIR/$name.json" | LC_ALL=C sort | uniq -c | sed 's/^ *//')" \
    "$(ch_query 2 "SELECT kind, ifNull(missing, '') FROM spans WHERE $in_file" | LC_ALL=C sort | uniq -c | sed 's/^ *//')"
  check "$name: counter points (export --chrome)" \
    "$(jq '[.traceEvents[] | select(.ph == "C")] | length' "$CH_DIR/$name.json")" \
    "$(ch_query 1 "SELECT count() FROM counters WHERE $in_file")"
  check "$name: failures, by name and ts (export --chrome)" \
    "$(jq -r '.traceEvents[] | select(.args.failure == true)
              | [(.args.event // .args.end.event), ((.ts + (.dur // 0)) * 1000 | round)] | @tsv' \
       "$CH_DIR/$name.json" | LC_ALL=C sort)" \
    "$(ch_query 2 "SELECT name, ts FROM events WHERE failure = 1 AND $in_file" | LC_ALL=C sort)"
  check "$name: quantileExact(0.99)(dur) per kind is the export's duration at rank floor(0.99 n)" \
    "$(jq -r '[.traceEvents[] | select(.ph == "X") | {k: .args.kind, d: (.dur * 1000 | round)}]
              | group_by(.k)[] | (map(.d) | sort) as $v | [.[0].k, $v[(0.99 * ($v | length)) | floor]] | @tsv' \
       "$CH_DIR/$name.json" | LC_ALL=C sort)" \
    "$(ch_query 1 "SELECT kind, quantileExact(0.99)(dur) FROM spans WHERE $in_file AND missing IS NULL GROUP BY kind" |
       LC_ALL=C sort)"
  check "$name: spans and counters as SQLite holds them" \
    "$("$SVTRACE" query --format csv "$CH_DIR/sims.db" "
        SELECT s.kind || '|' || count(*) || '|' || coalesce(sum(s.dur), 0) || '|' || sum(s.start_seq) || '|' || sum(s.end_seq)
          FROM spans s JOIN files f USING (file_id) WHERE f.path = '$t' GROUP BY s.kind" | tail -n +2 | tr -d '\r"' | LC_ALL=C sort)" \
    "$(ch_query 2 "SELECT concat(kind, '|', toString(count()), '|', toString(sum(ifNull(dur, 0))), '|',
                           toString(sum(start_seq)), '|', toString(sum(end_seq)))
                   FROM spans WHERE $in_file GROUP BY kind" | LC_ALL=C sort)"
  check "$name: frames per stream followed, partial, unfinished, given up (stats --by stream)" \
    "$("$SVTRACE" stats --by stream --json "$t" |
       jq -r '.metrics.entities[] | select(.journey != null)
              | [.label, .journey.followed, .journey.partial, .journey.unfinished, .journey.given_up] | @tsv' | LC_ALL=C sort)" \
    "$(ch_query 2 "SELECT entity,
                          countIf(outcome NOT IN ('unfinished', 'given up') AND first_fragment_ts IS NOT NULL),
                          countIf(outcome NOT IN ('unfinished', 'given up') AND first_fragment_ts IS NULL),
                          countIf(outcome = 'unfinished'), countIf(outcome = 'given up')
                   FROM frames WHERE $in_file GROUP BY entity" | LC_ALL=C sort)"
  check "$name: frames as SQLite holds them" \
    "$("$SVTRACE" query --format csv "$CH_DIR/sims.db" "
        SELECT r.entity || '|' || r.outcome || '|' || count(*) || '|' || coalesce(sum(r.total), 0) || '|' || sum(r.frame)
          FROM frames r JOIN files f USING (file_id) WHERE f.path = '$t' GROUP BY r.entity, r.outcome" |
       tail -n +2 | tr -d '\r"' | LC_ALL=C sort)" \
    "$(ch_query 2 "SELECT concat(entity, '|', outcome, '|', toString(count()), '|', toString(sum(ifNull(total, 0))), '|',
                           toString(sum(frame)))
                   FROM frames WHERE $in_file GROUP BY entity, outcome" | LC_ALL=C sort)"
done

# ---- faults -------------------------------------------------------------------------
# A server that is down: a message, exit 1, in bounded time.
down=$(ch_free_port)
start=$SECONDS
set +e
"$SVTRACE" load --clickhouse "http://127.0.0.1:$down/" --retries 2 "${traces[0]}" \
  >"$CH_DIR/down.out" 2>"$CH_DIR/down.err"
code=$?
set -e
check "server down: exit 1" 1 "$code"
check "server down: nothing on stdout" "" "$(cat "$CH_DIR/down.out")"
if grep -q "127.0.0.1:$down" "$CH_DIR/down.err"; then pass "server down: the message names the server"
else fail "server down: message: $(cat "$CH_DIR/down.err")"; fi
if [ $((SECONDS - start)) -lt 30 ]; then pass "server down: gave up in $((SECONDS - start)) s"
else fail "server down: took $((SECONDS - start)) s"; fi

# A schema the server refuses: a files table of another shape in its own database.
ch_query 2 "CREATE DATABASE IF NOT EXISTS other"
ch_query 2 "CREATE TABLE other.files (file_id String) ENGINE = MergeTree ORDER BY file_id"
set +e
"$SVTRACE" load --clickhouse "$(ch_http 2)?database=other" "${traces[0]}" \
  >"$CH_DIR/refused.out" 2>"$CH_DIR/refused.err"
code=$?
set -e
check "refused schema: exit 1" 1 "$code"
if grep -q "files" "$CH_DIR/refused.err"; then pass "refused schema: $(head -c 200 "$CH_DIR/refused.err")"
else fail "refused schema: message: $(cat "$CH_DIR/refused.err")"; fi
check "refused schema: no events written" 0 "$(ch_query 2 "SELECT count() FROM other.events")"

# A statement the server rejects: its error text is shown.
set +e
"$SVTRACE" load --clickhouse "$(ch_http 2)?database=missing_db" "${traces[0]}" \
  >/dev/null 2>"$CH_DIR/nodb.err"
code=$?
set -e
check "unknown database: exit 1" 1 "$code"
if grep -q "missing_db" "$CH_DIR/nodb.err"; then pass "unknown database: server text shown"
else fail "unknown database: message: $(cat "$CH_DIR/nodb.err")"; fi

# A server that dies during a load: exit 1, and after it comes back the
# trace is not listed in files (whatever rows it got are not visible as loaded).
"$SVTRACE" generate -n 1500000 --seed 11 -o "$CH_DIR/big.svt"
ch_query 2 "CREATE DATABASE crash"
"$SVTRACE" load --clickhouse "$(ch_http 2)?database=crash" --retries 2 "$CH_DIR/big.svt" \
  >"$CH_DIR/died.out" 2>"$CH_DIR/died.err" &
loader=$!
deadline=$((SECONDS + 120))
until [ "$(ch_query 2 "SELECT count() > 0 FROM system.parts WHERE database = 'crash' AND active" 2>/dev/null)" = 1 ] ||
      [ $SECONDS -ge $deadline ]; do sleep 0.05; done
ch_kill 2
set +e
wait "$loader"
code=$?
set -e
check "server died during the load: exit 1" 1 "$code"
if [ -s "$CH_DIR/died.err" ]; then pass "server died: $(head -c 300 "$CH_DIR/died.err")"
else fail "server died: no message"; fi
ch_restart 2
check "server died: the trace is not listed in files" 0 \
  "$(ch_query 2 "SELECT count() FROM crash.files")"
check "server died: it had rows of the trace (the kill came during the load)" 1 \
  "$(ch_query 2 "SELECT count() > 0 FROM crash.events")"

# ---- credentials -------------------------------------------------------------------
# User "loader" has a password with the characters that URLs treat specially.
# It reaches the server from a file or the environment, next to the user
# named either way, and no message or process listing shows a password.
ch_query 2 "CREATE DATABASE auth"
printf '%s\n' 'p/w@:x!%' >"$CH_DIR/password"
set +e
"$SVTRACE" load --clickhouse "http://loader@127.0.0.1:${CH_HTTP[2]}/?database=auth" \
  --clickhouse-password-file "$CH_DIR/password" "${traces[0]}" >/dev/null 2>"$CH_DIR/auth1.err"
code1=$?
SVTRACE_CLICKHOUSE_PASSWORD='p/w@:x!%' "$SVTRACE" load \
  --clickhouse "$(ch_http 2)?user=loader&database=auth" "${traces[1]}" >/dev/null 2>"$CH_DIR/auth2.err"
code2=$?
"$SVTRACE" load --clickhouse "http://loader:not-the-password@127.0.0.1:${CH_HTTP[2]}/?database=auth" \
  --retries 1 "${traces[2]}" >/dev/null 2>"$CH_DIR/auth3.err"
code3=$?
# The password in the URL, percent-encoded, on a load long enough to be seen.
"$SVTRACE" load --clickhouse "http://loader:p%2Fw%40%3Ax%21%25@127.0.0.1:${CH_HTTP[2]}/?database=auth" \
  "$CH_DIR/big.svt" >/dev/null 2>"$CH_DIR/auth4.err" &
loader=$!
sleep 0.5
listing=$(tr '\0' ' ' <"/proc/$loader/cmdline" 2>/dev/null)
wait "$loader"
code4=$?
set -e
check "password from a file, user in the URL: exit 0 ($(head -c 200 "$CH_DIR/auth1.err"))" 0 "$code1"
check "password from the environment, user=: exit 0 ($(head -c 200 "$CH_DIR/auth2.err"))" 0 "$code2"
check "password in the URL: exit 0 ($(head -c 200 "$CH_DIR/auth4.err"))" 0 "$code4"
check "three traces loaded as loader" 3 "$(ch_query 2 "SELECT count() FROM auth.files")"
check "a wrong password: exit 1" 1 "$code3"
if grep -q "not-the-password" "$CH_DIR/auth3.err"; then fail "a wrong password is shown: $(cat "$CH_DIR/auth3.err")"
else pass "a wrong password: not shown ($(head -c 200 "$CH_DIR/auth3.err"))"; fi
if [[ "$listing" == *"load --clickhouse http://loader:"* && "$listing" != *p%2Fw* ]]; then
  pass "the process list does not show the password: $listing"
else fail "process list: '$listing'"; fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
