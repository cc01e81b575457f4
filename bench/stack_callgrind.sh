#!/bin/bash
# Instructions per transferred byte of the in-process stack transfer, counted
# by callgrind over exactly the transfer function (stable from run to run,
# unlike wall-clock time). Usage: bench/stack_callgrind.sh [build dir]
set -euo pipefail
BUILD=${1:-build}
BENCH="$BUILD/bin/bench_stack_transfer"
# Must match bench/stack_transfer_bench.cpp: 4 iterations of 1 MiB.
BYTES=$((4 * 1024 * 1024))
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$OUT" --toggle-collect='stack_transfer_once*' \
  "$BENCH" --benchmark_filter=BM_StackTransfer >/dev/null 2>&1
IR=$(awk '/^summary:/ {print $2}' "$OUT")
awk -v ir="$IR" -v bytes="$BYTES" 'BEGIN { printf "stack transfer: %d instructions, %.2f instructions per byte\n", ir, ir / bytes }'
