#!/usr/bin/env bash
# Runs two builds of svtrace over the same traces and commands and fails on
# any difference in stdout, stderr or exit status. For changes that must not
# change behaviour (a move, a refactoring): build the commit before and the
# one after, then
#   bash tests/tools/compare/same_output.sh OLD/tools/svtrace NEW/tools/svtrace [TRACE...]
# Without traces it uses the bundled sample, the all-events text trace, a
# generated trace and a cut one.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_SVTRACE NEW_SVTRACE [TRACE...]" >&2; exit 1; }
old=$(realpath "$1") new=$(realpath "$2")
shift 2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/svt-compare.$$.XXXXXX")
trap 'rm -rf "$work"' EXIT

traces=("$@")
if [ ${#traces[@]} -eq 0 ]; then
  "$old" generate -n 20000 --seed 7 -o "$work/gen.svt" --no-progress 2>/dev/null ||
    "$old" generate -n 20000 --seed 7 -o "$work/gen.svt"
  head -c 70000 "$work/gen.svt" > "$work/cut.svt"
  traces=("$top/examples/sample.svt" "$top/tests/tools/data/all_events.jsonl" "$work/gen.svt" "$work/cut.svt")
fi

# Each line: the arguments of one svtrace run, or of several run in turn and
# joined by " ;; " (a load, then queries of what it made). Words:
#   T     the trace (only as a word of its own)
#   $OUT  a file the run writes, compared byte for byte as well
#   $DB   a scratch file the runs of one line share (a database), compared
#         only through what they print of it: its bytes depend on the order
#         in which pages were allocated, which is no behaviour
# The queries name tables the bundled traces have; on another trace they
# fail alike in both builds, which still compares the message.
commands=(
  "dump T"
  "dump --strict T"
  "dump --name /pipeline/* --from 1ms --to +5ms T"
  "dump --where 'size > 20' T"
  "dump -j 2 --chunk-bytes 4096 T"
  "stats T"
  "stats --json T"
  "export --chrome T -o \$OUT"
  "export --chrome --max-open-spans 3 T -o \$OUT"
  "export --chrome --args full T -o \$OUT"
  "export --chrome --args full -j 2 --chunk-bytes 4096 --max-open-spans 3 T -o \$OUT"
  "report T -o \$OUT"
  "convert T -o \$OUT"
  "query T 'select name, count(*) from events group by name order by name'"
  "schema"
  "schema --dialect clickhouse"
  "generate -n 300 --seed 5 -o \$OUT"
  "dump --jobs 0 T"
  "dump --from 5 --to 2 T"
  "nosuchcommand"
  "query --format jsonl T 'select * from events'"
  "query --format csv --where 'module_index >= 2' --name '/pipeline/*' T 'select * from events where seq % 7 = 0'"
  "query --format jsonl T 'select * from stream_sockets_send_gather'"
  "load -o \$DB T ;; query \$DB 'select * from files' ;; query --format jsonl \$DB 'select * from events' ;; query \$DB 'select type, name, tbl_name, sql from sqlite_master order by name'"
  "load -o \$DB T ;; query --format jsonl \$DB 'select * from pipeline_acquired_output' ;; query --format jsonl \$DB 'select * from stream_controller_push_av_sync_unbuffered' ;; query --format jsonl \$DB 'select * from tcp_network_sent'"
  "load --strict -o \$DB --name '/stream_*' --from 2ms T ;; query \$DB 'select name, count(*), min(seq), max(seq), min(ts) from events group by name order by name'"
  "load -o \$DB T ;; load -o \$DB T ;; load --replace -o \$DB T ;; load --replace -o \$DB T ;; query \$DB 'select file_id, path, events, complete, fault_offset, fault_message from files' ;; query \$DB 'select file_id, count(*), count(error) from events group by file_id'"
  "load -o \$DB T T"
  "load -o \$DB T nosuchtrace.svt"
  "load T"
  "load -o \$DB -"
  "query --name '/pipeline/*' \$DB 'select 1'"
  "load -o \$DB T ;; query --name '/pipeline/*' \$DB 'select 1' ;; query \$DB 'select * from nosuchtable'"
  "load --clickhouse http://127.0.0.1:9/ --retries 1 T"
  "load --clickhouse http://127.0.0.1:9/ -o \$DB T"
)

# `1` with every word that is exactly T turned into "$trace" (a T inside a
# word, as in $OUT or a SQL text, stays).
with_trace() {
  local text=" $1 "
  while [[ $text == *" T "* ]]; do text=${text/ T / \"\$trace\" }; done
  text=${text# }
  printf '%s' "${text% }"
}

differ=0 runs=0
run_one() {  # binary, label, command line; writes $work/label.{out,err,code,file}
  local bin=$1 label=$2 rest=$3 args
  # One name for both builds: messages may quote them.
  local OUT="$work/out.file" DB="$work/scratch.db"
  rm -f "$OUT" "$DB" "$work/$label.file"
  : >"$work/$label.out"
  : >"$work/$label.err"
  : >"$work/$label.code"
  while :; do
    args=$(with_trace "${rest%% ;; *}")
    (cd "$work" && eval "\"$bin\" $args" >>"$work/$label.out" 2>>"$work/$label.err" </dev/null)
    echo $? >>"$work/$label.code"
    [[ $rest == *" ;; "* ]] || break
    rest=${rest#* ;; }
  done
  rm -f "$DB"
  if [ -e "$OUT" ]; then mv "$OUT" "$work/$label.file"; fi
  # A load must leave nothing aside, whatever became of it.
  if compgen -G "$work/scratch.db.partial-*" >/dev/null; then
    echo "left behind by $label: $(cd "$work" && echo scratch.db.partial-*)" >>"$work/$label.err"
    rm -f "$work"/scratch.db.partial-*
  fi
}
for trace in "${traces[@]}"; do
  for cmd in "${commands[@]}"; do
    run_one "$old" old "$cmd"
    run_one "$new" new "$cmd"
    runs=$((runs + 1))
    for part in out err code file; do
      if [ -e "$work/old.$part" ] || [ -e "$work/new.$part" ]; then
        if ! cmp -s "$work/old.$part" "$work/new.$part"; then
          echo "DIFFER ($part): svtrace $cmd   [T=$trace]"
          diff <(head -c 2000 "$work/old.$part") <(head -c 2000 "$work/new.$part") | head -8
          differ=$((differ + 1))
        fi
      fi
    done
  done
done
echo "compared $runs runs: $differ differences"
[ "$differ" -eq 0 ]
