#!/usr/bin/env bash
# Builds the agent, the development gateway and the relay load generator
# (optimised, with debug symbols) and runs the side-by-side benchmarks on
# loopback. Needs nginx, wrk and OpenSSH's server and client
# (scripts/install-deps.sh installs them; the benchmark runs an sshd of its
# own, never the system's).
#   bash scripts/bench.sh [relay|large|concurrency|footprint|frames|all] [--conns N] [--seconds S]
#                         [--perf PREFIX]
# The agent is linked as shipped (trimmed static libcurl, lean link; the first
# run builds libcurl, see scripts/build-linux-curl.sh). Environment:
#   VORTLIN_BENCH_BUILD       build folder (default build-bench)
#   VORTLIN_BENCH_CMAKE_ARGS  extra cmake options, e.g. the system's libraries:
#                             "-DVORTLIN_CURL_PREFIX= -DVORTLIN_LEAN_LINK=OFF"
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VORTLIN_BENCH_BUILD:-build-bench}
curl_prefix=$(bash scripts/build-linux-curl.sh)
# shellcheck disable=SC2086  # the extra options are split on purpose
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORTLIN_CURL_PREFIX="$curl_prefix" -DVORTLIN_LEAN_LINK=ON ${VORTLIN_BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target vortlin-links-agent vortlin-devgateway vortlin-relay-loadgen >/dev/null
exec /usr/bin/python3 bench/bench.py --build "$build" "$@"
