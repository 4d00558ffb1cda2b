#!/usr/bin/env bash
# Installs, from Debian's packages, the tools the tests need that a fresh
# machine may lack. Usage: scripts/install-deps.sh [package ...]; with no
# arguments, the test suite's own list. The benchmark suite asks for its
# peers' packages: strace, valgrind, bfs, gnuplot-nox, and fd-find (whose
# program is fdfind).
set -euo pipefail
want=("$@")
# The suite's own: GoogleTest, the static C library the program links with,
# strace and ntfs-3g for the end-to-end tests, and the shells whose
# completion of walk-list is tested (bash-completion's helpers, zsh, fish).
[ ${#want[@]} -gt 0 ] || want=(libgtest-dev libc6-dev strace ntfs-3g bash-completion zsh fish)
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${missing[*]}; run as root to install them" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
