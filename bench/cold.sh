#!/usr/bin/env bash
# The cold-cache series: a tree copied into an ext4 image on a loop device,
# every run walking that file system just mounted, with the page cache
# dropped. Run by run.sh inside a private mount namespace, as root:
#   cold.sh TREE CONTENDERS OUT ROUNDS WARMUP
#   OUT/times.tsv  the runner's interleaved timings (contenders walk /etc)
#   OUT/info       how it was measured: a key, a tab, the value, a line each
#   OUT/skipped    why the series cannot run on this machine (then nothing else)
# Before each run, untimed (the runner's PREPARE, `cold.sh prepare DEV
# COMMAND...`): the image is unmounted from /etc, `sync; echo 3 >
# /proc/sys/vm/drop_caches`, the contender runs once on this machine's own
# /etc (output discarded) so that its program and libraries are in memory
# again while the image's caches stay empty, and the image is mounted
# read-only on /etc. The image lives on a disk file system,
# WALK_BENCH_COLD_DIR (default /var/tmp): on tmpfs the dropped blocks would
# come back from memory. The loop device and the image are removed however
# the script ends.
set -euo pipefail

if [ "${1:-}" = prepare ]; then
  dev=$2
  shift 2
  if [ "$(findmnt -n -o SOURCE --mountpoint /etc 2>/dev/null || true)" = "$dev" ]; then umount /etc; fi
  sync
  echo 3 >/proc/sys/vm/drop_caches
  "$@" >/dev/null 2>&1 || true
  mount -t ext4 -o ro "$dev" /etc
  exit 0
fi

tree=$1 contenders=$2 out=$3 rounds=$4 warmup=$5
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
runner=$(dirname "$0")/../build/release/bench/runner
mkdir -p "$out"
rm -f "$out/skipped" "$out/info" "$out/times.tsv"

dev="" dir=""
cleanup() {
  if [ -n "$dev" ]; then
    local m
    for m in $(findmnt -n -o TARGET --source "$dev" 2>/dev/null | sort -r); do umount "$m" || umount -l "$m" || true; done
    losetup -d "$dev" 2>/dev/null || true
  fi
  [ -z "$dir" ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

skip() {
  echo "== cold cache: skipped: $1" >&2
  printf '%s\n' "$1" >"$out/skipped"
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "needs root (loop devices, mounts, dropping the page cache)"
for c in losetup mkfs.ext4 findmnt mount umount; do
  command -v "$c" >/dev/null || skip "no $c"
done
[ -e /dev/loop-control ] || losetup -f >/dev/null 2>&1 || skip "no loop devices (no /dev/loop-control, losetup -f fails)"
{ sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null || skip "cannot write /proc/sys/vm/drop_caches"

base=${WALK_BENCH_COLD_DIR:-/var/tmp}
dir=$(mktemp -d "$base/walk-cold.XXXXXX" 2>/dev/null) || { dir=""; skip "cannot make a directory in $base"; }
backing=$(df -T "$dir" | awk 'NR == 2 { print $2 " (" $1 ")" }')
entries=$(find "$tree" | wc -l)
# Sparse: room for every entry's directory blocks and more, one inode each.
size=$((256 + entries / 256))
img=$dir/tree.ext4
truncate -s "${size}M" "$img"
mkfs.ext4 -q -F -N $((entries + 1024)) -E lazy_itable_init=0,lazy_journal_init=0 "$img" >/dev/null 2>&1 ||
  skip "mkfs.ext4 failed on an image in $base"
# Direct I/O: the loop device reads the image past the backing file's page
# cache, as a disk would be read.
dev=$(losetup -f --show --direct-io=on "$img" 2>/dev/null) || dev=$(losetup -f --show "$img" 2>/dev/null) ||
  { dev=""; skip "losetup could not attach a loop device"; }
dio=$(losetup -n -O DIO "$dev" | tr -d ' ')
mkdir "$dir/mnt"
mount -t ext4 "$dev" "$dir/mnt" 2>/dev/null || skip "cannot mount ext4 from $dev"
rmdir "$dir/mnt/lost+found"
cp -a "$tree/." "$dir/mnt/"
copied=$(find "$dir/mnt" | wc -l)
sync
umount "$dir/mnt"
[ "$copied" = "$entries" ] || { echo "cold.sh: copied $copied entries of $entries" >&2; exit 1; }

{
  printf 'entries\t%s\n' "$entries"
  printf 'image\t%s MiB (sparse, %s inodes)\n' "$size" $((entries + 1024))
  printf 'backing\t%s\n' "$backing"
  printf 'dio\t%s\n' "$([ "$dio" = 1 ] && echo on || echo off)"
  printf 'rounds\t%s\n' "$rounds"
  printf 'warmup\t%s\n' "$warmup"
} >"$out/info"
"$runner" "$rounds" "$warmup" "$contenders" "$out/times.tsv" "bash $self prepare $dev"
