#!/usr/bin/env bash
# Installs the Debian packages that scripts/debian-packages.txt lists for the
# named purposes (build, demo, test, windows; all of them when none is
# named), and for the tests the pinned npm package. Idempotent; run as root
# on Debian 12:  bash scripts/install-deps.sh [purpose...]
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
source "$(dirname "$0")/lib/apt.sh"
purposes=("$@")
((${#purposes[@]})) || purposes=("${vortlin_package_purposes[@]}")
install_packages_for "${purposes[@]}"

# playwright-core for the browser tests, pinned by tests/browser/package-lock.json.
if [[ " ${purposes[*]} " == *" test "* && ! -d "$(dirname "$0")/../tests/browser/node_modules/playwright-core" ]]; then
  (cd "$(dirname "$0")/../tests/browser" && npm ci --no-audit --no-fund)
fi
