#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and
# the demo need. Idempotent; run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git unicode-data
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libnghttp2-dev zlib1g-dev libminizip-dev openssl curl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest
  nginx-light wrk openssh-server openssh-client iproute2 procps util-linux systemd
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-format
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev lintian wine wine64 wixl msitools
  chromium fonts-liberation
  tinyproxy mitmproxy faketime
  prometheus
)
source "$(dirname "$0")/lib/apt.sh"

# The tests and benchmarks start their own nginx, sshd and Prometheus on
# loopback and never use the system services these packages enable, which
# would listen on every address of the machine: those installed here are
# stopped and disabled. Services that were there before are left as they are.
declare -A daemon_units=([nginx-light]=nginx.service [openssh-server]=ssh.service [prometheus]=prometheus.service)
new_daemons=()
for p in "${!daemon_units[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || new_daemons+=("$p")
done

install_missing_packages "${packages[@]}"

if [[ -d /run/systemd/system ]]; then
  for p in "${new_daemons[@]}"; do
    systemctl disable --now "${daemon_units[$p]}" >&2
  done
fi

# playwright-core for the browser tests, pinned by tests/browser/package-lock.json.
if [[ ! -d "$(dirname "$0")/../tests/browser/node_modules/playwright-core" ]]; then
  (cd "$(dirname "$0")/../tests/browser" && npm ci --no-audit --no-fund)
fi
