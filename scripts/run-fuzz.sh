#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given seconds, in parallel, on its seed corpus.
set -euo pipefail
build=$(cd "$1" && pwd); seconds=$2
top=$(cd "$(dirname "$0")/.." && pwd)
# Tracing is off while fuzzing: a trace file beside the programs means a target left it on.
rm -f "$build"/bin/*.trc
pids=()
for f in "$build"/bin/fuzz_*; do
  name=$(basename "$f")
  corpus=$(mktemp -d)
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$corpus/"
  ( cd "$corpus" && ASAN_OPTIONS=detect_leaks=1 "$f" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 "$corpus" >"$corpus/log" 2>&1 \
    && echo "$name: no crash in ${seconds}s" \
    || { echo "$name: FAILED"; tail -n 60 "$corpus/log"; exit 1; } ) &
  pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
if ls "$build"/bin/*.trc >/dev/null 2>&1; then
  echo "fuzz targets left trace files:"; ls -l "$build"/bin/*.trc; rc=1
fi
exit $rc
