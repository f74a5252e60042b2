#!/usr/bin/env bash
# Installs every Debian and npm package the build, the application and the
# test suites need. Safe to run again: apt and npm skip what is present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  openssh-server openssh-client
  docker.io busybox-static
  xvfb xauth webkit2gtk-driver chromium python3-gi gir1.2-gtk-3.0
  curl procps iproute2 python3
  clang-16 libclang-rt-16-dev

)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" != "--no-npm" ] && [ -f package.json ]; then
  if [ ! -d node_modules/playwright-core ]; then
    npm ci --no-audit --no-fund || npm install --no-audit --no-fund
  fi
fi
