# Shared by the CI stage scripts: repository root, job count, sanitizer
# report settings. Sourced, not run.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
((jobs > 2)) && jobs=2 || true

# Any sanitizer report ends the process with a failing status, so a report
# fails the test binary that printed it, and ctest or the stage with it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0:detect_leaks=1:exitcode=23:strict_string_checks=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:exitcode=24}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:second_deadlock_stack=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-exitcode=23}

log() { echo "[$(date +%T)] $*"; }
