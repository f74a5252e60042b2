#!/usr/bin/env bash
# Builds the Debian package build/vantorel_<version>_amd64.deb (the
# application, its desktop entry, icons and AppStream data; Depends worked
# out from the executable's libraries). Install it with
#   apt-get install ./build/vantorel_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package
bash scripts/build.sh app
# The changelog and manual page, gzipped for the package.
cmake --build build --target vantorel_package_docs >/dev/null
rm -f build/vantorel_*.deb
(cd build && cpack -G DEB >/dev/null)
ls build/vantorel_*_amd64.deb
