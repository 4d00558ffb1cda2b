#!/usr/bin/env bash
# The benchmark suite, one command: bash bench/run.sh [--quick] [--only SERIES]
# Installs its tools when missing, builds the release preset and the bench
# tools, makes the trees in a fresh directory on tmpfs (/dev/shm, removed on
# exit, so that two runs never meet), measures every contender on each tree
# seen as /etc in a private mount namespace, and writes docs/benchmarks.md
# with its plots. --quick: small trees, few rounds, a smoke test (its report
# goes to build/bench/benchmarks.md).
# --only SERIES: some of the series alone, a comma-separated list of
#   main     every contender on each tree (the parallel walk and fd among
#            them on "/etc", the /usr-shaped tree, the wide directory and the
#            largest scaling tree)
#   list     walk-list against find, bfs, fts and fd, on "/etc", a copy of
#            this machine's /usr (names and shape, empty files), the
#            /usr-shaped tree, the wide directory and a chain of 3,000
#            directories (paths past what the kernel looks up)
#   threads  the parallel walk, walk-list and fd against threads (1 2 4 8
#            15, or WALK_BENCH_THREADS), on the /usr copy, the /usr-shaped
#            tree and the largest scaling tree, beside independent copies
#            of a CPU-bound loop and of the walk by handle on one thread
#            (bench/spin.c): what the cores themselves give
#   tools    four small tools (du -sx, a tree hash, find to depth 3 pruning
#            .git, the rm -rf dry run) each written against the library (1
#            and 15 threads), fts, nftw and std::filesystem, with the GNU
#            tools' nearest commands, on the /usr copy, the /usr-shaped tree,
#            the wide directory and the largest scaling tree; every version
#            is first held to the library's examples (bench/tools/check.sh)
#   cold     the cold-cache series: the /usr-shaped tree on ext4 on a loop
#            device, unmounted, dropped from the page cache and mounted anew
#            before every run (its image in WALK_BENCH_COLD_DIR, default
#            /var/tmp; skipped, with the reason, where loop devices fail)
#   The default is all five. A run of some of them writes its report to
#   build/bench/benchmarks.md, as --quick does; without main, a report of
#   the threads, tools and cold-cache series only.
#   bash bench/run.sh --quick --only threads,cold    # those two, small
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0 only=main,list,threads,tools,cold partial=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --only)
      [ $# -ge 2 ] || { echo "bench/run.sh: --only needs a list of series" >&2; exit 2; }
      only=$2 partial=1
      shift
      ;;
    *) echo "usage: bench/run.sh [--quick] [--only main,list,threads,tools,cold]" >&2; exit 2 ;;
  esac
  shift
done
for s in ${only//,/ }; do
  case $s in
    main | list | threads | tools | cold) ;;
    *) echo "bench/run.sh: no series $s (main, list, threads, tools, cold)" >&2; exit 2 ;;
  esac
done
want() { [[ ",$only," == *",$1,"* ]]; }
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: needs root (a private mount namespace and bind mounts)" >&2
  exit 1
fi
start=$SECONDS

bash scripts/install-deps.sh strace valgrind bfs gnuplot-nox fd-find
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
  usr=15000 big=20000 scale="1000 10000 100000" rounds=3 warmup=1 largeRounds=3 coldRounds=2
else
  usr=150000 big=200000 scale="10000 100000 1000000" rounds=15 warmup=3 largeRounds=7 coldRounds=7
