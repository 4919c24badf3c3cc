#!/bin/sh
# The thread-scaling figures in one go: forward pass and training step (batch 8, 416 x 416) at 1 and
# 2 threads from bench_network, then the forward pass beside PyTorch at 1 and 2 threads (when
# Debian's python3-torch is installed). Run it on a quiet machine; the load average is printed with
# every figure.
#     bench/scaling.sh [build-dir] [repeats]      (default build-bench, 21)
# The build directory needs bench_network and libquillon.so (make bench, or
# cmake -DQUILLON_BENCH=ON and cmake --build <dir> --target bench_network libquillon.so).
set -e
build=${1:-build-bench}
repeats=${2:-21}
here=$(dirname "$0")
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench_network" --benchmark_filter='Scaling' 2>/dev/null |
  grep -E '^(network forward by the wall clock|training step)'
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$here/forward_reference.py" --build "$build" --threads 1,2 --repeats "$repeats" 2>/dev/null |
  grep -E '^(outputs agree|forward pass of|threads [0-9]|PyTorch is not)'
