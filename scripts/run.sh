#!/usr/bin/env bash
# Installs what building and running the window needs, builds the
# application, and starts its window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh app
bash scripts/build.sh app
exec build/vantorel
