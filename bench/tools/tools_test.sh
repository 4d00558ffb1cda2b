#!/usr/bin/env bash
# The tools series' versions agree: on a small fixture with hard links, a
# .git directory at several depths, a .git file and link, odd permission
# bits, a FIFO, links and files that hold blocks, every version of every
# tool (contenders.sh's list, at 1 and 15 threads) gives its example's
# result (check.sh). tools_test.sh BIN GENTREE
set -euo pipefail
bin=$1 gentree=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
t=$tmp/tree
"$gentree" usr 3000 "$t" >/dev/null
mkdir -p "$t/a/b/c/d/e" "$t/.git/objects" "$t/a/b/.git/refs" "$t/a/b/c/d/.git" "$t/a/.gitx" "$t/wide" "$t/sticky"
touch "$t/.git/HEAD" "$t/a/b/.git/HEAD" "$t/a/b/c/d/.git/config" "$t/a/.gitx/x" "$t/a/b/c/d/e/deep"
echo "gitdir: ../.git/worktrees/a" >"$t/a/.git"          # a .git file: listed
ln -s ../.git "$t/wide/.git"                            # a .git link: listed
head -c 200000 /dev/zero >"$t/a/big"
head -c 5000 /dev/zero >"$t/a/b/linked"
ln "$t/a/b/linked" "$t/a/second"                       # one inode, three names
ln "$t/a/b/linked" "$t/wide/third"
head -c 9000 /dev/zero >"$t/pair"
ln "$t/pair" "$t/pair-too"
for i in $(seq 1 300); do echo "$i" >"$t/wide/f$i"; done
touch "$t/wide/Upper" "$t/wide/é" "$t/wide/with space" "$t/wide/_"
mkfifo "$t/a/fifo"
ln -s nowhere "$t/a/dangling"
ln -s "$(printf 'x%.0s' $(seq 1 300))" "$t/a/long-link"  # a link that holds a block
chmod 4755 "$t/a/big"
chmod 0600 "$t/pair"
chmod 1777 "$t/sticky"
bash "$here/contenders.sh" "$bin" "$t" >"$tmp/contenders"
if bash "$here/check.sh" "$tmp/contenders" "$bin" "$t" "$tmp/out"; then
  echo "ok: $(wc -l <"$tmp/out") versions agree with the examples on $(find "$t" | wc -l) entries"
  cut -f1-3 "$tmp/out"
else
  cat "$tmp/out"
  exit 1
fi