fi
largest=scale-${scale##* }
# The trees the parallel walk, the walk by handle and fd join on, those of
# the threads series, and those of the lister series. usrcopy, a copy of
# this machine's /usr (its names and shape, empty files), is the main /usr
# tree; usr, generated from syllables in its shape, stays beside it.
parTrees="etc usrcopy usr bigdir deep $largest"
threadTrees="usrcopy usr $largest"
listTrees="etc usrcopy usr bigdir chain"
toolTrees="usrcopy usr bigdir $largest"
# need TREE: whether a series asked for walks it.
need() {
  want main && return 0
  want list && [[ " $listTrees " == *" $1 "* ]] && return 0
  want threads && [[ " $threadTrees " == *" $1 "* ]] && return 0
  want tools && [[ " $toolTrees " == *" $1 "* ]] && return 0
  want cold && [ "$1" = usr ] && return 0
  return 1
}
echo "== trees in $trees"
if need etc; then cp -a /etc "$trees/etc"; fi
# The copy of /usr; a quick run copies /usr/include where there is one.
usrSrc=/usr
[ $quick = 1 ] && [ -d /usr/include ] && usrSrc=/usr/include
if need usrcopy; then "$bin/copytree" "$usrSrc" "$trees/usrcopy"; fi
echo "$usrSrc" >"$res/usrcopy.source"
if need usr; then "$bin/gentree" usr "$usr" "$trees/usr"; fi
if need bigdir; then "$bin/gentree" bigdir "$big" "$trees/bigdir"; fi
if need deep; then "$bin/gentree" deep 4 "$trees/deep"; fi  # seen from "/etc": 4 bytes
# The lister series' alone: the walkers by path cannot reach its depths.
if want list; then "$bin/gentree" chain 3000 "$trees/chain"; fi
for n in $scale; do
  if need "scale-$n"; then "$bin/gentree" usr "$n" "$trees/scale-$n"; fi
done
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

# The parallel walk (the library's, with Options::threads) and fd, on the
# trees of parTrees only, interleaved with the contenders above. fd is
# unsorted and takes no metadata unless a filter needs it:
# --changed-within with a bound older than any file is true of every entry
# and makes it take one statx (AT_SYMLINK_NOFOLLOW) of each, as strace -c
# counts; -S would take about two stats of each entry (following links) and
# keep only files. Without -j, fd runs as many threads as there are cores online.
fdStat='--changed-within 100000d'
: >"$res/parallel.contenders"
if [ -x "$bin/walk_parallel" ]; then
  printf 'parallel-%s\t%s %s\n' 1 "$bin/walk_parallel" 1 15 "$bin/walk_parallel" 15 cores "$bin/walk_parallel" 0 \
    >>"$res/parallel.contenders"
  # The same walk looking each entry up from its directory's handle
  # (Lookup::handle), sorted and in the order read, on one thread and 15;
  # and with each read's names looked up right after it (statAsRead).
  printf 'handles-%s\t%s %s\n' 1 "$bin/walk_parallel" "--handles 1" asread-1 "$bin/walk_parallel" "--handles --as-read 1" \
    15 "$bin/walk_parallel" "--handles 15" statread-1 "$bin/walk_parallel" "--stat-as-read 1" \
    statread-asread-1 "$bin/walk_parallel" "--stat-as-read --as-read 1" >>"$res/parallel.contenders"
fi
if command -v fdfind >/dev/null; then
  printf 'fd\tfdfind -u . /etc\nfd-stat\tfdfind -u %s . /etc\n' "$fdStat" >>"$res/parallel.contenders"
fi
cat "$res/contenders" "$res/parallel.contenders" >"$res/contenders+parallel"

: >"$res/stages"

# The lister series: walk-list and peers printing the same lines, measured
# on the trees of listTrees. Six kinds, by the name's suffix after "-list"
# (a thread count, -jN, aside): the line "DEPTH TYPE PATH" with metadata
# (none), with names and types from the directory records (-nostat), three
# levels deep with metadata (-depth3) and without (-depth3-nostat); paths
# alone (-paths); and a format of metadata, "SIZE MODE MTIME PATH" (-meta).
# find and bfs take a stat of every entry only for a predicate or a field
# that needs one: -size with a bound no file reaches, true for all. fd
# prints paths alone, unsorted, on one thread and on 15; its -meta
# contenders take every entry's statx (--changed-within, as in the main
# series) and still print paths. -size: each entry's size and path, "%s %p"
# (a field of metadata with the least formatting). The formats' spaces are written \040,
# which all three read as a space, so that a command stays words separated
# by spaces.
list=$PWD/build/release/works/walk-list/walk-list
fmt='%d\040%y\040%p\n'
mfmt='%s\040%m\040%T@\040%p\n'
sfmt='%s\040%p\n'
always='-size -1000000000k'
cat >"$res/list.contenders" <<EOT
walk	$PWD/build/release/works/walk/walk
walk-list	$list --stat /etc
find-list	find /etc $always -printf $fmt
bfs-list	bfs -S dfs -s /etc $always -printf $fmt
fts-list	$bin/fts_list /etc
walk-list-nostat	$list /etc
find-list-nostat	find /etc -printf $fmt
bfs-list-nostat	bfs -S dfs -s /etc -printf $fmt
fts-list-nostat	$bin/fts_list_nostat /etc
walk-list-depth3	$list --stat --maxdepth 3 /etc
find-list-depth3	find /etc -maxdepth 3 $always -printf $fmt
bfs-list-depth3	bfs -S dfs -s /etc -maxdepth 3 $always -printf $fmt
fts-list-depth3	$bin/fts_list /etc 3
walk-list-depth3-nostat	$list --maxdepth 3 /etc
find-list-depth3-nostat	find /etc -maxdepth 3 -printf $fmt
bfs-list-depth3-nostat	bfs -S dfs -s /etc -maxdepth 3 -printf $fmt
fts-list-depth3-nostat	$bin/fts_list_nostat /etc 3
walk-list-nostat-j15	$list -j 15 /etc
walk-list-paths	$list --printf %p\n /etc
walk-list-paths-j15	$list -j 15 --printf %p\n /etc
find-list-paths	find /etc
bfs-list-paths	bfs -S dfs -s /etc
fd-list-paths-j1	fdfind -u -j 1 . /etc
fd-list-paths-j15	fdfind -u -j 15 . /etc
walk-list-meta	$list --printf $mfmt /etc
walk-list-meta-j15	$list -j 15 --printf $mfmt /etc
find-list-meta	find /etc -printf $mfmt
bfs-list-meta	bfs -S dfs -s /etc -printf $mfmt
fd-list-meta-j1	fdfind -u -j 1 $fdStat . /etc
fd-list-meta-j15	fdfind -u -j 15 $fdStat . /etc
walk-list-size	$list --printf $sfmt /etc
find-list-size	find /etc -printf $sfmt
bfs-list-size	bfs -S dfs -s /etc -printf $sfmt
EOT

# The tools series: du -sx, the tree hash, find to depth 3 pruning .git and
# the rm -rf dry run, each against the library (1 and 15 threads), fts, nftw
# and std::filesystem, and the GNU tools' nearest commands
# (bench/tools/contenders.sh), on the trees of toolTrees. Before they are
# timed on a tree, bench/tools/check.sh holds every version's output to the
# library's example of its tool: any difference ends the run.
bash bench/tools/contenders.sh "$bin" /etc >"$res/tools.contenders"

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
  find "$dir" | wc -l >"$res/$t.entries"
  if want main && [ "$t" != chain ]; then
    echo "== $t: $r rounds after $w of warm-up"
    c=$res/contenders
    [[ " $parTrees " == *" $t "* ]] && c=$res/contenders+parallel
    s=$SECONDS
    unshare --mount --propagation private bash bench/measure.sh "$dir" "$c" "$res/$t" "$r" "$w" "$cg" "$traced"
    printf '%s\t%d\n' "$t" $((SECONDS - s)) >>"$res/stages"
  fi
  if want list && [[ " $listTrees " == *" $t "* ]]; then
    echo "== $t: the lister series, $r rounds after $w of warm-up"
    s=$SECONDS
    unshare --mount --propagation private bash bench/measure.sh "$dir" "$res/list.contenders" "$res/list/$t" "$r" "$w" 0
    unshare --mount --propagation private bash bench/list-check.sh "$dir" "$res/list.contenders" "$res/list/$t/lines.tsv"
    printf '%s\t%d\n' "list-$t" $((SECONDS - s)) >>"$res/stages"
  fi
  if want tools && [[ " $toolTrees " == *" $t "* ]]; then
    tr=$r tw=$w
    [ "$t" = "$largest" ] && tr=$largeRounds tw=1
    echo "== $t: the tools series, checked, then $tr rounds after $tw of warm-up"
    s=$SECONDS
    mkdir -p "$res/tools/$t"
    unshare --mount --propagation private bash bench/tools/check.sh "$res/tools.contenders" "$bin" /etc \
      "$res/tools/$t/check.tsv" "$dir"
    unshare --mount --propagation private bash bench/measure.sh "$dir" "$res/tools.contenders" "$res/tools/$t" "$tr" "$tw" 0 -
    printf '%s\t%d\n' "tools-$t" $((SECONDS - s)) >>"$res/stages"
  fi
done

# Against threads: the parallel walk (walk_parallel N, the library's walk
# with Options::threads = N), walk-list printing paths (list-jN), fd with
# metadata (fd-stat-jN) and fd printing paths (fd-jN), at each thread
# count, interleaved; on the trees of threadTrees. No strace or callgrind:
# the main series has them for these very commands.
if want threads && [ -x "$bin/walk_parallel" ]; then
  threads=${WALK_BENCH_THREADS:-1 2 4 8 15}
  for n in $threads; do
    printf 'threads-%d\t%s %d\n' "$n" "$bin/walk_parallel" "$n"
    printf 'list-j%d\t%s -j %d --printf %%p\\n /etc\n' "$n" "$list" "$n"
    printf 'cpu-j%d\t%s %d\n' "$n" "$bin/spin" "$n"
    printf 'walkcopies-j%d\t%s %d %s --handles 1 /etc\n' "$n" "$bin/spin" "$n" "$bin/walk_parallel"
    if command -v fdfind >/dev/null; then
      printf 'fd-stat-j%d\tfdfind -u -j %d %s . /etc\n' "$n" "$n" "$fdStat"
      printf 'fd-j%d\tfdfind -u -j %d . /etc\n' "$n" "$n"
    fi
  done >"$res/threads.contenders"
  for t in $threadTrees; do
    r=$rounds w=$warmup
    [ "$t" = "$largest" ] && r=$largeRounds w=1
    echo "== threads on $t: $threads; $r rounds after $w of warm-up"
    s=$SECONDS
    unshare --mount --propagation private bash bench/measure.sh "$trees/$t" "$res/threads.contenders" \
      "$res/threads-$t" "$r" "$w" 0 -
    printf 'threads-%s\t%d\n' "$t" $((SECONDS - s)) >>"$res/stages"
  done
fi

# Cold cache: the /usr-shaped tree on ext4 on a loop device, mounted anew
# after the page cache is dropped before every run (bench/cold.sh). No
# warm-up: every run is a first one.
if want cold; then
  {
    printf 'parallel-1\t%s 1\n' "$bin/walk_parallel"
    printf 'parallel-15\t%s 15\n' "$bin/walk_parallel"
    printf 'fd-stat-j15\tfdfind -u -j 15 %s . /etc\n' "$fdStat"
    printf 'fd\tfdfind -u . /etc\n'
    printf 'find\tfind /etc -mtime +100000\n'
  } >"$res/cold.contenders"
  echo "== cold cache on usr: $coldRounds rounds"
  s=$SECONDS
  mkdir -p "$res/cold"
  if ! [ -x "$bin/walk_parallel" ] || ! command -v fdfind >/dev/null; then
    echo "walk_parallel or fdfind is missing" >"$res/cold/skipped"
  elif ! unshare --mount --propagation private bash bench/cold.sh "$trees/usr" "$res/cold.contenders" "$res/cold" "$coldRounds" 0; then
    # The rest of the report still stands; the failure is told there.
    echo "bench/cold.sh failed (its messages are in the run's output)" >"$res/cold/skipped"
  fi
  printf 'cold\t%d\n' $((SECONDS - s)) >>"$res/stages"
fi

out=docs
[ $quick = 1 ] || [ $partial = 1 ] && out=$res
mkdir -p "$out"
printf 'total\t%d\n' $((SECONDS - start)) >>"$res/stages"
bash bench/report.sh "$res" "$out"
echo "== wrote $out/benchmarks.md and its plots in $((SECONDS - start)) s"
