#!/bin/sh
# Runs every fuzz target for a while (FUZZ_SECONDS each, default 60) from the
# saved corpus. Inputs that crash a target are copied into the saved corpus,
# so that `make test` replays them until they pass.
set -u
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
src=$(cd "$(dirname "$0")/../.." && pwd)
status=0
for t in fuzz_param fuzz_check fuzz_import fuzz_records; do
  exe=$build/tests/fuzz/$t
  if [ ! -x "$exe" ]; then echo "$t: not built in $build"; status=1; continue; fi
  work=$build/fuzz-work/$t
  artifacts=$build/fuzz-artifacts/$t
  mkdir -p "$work" "$artifacts"
  echo "== $t, $seconds s"
  # One child at a time that is restarted after a crash, so a run goes on
  # and collects every crash it meets.
  "$exe" -fork=1 -ignore_crashes=1 -max_total_time="$seconds" -max_len=20000 -close_fd_mask=3 \
    -artifact_prefix="$artifacts/" "$work" "$src/tests/fuzz/corpus/$t" >"$build/$t.log" 2>&1
  grep -E '^#[0-9]+:' "$build/$t.log" | tail -n 1 | sed "s/^#\([0-9]*\):.*/$t: \1 executions/"
  rc=0
  for a in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
    [ -f "$a" ] || continue
    cp "$a" "$src/tests/fuzz/corpus/$t/"
    echo "$t: $(basename "$a") saved to tests/fuzz/corpus/$t/"
    rm -f "$a"
    rc=1
  done
  if [ $rc -ne 0 ]; then
    echo "$t: crashed (see $build/$t.log)"
    grep -E 'SUMMARY' "$build/$t.log" | sort | uniq -c
    status=1
  fi
done
exit $status
