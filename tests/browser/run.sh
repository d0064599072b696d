#!/usr/bin/env bash
# Runs the browser tests (the admin page, an application through a tunnel) in headless Chromium.
# Usage: tests/browser/run.sh PATH/vortlin-links-agent PATH/vortlin-devgateway
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if (($# != 2)); then
  echo "usage: $0 AGENT DEVGATEWAY" >&2
  exit 2
fi
VORTLIN_AGENT=$(realpath "$1") VORTLIN_DEVGATEWAY=$(realpath "$2")
export VORTLIN_AGENT VORTLIN_DEVGATEWAY
if [[ ! -d $here/node_modules/playwright-core ]]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi
cd "$here"
exec node --test --test-concurrency=1 --test-timeout=300000 admin_page.test.mjs tunnel_traffic.test.mjs diagnosis.test.mjs
