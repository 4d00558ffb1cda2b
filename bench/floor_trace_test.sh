#!/usr/bin/env bash
# The floor is a floor only if it makes the walk's operations: on "/etc" (a
# copy of this machine's), a /usr-shaped tree, a wide directory and the
# deepest chain, each bind-mounted on /etc in a private mount namespace, the
# static program and the static floor run under strace, and their
# file-system calls are compared call by call: the call, its path, flags,
# buffer size and result. Only the addresses of buffers and the contents of
# stat records are left out (the latter hold times).
#   floor_trace_test.sh WALK FLOOR GENTREE
# Exits 77 (skipped) with the reason printed when it cannot run here: not
# root, no strace, no private mount namespace.
set -euo pipefail
walk=$1 floor=$2 gentree=$3

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace and bind mounts"
command -v strace >/dev/null || skip "strace is not installed"
unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace here"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -a /etc "$tmp/etc"
"$gentree" usr 3000 "$tmp/usr"
"$gentree" bigdir 5000 "$tmp/bigdir"
"$gentree" deep 4 "$tmp/deep"  # seen from "/etc": 4 bytes

# The walk's four kinds of call, after the static start-up's own (which
# makes none of them). Flags as numbers, strings whole.
calls=newfstatat,openat,openat2,getdents64,close
# strace's log of PROGRAM run with TREE on /etc, normalised: one call a line,
# no buffer address in getdents64, no stat record, nothing before the first
# lstat of /etc.
trace() {
  local tree=$1 program=$2 log=$3
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  unshare --mount --propagation private sh -c \
    'mount --bind "$0" /etc && exec strace -qq -X raw -s 8192 -e trace="$1" -o "$2" "$3"' \
    "$tree" "$calls" "$log.raw" "$program" >/dev/null
  sed -E -e 's/^(getdents64\([0-9]+, )0x[0-9a-f]+/\1BUF/' \
    -e 's/^(newfstatat\([^,]+, "([^"\\]|\\.)*", )\{[^}]*\}/\1STAT/' "$log.raw" |
    awk '!on && /^newfstatat\([^,]+, "\/etc", / { on = 1 } on' >"$log"
}

fail=0
for t in etc usr bigdir deep; do
  trace "$tmp/$t" "$walk" "$tmp/$t.walk"
  trace "$tmp/$t" "$floor" "$tmp/$t.floor"
  entries=$(find "$tmp/$t" | wc -l)
  lstats=$(grep -c '^newfstatat(' "$tmp/$t.walk" || true)
  if [ "$lstats" -ne "$entries" ]; then
    echo "FAIL $t: the walk took $lstats lstats for $entries entries"
    fail=1
  fi
  if cmp -s "$tmp/$t.walk" "$tmp/$t.floor"; then
    echo "ok   $t: $(wc -l <"$tmp/$t.walk") calls, the same in the walk and the floor"
  else
    echo "FAIL $t: the walk's calls differ from the floor's (first differences):"
    diff -u --label walk --label floor "$tmp/$t.walk" "$tmp/$t.floor" | head -20 | cut -c1-300 || true
    fail=1
  fi
done
exit $fail
