#!/usr/bin/env bash
# The benchmark suite, one command: bash bench/run.sh [--quick]
# Installs its tools when missing, builds the release preset and the bench
# tools, makes the trees in a fresh directory on tmpfs (/dev/shm, removed on
# exit, so that two runs never meet), measures every contender on each tree
# seen as /etc in a private mount namespace, and writes docs/benchmarks.md
# with its plots. --quick: small trees, few rounds, a smoke test (its report
# goes to build/bench/benchmarks.md).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = --quick ] && quick=1
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: needs root (a private mount namespace and bind mounts)" >&2
  exit 1
fi
start=$SECONDS

bash scripts/install-deps.sh strace valgrind bfs gnuplot-nox
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

bin=$PWD/build/release/bench
res=$PWD/build/bench
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
trees=$(mktemp -d "$shm/walk-bench.XXXXXX")
trap 'rm -rf "$trees"' EXIT
rm -rf "$res"
mkdir -p "$res"

# Trees: name, then how to make it. Scaling trees are named scale-N.
if [ $quick = 1 ]; then
  usr=15000 big=20000 scale="1000 10000 100000" rounds=3 warmup=1 largeRounds=3
else
  usr=150000 big=200000 scale="10000 100000 1000000" rounds=15 warmup=3 largeRounds=7
fi
echo "== trees in $trees"
cp -a /etc "$trees/etc"
"$bin/gentree" usr "$usr" "$trees/usr"
"$bin/gentree" bigdir "$big" "$trees/bigdir"
"$bin/gentree" deep 4 "$trees/deep"  # seen from "/etc": 4 bytes
for n in $scale; do "$bin/gentree" usr "$n" "$trees/scale-$n"; done
echo "== trees made in $((SECONDS - start)) s"

# Contenders: name, a tab, the command. The root is always /etc.
cat >"$res/contenders" <<EOT
walk	$PWD/build/release/works/walk/walk
floor	$bin/floor
floor-static	$bin/floor_static
floor-unsorted	$bin/floor_unsorted
fts	$bin/fts_physical /etc
fts-bytes	$bin/fts_bytes /etc
nftw	$bin/nftw_phys /etc
std-fs	$bin/fsiter /etc
find	find /etc -mtime +100000
du	du -s /etc
bfs	bfs -S dfs -s /etc -mtime +100000
noop-c-static	$bin/noop_c_static
noop-c	$bin/noop_c
noop-cpp	$bin/noop_cpp
EOT

: >"$res/stages"

# The lister series: walk-list and peers printing the same lines,
# "DEPTH TYPE PATH", measured on the /usr-shaped tree and on "/etc" only.
# Four kinds, by the name's suffix: with metadata (none), names and types
# from the directory records (-nostat), three levels deep with metadata
# (-depth3) and without (-depth3-nostat). find
# and bfs take a stat of every entry only for a predicate that needs one:
# -size with a bound no file reaches, true for all. The format's spaces are
# written \040, which both read as a space, so that a command stays words
# separated by spaces.
list=$PWD/build/release/works/walk-list/walk-list
fmt='%d\040%y\040%p\n'
always='-size -1000000000k'
cat >"$res/list.contenders" <<EOT
walk	$PWD/build/release/works/walk/walk
walk-list	$list /etc
find-list	find /etc $always -printf $fmt
bfs-list	bfs -S dfs -s /etc $always -printf $fmt
fts-list	$bin/fts_list /etc
walk-list-nostat	$list --no-stat /etc
find-list-nostat	find /etc -printf $fmt
bfs-list-nostat	bfs -S dfs -s /etc -printf $fmt
fts-list-nostat	$bin/fts_list_nostat /etc
walk-list-depth3	$list --maxdepth 3 /etc
find-list-depth3	find /etc -maxdepth 3 $always -printf $fmt
bfs-list-depth3	bfs -S dfs -s /etc -maxdepth 3 $always -printf $fmt
fts-list-depth3	$bin/fts_list /etc 3
walk-list-depth3-nostat	$list --no-stat --maxdepth 3 /etc
find-list-depth3-nostat	find /etc -maxdepth 3 -printf $fmt
bfs-list-depth3-nostat	bfs -S dfs -s /etc -maxdepth 3 -printf $fmt
fts-list-depth3-nostat	$bin/fts_list_nostat /etc 3
EOT

for dir in "$trees"/*; do
  t=$(basename "$dir")
  r=$rounds w=$warmup cg=1 traced=""
  # Short runs get more rounds; the largest tree fewer after one warm-up,
  # no callgrind (its per-entry figures are the 10^5 tree's), and strace
  # only for the walk and the static floor, whose counts are compared:
  # traced, each walk of it takes a minute. A quick run counts
  # instructions on the small trees only (not the deep chain, not 10^5).
  case $t in
    etc) r=$((rounds * 3)) w=$((warmup * 2)) ;;
    scale-1000000) r=$largeRounds w=1 cg=0 traced="walk floor-static" ;;
  esac
  [ $quick = 1 ] && { [ "$t" = deep ] || [ "$t" = scale-100000 ]; } && cg=0
  echo "== $t: $r rounds after $w of warm-up"
  find "$dir" | wc -l >"$res/$t.entries"
  s=$SECONDS
  unshare --mount --propagation private bash bench/measure.sh "$dir" "$res/contenders" "$res/$t" "$r" "$w" "$cg" "$traced"
  printf '%s\t%d\n' "$t" $((SECONDS - s)) >>"$res/stages"
  case $t in
    etc | usr)
      echo "== $t: the lister series, $r rounds after $w of warm-up"
      s=$SECONDS
      unshare --mount --propagation private bash bench/measure.sh "$dir" "$res/list.contenders" "$res/list/$t" "$r" "$w" 0
      unshare --mount --propagation private bash bench/list-check.sh "$dir" "$res/list.contenders" "$res/list/$t/lines.tsv"
      printf '%s\t%d\n' "list-$t" $((SECONDS - s)) >>"$res/stages"
      ;;
  esac
done

# Speed-up against threads: measured when the bench tools include a
# parallel walk, walk_parallel THREADS (root /etc), on the /usr-shaped tree
# and the wide directory. Contenders threads-N; report.sh plots the series
# only when it exists.
if [ -x "$bin/walk_parallel" ]; then
  n=1 threads=""
  while [ "$n" -le "$(nproc)" ]; do threads="$threads $n"; n=$((n * 2)); done
  for n in $threads; do printf 'threads-%d\t%s %d\n' "$n" "$bin/walk_parallel" "$n"; done >"$res/threads.contenders"
  for t in usr bigdir; do
    echo "== threads on $t:$threads"
    s=$SECONDS
    unshare --mount --propagation private bash bench/measure.sh "$trees/$t" "$res/threads.contenders" \
      "$res/threads-$t" "$rounds" "$warmup" 0
    printf 'threads-%s\t%d\n' "$t" $((SECONDS - s)) >>"$res/stages"
  done
fi

out=docs
[ $quick = 1 ] && out=$res
mkdir -p "$out"
printf 'total\t%d\n' $((SECONDS - start)) >>"$res/stages"
bash bench/report.sh "$res" "$out"
echo "== wrote $out/benchmarks.md and its plots in $((SECONDS - start)) s"
