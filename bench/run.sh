#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs them (each figure the median of repeated runs)
# and prints one markdown table: a row per workload, our figure, each peer's figure measured in
# the same run on the same data, and the ratio peer / ours (above 1: we are faster).
#   bench/run.sh [extra Google Benchmark flags, e.g. --benchmark_filter=sid]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench liblmdb-dev libtdb-dev python3

build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORX_BUILD_BENCH=ON \
  -DORX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

out=$(mktemp --suffix=.json)
trap 'rm -f "$out"' EXIT
"$build/bench/orxbench" --benchmark_repetitions="${ORX_BENCH_REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json \
  "$@" >&2
python3 bench/table.py "$out"
