#!/usr/bin/env bash
# The main job, for now a demo: builds the library and orxlocal, runs a real program as a local
# request whose output lines come back as progress, and cancels it from a second process by its
# task id. Exits 0 when the cancellation worked as expected.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build

# A build folder of its own, without the tests, so the demo needs only the build packages.
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORX_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target orxlocal >/dev/null
tool=build-demo/tools/orxlocal/orxlocal

work=$(mktemp -d)
export ORX_EVENT_DIR="$work/events"
export ORX_LOG_FILE="$work/log"
run_pid=
cleanup() {
  if [[ -n $run_pid ]] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid" 2>/dev/null || true  # orxlocal ends its program on SIGTERM
    wait "$run_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

task="demo-task-$$"
program='i=1; while [ $i -le 400 ]; do echo "working: step $i"; i=$((i+1)); sleep 0.05; done'
echo "== process 1: orxlocal task run $task -- sh -c '<prints a step every 50 ms for 20 s>'"
"$tool" task run "$task" -- sh -c "$program" >"$work/run.out" &
run_pid=$!

# Wait (at most 10 s) until a few steps have come back as progress.
for _ in $(seq 1000); do
  grep -q 'progress: working: step 3$' "$work/run.out" 2>/dev/null && break
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.01
done
grep -q 'progress: working: step 3$' "$work/run.out" || fail "no progress from the running task"

status=$("$tool" task status "$task")
echo "== process 2: orxlocal task status $task -> $status"
[[ $status == "not cancelled" ]] || fail "status before cancel: $status"

echo "== process 2: orxlocal task cancel $task"
"$tool" task cancel "$task" || fail "cancel found no running task"

rc=0
wait "$run_pid" || rc=$?
run_pid=
echo "== process 1 printed:"
sed 's/^/   /' "$work/run.out"
echo "== process 1 exited with $rc"
[[ $rc -eq 3 ]] || fail "expected exit code 3 from the cancelled run, got $rc"
[[ $(tail -n 1 "$work/run.out") == "cancelled" ]] || fail "the run did not print 'cancelled'"
grep -q 'progress: working: step 400' "$work/run.out" && fail "the program ran to its end"

status=$("$tool" task status "$task")
echo "== after the run: orxlocal task status $task -> $status"
[[ $status == "not cancelled" ]] || fail "status after the run: $status"
if "$tool" task cancel "$task"; then fail "cancel of a finished task succeeded"; fi
echo "== after the run: orxlocal task cancel $task -> exit 1, logged:"
sed 's/^/   /' "$work/log"
echo "demo: OK (the task was cancelled from another process)"
