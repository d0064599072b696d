#!/usr/bin/env bash
# Builds the agent, the development gateway and the relay load generator
# (optimised, with debug symbols) and runs the side-by-side benchmarks on
# loopback. Needs nginx and wrk (scripts/install-deps.sh installs them).
#   bash scripts/bench.sh [relay|large|concurrency|footprint|all] [--conns N] [--seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VORTLIN_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vortlin-links-agent vortlin-devgateway vortlin-relay-loadgen >/dev/null
exec /usr/bin/python3 bench/bench.py --build "$build" "$@"
