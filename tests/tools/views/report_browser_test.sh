#!/usr/bin/env bash
# Opens an svtrace report in real headless Chromium: the page must draw every
# section without a console message or a blocked request, quickly, and a
# screenshot is kept for people to look at.
#
#   report_browser_test.sh SVTRACE OUTPUT_DIR [EVENTS]
#
# Every browser run is bounded in time and killed by its process group on
# every exit path; the profile lives in a temporary folder; nothing leaves
# the machine (file:// page, every host name mapped to nothing).
set -euo pipefail
svtrace=$1
out=$2
events=${3:-60000}
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/svtrace-report-test.XXXXXX")
browser_pid=
cleanup() {
  if [ -n "$browser_pid" ]; then kill -KILL -- "-$browser_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() { echo "report_browser_test: $*" >&2; exit 1; }

chromium=$(command -v chromium || true)
[ -n "$chromium" ] || fail "chromium is not installed (scripts/setup.sh installs it)"

"$svtrace" generate -n "$events" --seed 7 -o "$work/trace.svt"
"$svtrace" report "$work/trace.svt" -o "$work/report.html" --no-progress
size=$(stat -c %s "$work/report.html")
[ "$size" -lt 3000000 ] || fail "report.html is $size bytes"
cp "$work/report.html" "$out/report.html"

# Runs chromium with the page; $1: what to do (--dump-dom or --screenshot=...).
browse() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  setsid "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --host-resolver-rules="MAP * ~NOTFOUND" --user-data-dir="$profile" \
    --enable-logging=stderr --v=0 --window-size=1400,2400 --virtual-time-budget=5000 \
    "$@" "file://$work/report.html" >"$work/stdout" 2>"$work/stderr" &
  browser_pid=$!
  local waited=0
  while kill -0 "$browser_pid" 2>/dev/null; do
    if [ $waited -ge 600 ]; then fail "chromium did not finish within 60 s"; fi
    sleep 0.1
    waited=$((waited + 1))
  done
  wait "$browser_pid" || fail "chromium failed: $(tail -3 "$work/stderr")"
  kill -KILL -- "-$browser_pid" 2>/dev/null || true  # helpers left behind
  browser_pid=
  if grep -q "CONSOLE" "$work/stderr"; then
    grep "CONSOLE" "$work/stderr" >&2
    fail "the page wrote to the console"
  fi
}

browse --dump-dom
dom="$work/stdout"
body=$(grep -o '<body[^>]*>' "$dom" | head -1)
if [[ "$body" == *data-report-errors* ]]; then
  grep -o 'The report could not be drawn completely:[^<]*' "$dom" | tail -1 >&2 || true
  fail "the page reported errors"
fi
[[ "$body" == *'data-report-ready="1"'* ]] || fail "the page's script did not finish"
for section in summary stats rates spans failures states traffic streams journey modules sockets; do
  grep -q "<section id=\"$section\">" "$dom" || fail "section $section is missing"
done
grep -q 'id="stats-table"' "$dom" || fail "no statistics table"
svgs=$(grep -o '<svg' "$dom" | wc -l)
[ "$svgs" -ge 8 ] || fail "only $svgs charts drawn"
ms=$(grep -o 'data-report-ms="[0-9]*"' <<<"$body" | grep -o '[0-9]*')
[ "$ms" -lt 2000 ] || fail "the page took $ms ms to draw"

browse --screenshot="$out/report.png"
[ -s "$out/report.png" ] || fail "no screenshot"
echo "report_browser_test: $events events, page $size bytes, drawn in $ms ms, $svgs charts; screenshot $out/report.png"
