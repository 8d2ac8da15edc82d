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

# Each line: a command whose output goes to stdout or to $OUT (a file
# compared as well). T stands for the trace.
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
  "report T -o \$OUT"
  "convert T -o \$OUT"
  "query T 'select name, count(*) from events group by name order by name'"
  "schema"
  "schema --dialect clickhouse"
  "generate -n 300 --seed 5 -o \$OUT"
  "dump --jobs 0 T"
  "dump --from 5 --to 2 T"
  "nosuchcommand"
)

differ=0 runs=0
run_one() {  # binary, label, command (with T and $OUT); writes $work/label.{out,err,code,file}
  local bin=$1 label=$2 cmd=$3
  local OUT="$work/out.file"  # one name for both builds: messages may quote it
  rm -f "$OUT" "$work/$label.file"
  (cd "$work" && eval "\"$bin\" ${cmd//T/\"\$trace\"}" >"$work/$label.out" 2>"$work/$label.err" </dev/null)
  echo $? >"$work/$label.code"
  if [ -e "$OUT" ]; then mv "$OUT" "$work/$label.file"; fi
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
