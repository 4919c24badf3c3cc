#!/bin/sh
# usage: fuzz/run.sh <build dir> <seconds per target> <target>...
# Runs each fuzz target from its seed corpus (fuzz/corpus/<target>, never written) for the given time
# and fails on the first finding, printing the input that found it.
set -u
build=$(cd "$1" && pwd)
seconds=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
# Refused allocations come back as null (and so as a refusal through the error hook), not as findings.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "$@"; do
  work=$build/fuzz-work/$target
  findings=$build/fuzz-findings/$target
  rm -rf "$findings"
  mkdir -p "$work/corpus" "$findings"
  # A target's dictionary (fuzz/<target>.dict) holds the tokens its mutations could hardly spell
  # byte by byte: extreme numbers, keys and section names.
  dict=
  [ -f "$src/$target.dict" ] && dict="-dict=$src/$target.dict"
  echo "fuzz: $target for ${seconds}s"
  # The working directory takes the side files the library writes (bad.list). A unit is a finding
  # when it times out, not when a loaded machine makes it slow.
  (cd "$work" && "$build/$target" -max_total_time="$seconds" -timeout=60 -report_slow_units=60 -rss_limit_mb=4096 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/" $dict "$work/corpus" "$src/corpus/$target" \
    >"$work/log" 2>&1)
  rc=$?
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log" | sed "s/^/  /"
  grep -E 'cov: [0-9]+' "$work/log" | tail -1 | sed "s/^/  last: /"
  found=$(ls "$findings" 2>/dev/null)
  if [ $rc -ne 0 ] || [ -n "$found" ]; then
    status=1
    echo "fuzz: $target FOUND a failing input (exit $rc)"
    grep -E -A30 '^==[0-9]+==|runtime error|ERROR: libFuzzer|SUMMARY' "$work/log" | head -60
    for f in "$findings"/*; do
      [ -f "$f" ] || continue
      echo "--- input $f ($(wc -c <"$f") bytes):"
      od -A d -c "$f" | head -40
    done
  fi
done
[ $status -eq 0 ] && echo "fuzz: no findings"
exit $status
