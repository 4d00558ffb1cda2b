#!/usr/bin/env bash
# Builds and runs every test: the debug and sanitized builds under CTest,
# then the release build, whose program the end-to-end trace test runs.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }

step "tools"
bash scripts/install-deps.sh

for preset in release debug asan; do
  step "build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

step "install, examples, man pages, package"
bash scripts/check-package.sh
