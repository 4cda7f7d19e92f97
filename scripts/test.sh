#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
# Environment: ORX_JOBS, the number of build and test jobs (default: every core);
# ORX_NO_INSTALL=1, install nothing (scripts/install-deps.sh only names what is missing);
# ORX_CTEST_ARGS, more arguments for ctest (such as "-L mt").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

build=${1:-build}
shift || true
jobs=${ORX_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: ORX_JOBS must be a positive number, not '$jobs'" >&2; exit 64; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j "$jobs"
# shellcheck disable=SC2086
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 ${ORX_CTEST_ARGS:-}
