#!/usr/bin/env bash
# Builds the two .deb packages from the release build:
# build/release/package/walk_*.deb (the program) and libwalk-dev_*.deb (the
# library). Usage: bash scripts/package.sh; prints the packages' paths last,
# walk's first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release
rm -f build/release/package/*.deb
(cd build/release && cpack -G DEB >/dev/null)
ls build/release/package/walk_*.deb
ls build/release/package/libwalk-dev_*.deb
