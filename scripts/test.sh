#!/usr/bin/env bash
# The one test command: installs the dependencies, builds everything and runs
# every test. Usage (as root on Debian 12):  bash scripts/test.sh
#
# Stages (each timed; the table at the end gives the figures):
#   deps      Debian packages and the pinned npm package (scripts/install-deps.sh)
#   format    every C++ file laid out as .clang-format says (scripts/ci/format_check.sh)
#   windows   the MinGW build of the agent and its installer
#             (dist/VortlinLinksAgent-<version>-x64.msi), whose Wine tests ctest runs
#   build     the main build (RelWithDebInfo, warnings are errors, trimmed
#             static libcurl from scripts/build-linux-curl.sh, lean link)
#   ctest     unit, integration, process, browser and Wine tests
#   fault     fault and abuse tests against the built executables (tests/fault)
#   package   the Debian package from the main build's executable, checked
#             with lintian, dpkg and systemd-analyze (tests/package)
#   clean-machine
#             the README's `bash scripts/demo.sh` in a minimal Debian root
#             where nothing was installed before (scripts/ci/clean_machine.sh,
#             within a time limit of its own, CLEAN_MACHINE_SECONDS)
#   asan      unit and integration tests under AddressSanitizer + UBSan
#   tsan      unit and integration tests under ThreadSanitizer
#   fuzz      every libFuzzer target for a bounded time (FUZZ_SECONDS each)
# The asan, tsan and fuzz trees compile in the background from the fault
# stage on; their stages wait for them (the table below the stage times
# gives the compile times).
# Every stage runs even when an earlier one failed, except that nothing is
# tested without a main build; the exit status is non-zero when any failed.
# STAGES="build ctest" runs only the named stages.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/ci/lib.sh
stages=${STAGES:-deps format windows build ctest fault package clean-machine asan tsan fuzz}
build=build
times=()
passed=0
failed=0
failed_names=()

run_stage() {
  local name=$1
  shift
  [[ " $stages " == *" $name "* ]] || return 0
  log "=== stage $name"
  local start=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    times+=("$(printf '%-13s %6ds  passed' "$name" $((SECONDS - start)))")
  else
    failed=$((failed + 1))
    failed_names+=("$name")
    times+=("$(printf '%-13s %6ds  FAILED' "$name" $((SECONDS - start)))")
  fi
  log "=== stage $name done after $((SECONDS - start))s"
}

# The agent as shipped: trimmed static libcurl (built once, cached) and the
# lean link; the sanitizer stages keep the system's shared libraries.
curl_prefix=
stage_build() {
  curl_prefix=$(JOBS="$jobs" bash scripts/build-linux-curl.sh) &&
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTLIN_WERROR=ON \
      -DVORTLIN_CURL_PREFIX="$curl_prefix" -DVORTLIN_LEAN_LINK=ON &&
    cmake --build "$build" -j "$jobs"
}

# The Wine tests build their own packages from the executable under test; the
# one built here is the product.
stage_windows() {
  JOBS="$jobs" bash scripts/build-windows.sh build-windows &&
    WINDOWS_BUILD=build-windows bash scripts/package.sh msi
}

# The fault tests mostly wait (on gateway restarts, time limits): $jobs of
# them run at once (pytest-xdist).
stage_fault() {
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" tests/fault \
    --agent="$build/vortlin-links-agent" --devgateway="$build/vortlin-devgateway"
}

stage_package() {
  local deb
  deb=$(BUILD="$build" bash scripts/package.sh deb) &&
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package --deb="$deb" \
      --agent="$build/vortlin-links-agent" --devgateway="$build/vortlin-devgateway"
}

# The asan, tsan and fuzz trees are compiled ahead, one after the other, in
# the background at the lowest priority, from the fault stage on: the fault
# tests mostly wait, and so do the sanitizers' own fault runs, during which
# the next tree compiles. Each of those stages waits for its tree, then runs
# its script as before, which builds what is left (nothing, or what failed to
# compile, with the errors in that stage's output) and runs the tests.
ahead_dir=$build/compiled-ahead
ahead_pid=
ahead_trees=()
compile_ahead() {
  local tree
  for tree in asan tsan fuzz; do
    [[ " $stages " == *" $tree "* ]] && ahead_trees+=("$tree")
  done
  ((${#ahead_trees[@]})) || return 0
  rm -rf "$ahead_dir" && mkdir -p "$ahead_dir"
  log "compiling ahead in the background: ${ahead_trees[*]} (logs in $ahead_dir)"
  # A session of its own (scripts/ci/compile_ahead.sh says why), which is also
  # its own process group, so that an interrupted run can stop all of it.
  setsid bash scripts/ci/compile_ahead.sh "$ahead_dir" "${ahead_trees[@]}" &
  ahead_pid=$!
}
trap '[[ -n $ahead_pid ]] && kill -- "-$ahead_pid" 2>/dev/null' EXIT

# Waits until the background compile of the named tree has ended.
wait_ahead() {
  [[ -n $ahead_pid ]] || return 0
  while [[ ! -f $ahead_dir/$1.done ]] && kill -0 "$ahead_pid" 2>/dev/null; do sleep 1; done
}

stage_asan() { wait_ahead asan && bash scripts/ci/sanitizer.sh address,undefined; }
stage_tsan() { wait_ahead tsan && bash scripts/ci/sanitizer.sh thread; }
stage_fuzz() { wait_ahead fuzz && bash scripts/ci/fuzz.sh; }

run_stage deps bash scripts/install-deps.sh
run_stage format bash scripts/ci/format_check.sh
run_stage windows stage_windows
run_stage build stage_build
if [[ " ${failed_names[*]:-} " == *" build "* ]]; then
  stages=${stages//ctest/}
  stages=${stages//fault/}
  stages=${stages//package/}
  stages=${stages//clean-machine/}
fi
run_stage ctest ctest --test-dir "$build" --output-on-failure -j "$jobs"
compile_ahead
run_stage fault stage_fault
run_stage package stage_package
run_stage clean-machine bash scripts/ci/clean_machine.sh
run_stage asan stage_asan
run_stage tsan stage_tsan
run_stage fuzz stage_fuzz

echo
echo "stage         seconds  result"
printf '%s\n' "${times[@]}"
echo "total         ${SECONDS}s"
# What the bundled libraries were built from (the build scripts' own record:
# Debian's source with its patches, or an upstream tarball, said as such).
echo "bundled libraries:"
[[ -n $curl_prefix && -f $curl_prefix/PROVENANCE ]] && echo "  linux:   $(cat "$curl_prefix/PROVENANCE")"
mingw_deps=$(sed -n 's/^VORTLIN_MINGW_DEPS:[A-Z]*=//p' build-windows/CMakeCache.txt 2>/dev/null)
[[ -n $mingw_deps && -f $mingw_deps/PROVENANCE ]] && echo "  windows: $(cat "$mingw_deps/PROVENANCE")"
if [[ -n $ahead_pid ]]; then
  echo "compiled ahead in the background, from the fault stage on:"
  cat "$ahead_dir"/*.done 2>/dev/null | sed 's/^/  /'
fi
mkdir -p "$build" && printf '%s\n' "${times[@]}" "total ${SECONDS}s" >"$build/ci-stage-times.txt"
echo "stages: $passed passed, $failed failed"
((failed == 0))
