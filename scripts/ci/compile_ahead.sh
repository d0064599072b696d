#!/usr/bin/env bash
# Compiles the named trees (asan, tsan, fuzz) one after the other at the
# lowest priority, so that the test command can build them in the background
# while its other stages mostly wait. Run it through setsid: where the kernel
# groups processes by session for scheduling (autogroups), a nice value only
# counts within one session, so the session's own priority is lowered too;
# otherwise it would take half the processors from a stage that starts a
# session of its own (the clean-machine stage's demo does).
# For each tree: <folder>/<tree>.log, then <folder>/<tree>.done with one line
# such as "asan 289s compiled" or "asan 12s FAILED to compile".
# Usage: scripts/ci/compile_ahead.sh <folder> <tree>...
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
dir=$1
shift
echo 19 >/proc/self/autogroup 2>/dev/null || true
for tree in "$@"; do
  start=$SECONDS
  case $tree in
    asan) BUILD_ONLY=1 nice -n 19 bash scripts/ci/sanitizer.sh address,undefined ;;
    tsan) BUILD_ONLY=1 nice -n 19 bash scripts/ci/sanitizer.sh thread ;;
    fuzz) BUILD_ONLY=1 nice -n 19 bash scripts/ci/fuzz.sh ;;
    *) echo "unknown tree: $tree" ;;
  esac >"$dir/$tree.log" 2>&1 && result=compiled || result="FAILED to compile"
  echo "$tree $((SECONDS - start))s $result" >"$dir/$tree.done"
done
