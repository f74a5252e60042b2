#!/usr/bin/env bash
# Installs the Debian and npm packages Vantorel needs. Safe to run again:
# only what is missing is installed.
#
#   install-deps.sh app    what building and running the window needs
#   install-deps.sh package  that and what scripts/package.sh needs
#   install-deps.sh        everything: also the test suites, the sanitizer and
#                          fuzzing builds, packaging, and the npm packages
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"

APP_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  openssh-client
)
TEST_PACKAGES=(
  git libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server
  docker.io busybox-static podman docker-registry
  xvfb xauth webkit2gtk-driver chromium python3-gi gir1.2-gtk-3.0 dbus-daemon
  curl procps iproute2 python3 x11-utils dunst xdotool
  clang-16 libclang-rt-16-dev
  desktop-file-utils appstream lintian
)
# Depends of the package comes from dpkg-shlibdeps, which CPack finds ELF
# files for with `file`.
PACKAGE_PACKAGES=(dpkg-dev file)

case "$mode" in
  app) packages=("${APP_PACKAGES[@]}") ;;
  package) packages=("${APP_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}") ;;
  all) packages=("${APP_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: install-deps.sh [app|package]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

[ "$mode" = all ] || exit 0

# The page and window suites use Node's test runner and playwright-core,
# which need Node 20 or newer; Debian 12's own nodejs is 18, so Node is not
# installed here.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null; then
  if command -v node >/dev/null; then found="Node $(node --version)"; else found="no node"; fi
  command -v npm >/dev/null || found="$found, no npm"
  echo "install-deps.sh: the page and window tests need Node.js 20 or newer with npm; found $found." >&2
  echo "Install Node.js 20+ (with npm) and run this again." >&2
  exit 1
fi
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
