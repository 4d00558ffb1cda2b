#!/usr/bin/env bash
# Builds the .deb from the release build: build/release/package/walk_*.deb.
# Usage: bash scripts/package.sh; prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release
(cd build/release && cpack -G DEB >/dev/null)
ls build/release/package/walk_*.deb
