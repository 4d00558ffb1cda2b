#!/usr/bin/env bash
# Writes benchmarks.md and its plots from run.sh's results.
#   report.sh RESULTS OUTDIR
# Plots (PNG, beside benchmarks.md):
#   benchmarks.png          each contender's wall time over the floor's, per tree
#   benchmarks-ir.png       user-space instructions per entry, per tree
#   benchmarks-scaling.png  wall time per entry against tree size
#   benchmarks-threads.png  wall time against threads, only when measured
# Without the walkers' results (run.sh --only threads,tools,cold), only the
# series measured: the threads, tools and cold-cache sections. The tools
# series' part is bench/report-tools.sh.
# shellcheck disable=SC2086  # lists of names (trees, contenders) are split into words on purpose
set -euo pipefail
res=$1 out=$2
md=$out/benchmarks.md
# Every contender that walks the tree (the no-op programs only start up).
walkers="floor floor-static floor-unsorted fts fts-bytes nftw std-fs find du bfs"
# Those that visit in the walk's order: sorted by byte value, depth first.
sameOrder="floor floor-static fts-bytes bfs"
# The walk's speed targets: wall time over the floor's, per tree.
declare -A wallTarget=([etc]=0.88 [usr]=0.90 [bigdir]=0.80 [deep]=1.00)
declare -A irTarget=([usr]=0.45 [bigdir]=0.20)
rssTarget=760     # KiB, "/etc"
flatTarget=1.10   # highest over lowest time per entry, 10^5 to 10^6 entries
flatRounds=7      # rounds needed at every size of that range

# The trees the walkers were measured on (every tree has its .entries).
trees=$(cd "$res" && for f in *.entries; do if [ -s "${f%.entries}/times.tsv" ]; then echo "${f%.entries}"; fi; done |
  awk '{k = $0 ~ /^scale-/ ? 9 : ($0 == "etc" ? 1 : ($0 == "usrcopy" ? 2 : ($0 == "usr" ? 3 : ($0 == "bigdir" ? 4 : 5)))); print k, length($0), $0}' |
  sort -k1,1n -k2,2n -k3 | cut -d' ' -f3)
scaleTrees=$(echo "$trees" | grep '^scale-' || true)
contenders=$(cut -f1 "$res/contenders")
plotted=$(echo "$contenders" | grep -v '^noop-' || true)
# The parallel walk and fd, measured beside them on some trees only.
parallel=$(cut -f1 "$res/parallel.contenders" 2>/dev/null || true)

entries() { cat "$res/$1.entries"; }
# col TREE CONTENDER COLUMN: a field of the runner's line (3 = median wall,
# 4 and 5 its quartiles, 2 the rounds, 18 the median peak RSS).
col() { awk -F'\t' -v n="$2" -v c="$3" '$1 == n { print $c }' "$res/$1/times.tsv"; }
fastestPeer() { # TREE PEERS...: the peer with the lowest median wall, and its wall
  local t=$1 best="" bestWall=""
  shift
  for p in "$@"; do
    w=$(col "$t" "$p" 3)
    [ -n "$w" ] || continue  # not measured on this tree
    if [ -z "$bestWall" ] || awk -v a="$w" -v b="$bestWall" 'BEGIN { exit !(a < b) }'; then best=$p bestWall=$w; fi
  done
  echo "$best $bestWall"
}
# listPeer TREE CONTENDER: the fastest peer of the contender's kind (its
# name after "-list", a thread count aside) and its wall.
listPeer() {
  local kind=${2#*-list}
  kind=$(sed -E 's/-j[0-9]+$//' <<<"$kind")
  fastestPeer "$1" "find-list$kind" "bfs-list$kind" "fts-list$kind" "fd-list$kind-j1" "fd-list$kind-j15"
}
# listTarget TREE CONTENDER PEERS TEXT: a row of the listing targets, met
# when the contender's median is below every peer's.
listTarget() {
  local p pw r
  read -r p pw <<<"$(fastestPeer "$1" $3)"
  r=$(ratio "$(col "$1" "$2" 3)" "$pw")
  [ -n "$r" ] || return 0
  echo "| $4 | $r× the fastest ($p) | $(below1 "$r") |"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print ""; else printf "%.3f", a / b }'; }
ir() { if [ -s "$res/$1/$2.ir" ]; then cat "$res/$1/$2.ir"; fi; }
perEntry() { awk -v a="$1" -v n="$2" -v f="${3:-%.0f}" 'BEGIN { printf f, a / n }'; }
# calls TREE CONTENDER KIND: how many calls of that kind strace -c counted.
# Empty when that contender was not traced on that tree.
calls() {
  [ -s "$res/$1/$2.strace" ] || return 0
  awk -v k="$3" '$NF == k && $1 ~ /^[0-9.]+$/ { print $4; f = 1 } END { if (!f) print 0 }' "$res/$1/$2.strace"
}
# The calls by kind, most first: "newfstatat 1305, getdents64 ... (+ 9 kinds, 24 calls)".
callSummary() {
  [ -s "$res/$1/$2.strace" ] || return 0
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $4, $NF }' "$res/$1/$2.strace" | sort -k1,1nr |
    awk '{ if (NR <= 4) s = s (s == "" ? "" : ", ") $2 " " $1; else { k++; n += $1 } }
         END { if (k) s = s sprintf(" (+%d kinds, %d calls)", k, n); print s }'
}
met() { awk -v v="$1" -v t="$2" 'BEGIN { print (v != "" && v <= t ? "met" : "not met") }'; }
below1() { awk -v v="$1" 'BEGIN { print (v != "" && v < 1 ? "met" : "not met") }'; }
fastest() { # TREE CONTENDERS...: the one with the lowest median wall, and its wall
  local t=$1 best="" bestWall="" w
  shift
  for p in "$@"; do
    w=$(col "$t" "$p" 3)
    if [ -z "$bestWall" ] || awk -v a="$w" -v b="$bestWall" 'BEGIN { exit !(a < b) }'; then best=$p bestWall=$w; fi
  done
  echo "$best $bestWall"
}
# The walk's place among every walking contender, by median wall: "3 of 11".
place() {
  local t=$1 w
  w=$(col "$t" walk 3)
  for p in $walkers; do col "$t" "$p" 3; done | awk -v w="$w" '$1 < w { k++ } END { printf "%d of %d", k + 1, NR + 1 }'
}
title() {
  case $1 in
    etc) echo "\"/etc\": a copy of this machine's /etc" ;;
    usr) echo "A /usr-shaped tree" ;;
    usrcopy) echo "A copy of this machine's $(cat "$res/usrcopy.source" 2>/dev/null || echo /usr): its names and shape, every file empty" ;;
    bigdir) echo "One directory of $(($(entries bigdir) - 1)) names of 8-40 bytes" ;;
    deep) echo "The deepest chain: a directory and a file at every level, longest path 4,095 bytes" ;;
    chain) echo "A chain of 3,000 directories and a file at every level, paths to 6,002 bytes" ;;
    scale-*) echo "Scaling series: ${1#scale-} entries" ;;
  esac
}
# A short name for plots and the summary.
short() {
  case $1 in
    etc) echo '"/etc"' ;;
    usr) echo "/usr-shaped" ;;
    usrcopy) echo "$(cat "$res/usrcopy.source" 2>/dev/null || echo /usr) copy" ;;
    bigdir) echo "wide directory" ;;
    deep) echo "deep chain" ;;
    chain) echo "3,000-level chain" ;;
    scale-*) echo "scaling ${1#scale-}" ;;
  esac
}
duration() { awk -v s="$1" 'BEGIN { if (s >= 60) printf "%d min %d s", s / 60, s % 60; else printf "%d s", s }'; }
stage() { awk -F'\t' -v t="$1" '$1 == t { print $2 }' "$res/stages" 2>/dev/null; }

# The tools series: toolTrees, toolsSummary, toolsSection.
# shellcheck source=bench/report-tools.sh
. "$(dirname "$0")/report-tools.sh"
# The trees of the lister series, in their order.
listTrees=$(for t in etc usrcopy usr bigdir chain; do [ -s "$res/list/$t/times.tsv" ] && echo "$t"; done || true)
# The sizes of the scaling series from 10^5 to 10^6 entries, for flatness.
flatTrees=$(for t in $scaleTrees; do n=${t#scale-}; [ "$n" -ge 100000 ] && [ "$n" -le 1000000 ] && echo "$t"; done || true)
threadTrees=$(for d in "$res"/threads-*; do if [ -s "$d/times.tsv" ]; then basename "$d"; fi; done |
  awk '{ print ($0 == "threads-usrcopy" ? 0 : ($0 == "threads-usr" ? 1 : 2)), $0 }' | sort -k1,1n -k2 | cut -d' ' -f2)
# Trees with the parallel walk beside the others, in the trees' order.
parTrees=$(for t in $trees; do [ -n "$(col "$t" parallel-15 3)" ] && echo "$t"; done || true)
# The threads series' kinds: the name's prefix before the thread count.
threadKinds="threads- list-j fd-stat-j fd-j"
kindLabel() {
  case $1 in
    threads-) echo "walk" ;;
    list-j) echo "walk-list -j N, paths" ;;
    fd-stat-j) echo "fd -u -j N, with metadata" ;;
    fd-j) echo "fd -u -j N, paths" ;;
  esac
}
# cpuSpeedUp DIR N: what N copies of the CPU-bound loop gain over one,
# N times one copy's median over N copies'.
cpuSpeedUp() { copiesSpeedUp "$1" "$2" cpu-j; }
# copiesSpeedUp DIR N KIND: the same for N copies of KIND (cpu-j: the loop;
# walkcopies-j: the walk by handle on one thread).
copiesSpeedUp() { awk -v a="$(col "$1" "${3}1" 3)" -v b="$(col "$1" "$3$2" 3)" -v n="$2" 'BEGIN { if (a != "" && b > 0) print n * a / b }'; }
# machineShare ONE N REF: a walk's speed-up (its median at one thread, ONE,
# over N's) as a share of the machine's (REF, cpuSpeedUp's); empty if unknown.
machineShare() { awk -v a="$1" -v b="$2" -v r="$3" 'BEGIN { if (a != "" && b > 0 && r > 0) printf "%.0f %%", 100 * (a / b) / r }'; }
# threadCounts DIR: the thread counts measured, ascending.
threadCounts() { awk -F'\t' '$1 ~ /^threads-[0-9]+$/ { print substr($1, 9) }' "$res/$1/times.tsv" | sort -n; }
cold=$res/cold
coldInfo() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$cold/info" 2>/dev/null; }

# --- Plot data -------------------------------------------------------------
# ratio.dat: per tree a block of "name ratio lower upper colour" (wall over
# the floor's median; the quartiles over the same median).
colour() {
  case $1 in
    walk) echo 0xd62728 ;;
    floor*) echo 0x8c8c8c ;;
    parallel-*) echo 0xff7f0e ;;
    *) echo 0x4a7ab8 ;;
  esac
}
: >"$res/ratio.dat"
: >"$res/ir.dat"
irTrees=""
for t in $trees; do
  f=$(col "$t" floor 3)
  for c in $plotted $(echo "$parallel" | grep '^parallel-' || true); do
    awk -F'\t' -v n="$c" -v f="$f" -v k="$(colour "$c")" '$1 == n { printf "%s %.4f %.4f %.4f %d\n", n, $3 / f, $4 / f, $5 / f, k }' \
      "$res/$t/times.tsv" >>"$res/ratio.dat"
  done
  printf '\n\n' >>"$res/ratio.dat"
  if [ -n "$(ir "$t" walk)" ]; then
    irTrees="$irTrees $t"
    for c in $plotted; do
      v=$(ir "$t" "$c")
      [ -n "$v" ] && echo "$c $(perEntry "$v" "$(entries "$t")" %.1f) $(colour "$c")" >>"$res/ir.dat"
    done
    printf '\n\n' >>"$res/ir.dat"
  fi
done
# scaling.dat: per contender a block of "entries ns-per-entry lower upper".
: >"$res/scaling.dat"
for c in $plotted; do
  for t in $scaleTrees; do
    awk -F'\t' -v c="$c" -v n="$(entries "$t")" '$1 == c { printf "%d %.1f %.1f %.1f\n", n, $3 * 1e6 / n, $4 * 1e6 / n, $5 * 1e6 / n }' \
      "$res/$t/times.tsv" >>"$res/scaling.dat"
  done
  printf '\n\n' >>"$res/scaling.dat"
done
# threads.dat: per tree and kind a block of "threads median lower upper",
# wall times in ms; threads.idx names the blocks: tree, kind.
: >"$res/threads.dat"
: >"$res/threads.idx"
for d in $threadTrees; do
  base=$(threadCounts "$d" | head -1)
  for k in $threadKinds; do
    one=$(col "$d" "$k$base" 3)
    [ -n "$one" ] || continue
    awk -F'\t' -v k="$k" 'index($1, k) == 1 && substr($1, length(k) + 1) ~ /^[0-9]+$/ {
        printf "%d %.3f %.3f %.3f\n", substr($1, length(k) + 1), $3, $4, $5 }' \
      "$res/$d/times.tsv" | sort -n >>"$res/threads.dat"
    printf '\n\n' >>"$res/threads.dat"
    echo "$d $k" >>"$res/threads.idx"
  done
done

# --- The parallel walk's sections -------------------------------------------
ratioX() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print ""; else printf "%.2f×", a / b }'; }
ms() { [ -z "$1" ] || printf '%.2f' "$1"; }

# In the summary: the parallel walk against its one-thread run and fd
# on each tree, in the cold-cache series, and its best speed-up.
parallelSummary() {
  local t n one par cores fd fds
  [ -n "$parTrees" ] || [ -s "$cold/times.tsv" ] || [ -s "$cold/skipped" ] || [ -n "$threadTrees" ] || return 0
  echo
  echo "### The parallel walk"
  if [ -n "$parTrees" ]; then
    echo
    echo "\`walk_parallel N\` (the library's walk with \`Options::threads = N\`, every entry's metadata, the"
    echo "visits in the sequential walk's order) with 15 threads and with one per core (0, here $(nproc)), against"
    echo "the same walk on one thread and against fd (\`fdfind -u\`, unsorted, one thread per core), without"
    echo "metadata and with every entry's forced: the speed-up is one thread's median wall time over N's;"
    echo "× fd is the 15 threads' median over fd's (below 1 is faster), all in the tree's interleaved run."
    echo
    echo "| tree | entries | 1 thread ms | 15 threads ms | speed-up | speed-up, one per core | fd -u ms | × fd -u | fd with metadata ms | × fd with metadata | peak RSS KiB, 1 / 15 threads |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for t in $parTrees; do
      n=$(entries "$t")
      one=$(col "$t" parallel-1 3) par=$(col "$t" parallel-15 3) cores=$(col "$t" parallel-cores 3)
      fd=$(col "$t" fd 3) fds=$(col "$t" fd-stat 3)
      echo "| $(short "$t") | $n | $(ms "$one") | $(ms "$par") | $(ratioX "$one" "$par") | $(ratioX "$one" "$cores") | $(ms "$fd") | $(ratioX "$par" "$fd") | $(ms "$fds") | $(ratioX "$par" "$fds") | $(col "$t" parallel-1 18) / $(col "$t" parallel-15 18) |"
    done
  fi
  if [ -n "$parTrees" ] && [ -n "$(col "$(echo $parTrees | cut -d' ' -f1)" handles-1 3)" ]; then
    echo
    echo "### Lookups from a directory's handle"
    echo
    echo "The same walk with \`Options::lookup = Lookup::handle\` (\`walk_parallel --handles\`): each entry's"
    echo "\`fstatat\` and each directory's \`openat\` by one name from its directory's handle, not by its path;"
    echo "sorted, in the order read (\`--as-read\`), and on 15 threads; with each read's names looked up right after"
    echo "it (\`Options::statAsRead\`, \`--stat-as-read\`), sorted and in the order read; beside the walk by path on one thread,"
    echo "nftw (\`FTW_PHYS\`, unsorted, from its handles too) and bfs (\`-s\`, sorted). × nftw is the median"
    echo "over nftw's; µs an entry is the walk by handle's time over the tree's entries. The machine's"
    echo "own speed-up is that of 15 copies of a CPU-bound loop over one (\`bench/spin.c\`, 15 × one copy's"
    echo "time over 15 copies'), measured in the threads series' run on the same tree, where it ran; beside it, the same"
    echo "for 15 copies of the walk by handle on one thread (\`spin 15 walk_parallel --handles 1\`): what the machine gives"
    echo "that work, its system calls and memory traffic included."
    echo
    echo "| tree | by path ms | by handle ms | µs an entry | in the order read ms | nftw ms | bfs -s ms | by handle × nftw | in the order read × nftw | metadata as read ms | × nftw | and in the order read ms | × nftw | 15 threads ms | speed-up over one | the machine's, 15 copies | share of the machine's | 15 copies of the walk by handle | share of theirs |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for t in $parTrees; do
      one=$(col "$t" parallel-1 3) h=$(col "$t" handles-1 3) ha=$(col "$t" handles-asread-1 3) h15=$(col "$t" handles-15 3)
      sr=$(col "$t" handles-statread-1 3) sra=$(col "$t" handles-statread-asread-1 3)
      nf=$(col "$t" nftw 3) bf=$(col "$t" bfs 3) ref="" share=""
      if [ -s "$res/threads-$t/times.tsv" ] && [ -n "$(col "threads-$t" cpu-j15 3)" ]; then
        ref=$(cpuSpeedUp "threads-$t" 15)
        share=$(machineShare "$h" "$h15" "$ref")
        ref=$(awk -v r="$ref" 'BEGIN { printf "%.2f×", r }')
      fi
      wref="" wshare=""
      if [ -s "$res/threads-$t/times.tsv" ] && [ -n "$(col "threads-$t" walkcopies-j15 3)" ]; then
        wref=$(copiesSpeedUp "threads-$t" 15 walkcopies-j)
        wshare=$(machineShare "$h" "$h15" "$wref")
        wref=$(awk -v r="$wref" 'BEGIN { printf "%.2f×", r }')
      fi
      echo "| $(short "$t") | $(ms "$one") | $(ms "$h") | $(awk -v a="$h" -v n="$(entries "$t")" 'BEGIN { if (a != "") printf "%.2f", 1000 * a / n }') | $(ms "$ha") | $(ms "$nf") | $(ms "$bf") | $(ratioX "$h" "$nf") | $(ratioX "$ha" "$nf") | $(ms "$sr") | $(ratioX "$sr" "$nf") | $(ms "$sra") | $(ratioX "$sra" "$nf") | $(ms "$h15") | $(ratioX "$h" "$h15") | $ref | $share | $wref | $wshare |"
    done
  fi
  if [ -s "$cold/times.tsv" ]; then
    one=$(col cold parallel-1 3) par=$(col cold parallel-15 3)
    echo
    echo "Cold cache ([below](#cold-cache-the-usr-shaped-tree-on-ext4-mounted-afresh)): 15 threads took $(ms "$par") ms against one thread's"
    echo "$(ms "$one") ms, a speed-up of $(ratioX "$one" "$par"); their time is $(ratioX "$par" "$(col cold fd-stat-j15 3)") fd's with metadata (\`-j 15\`), $(ratioX "$par" "$(col cold fd 3)") fd's"
    echo "without and $(ratioX "$par" "$(col cold find 3)") GNU find's."
  elif [ -s "$cold/skipped" ]; then
    echo
    echo "Cold cache: not measured on this machine ($(cat "$cold/skipped"))."
  fi
  if [ -n "$threadTrees" ]; then
    echo
    printf 'Against threads ([below](#speed-up-against-threads)): '
    for d in $threadTrees; do
      awk -F'\t' -v base="$(col "$d" "threads-$(threadCounts "$d" | head -1)" 3)" -v t="$(short "${d#threads-}")" \
        '$1 ~ /^threads-[0-9]+$/ && (best == "" || base / $3 > best) { best = base / $3; at = substr($1, 9) }
         END { printf "%s up to %.2f× (at %d thread%s)", t, best, at, at == 1 ? "" : "s" }' "$res/$d/times.tsv"
      [ "$d" = "$(echo "$threadTrees" | tail -1)" ] && echo "." || printf '; '
    done
  fi
}

# In the summary: walk-list against its peers on the first tree of the
# lister series that is not "/etc".
listSummary() {
  local t lt
  t=$(echo "$listTrees" | grep -v '^etc$' | head -1)
  [ -n "$t" ] || return 0
  lt=list/$t
  echo
  echo "### walk-list"
  echo
  echo "On the $(short "$t") ($(entries "$t") entries; [like for like](#like-for-like)): walk-list's default"
  echo "line took $(ms "$(col "$lt" walk-list-nostat 3)") ms against $(ms "$(col "$lt" find-list-nostat 3)") ms for GNU find and $(ms "$(col "$lt" bfs-list-nostat 3)") ms for bfs -s"
  echo "printing the same lines; paths on 15 threads $(ms "$(col "$lt" walk-list-paths-j15 3)") ms against fd's $(ms "$(col "$lt" fd-list-paths-j15 3)") ms (\`-j 15\`,"
  echo "unsorted); \`%s %m %T@ %p\` $(ms "$(col "$lt" walk-list-meta 3)") ms against find's $(ms "$(col "$lt" find-list-meta 3)") ms."
}

threadsSection() {
  local d counts base n k one
  [ -n "$threadTrees" ] || return 0
  echo
  echo "## Speed-up against threads"
  echo
  echo "Each contender's median wall time at the fewest threads over its median at N threads, and that"
  echo "median in parentheses: the walk is \`walk_parallel N\` (the library's walk with"
  echo "\`Options::threads = N\`, every entry's metadata); walk-list prints every path, sorted"
  printf '%s\n' "(\`walk-list -j N --printf '%p\\n'\`); fd is \`fdfind -u -j N\`, printing paths unsorted, with every"
  echo "entry's metadata forced (\`--changed-within 100000d\`) and without. \"walk ÷ fd\" is the walk's"
  echo "median over fd's with metadata at the same N, \"walk-list ÷ fd\" walk-list's over fd's printing"
  echo "paths (below 1 is faster). All of a tree's contenders interleaved in one run;"
  echo "$(for d in $threadTrees; do printf '%s rounds on %s, ' "$(col "$d" "threads-$(threadCounts "$d" | head -1)" 2)" "$(short "${d#threads-}")"; done | sed 's/, $//')."
  for d in $threadTrees; do
    counts=$(threadCounts "$d")
    base=$(echo "$counts" | head -1)
    echo
    echo "### $(short "${d#threads-}") ($(entries "${d#threads-}") entries)"
    echo
    echo "| contender |$(for n in $counts; do printf ' %s |' "$n $([ "$n" = 1 ] && echo thread || echo threads)"; done)"
    echo "|---|$(for n in $counts; do printf -- '---:|'; done)"
    for k in $threadKinds; do
      one=$(col "$d" "$k$base" 3)
      [ -n "$one" ] || continue
      printf '| %s |' "$(kindLabel "$k")"
      for n in $counts; do printf ' %s (%s ms) |' "$(ratioX "$one" "$(col "$d" "$k$n" 3)")" "$(ms "$(col "$d" "$k$n" 3)")"; done
      echo
    done
    if [ -n "$(col "$d" cpu-j1 3)" ]; then
      printf '| the machine: N copies of a CPU-bound loop |'
      for n in $counts; do printf ' %.2f× (%s ms) |' "$(cpuSpeedUp "$d" "$n")" "$(ms "$(col "$d" "cpu-j$n" 3)")"; done
      echo
      printf "| the walk's share of the machine's |"
      for n in $counts; do printf ' %s |' "$(machineShare "$(col "$d" "threads-$base" 3)" "$(col "$d" "threads-$n" 3)" "$(cpuSpeedUp "$d" "$n")")"; done
      echo
    fi
    if [ -n "$(col "$d" walkcopies-j1 3)" ]; then
      printf '| the machine: N copies of the walk by handle on one thread |'
      for n in $counts; do printf ' %.2f× (%s ms) |' "$(copiesSpeedUp "$d" "$n" walkcopies-j)" "$(ms "$(col "$d" "walkcopies-j$n" 3)")"; done
      echo
    fi
    if [ -n "$(col "$d" "fd-stat-j$base" 3)" ]; then
      printf '| walk ÷ fd with metadata |'
      for n in $counts; do printf ' %s |' "$(ratioX "$(col "$d" "threads-$n" 3)" "$(col "$d" "fd-stat-j$n" 3)")"; done
      echo
    fi
    if [ -n "$(col "$d" "fd-j$base" 3)" ] && [ -n "$(col "$d" "list-j$base" 3)" ]; then
      printf '| walk-list ÷ fd, paths |'
      for n in $counts; do printf ' %s |' "$(ratioX "$(col "$d" "list-j$n" 3)" "$(col "$d" "fd-j$n" 3)")"; done
      echo
    fi
  done
}

coldSection() {
  local one name cmd prog
  [ -s "$cold/times.tsv" ] || [ -s "$cold/skipped" ] || return 0
  echo
  echo "## Cold cache: the /usr-shaped tree on ext4, mounted afresh"
  echo
  if [ -s "$cold/skipped" ]; then
    echo "Not measured on this machine: $(cat "$cold/skipped")."
    return 0
  fi
  echo "The /usr-shaped tree ($(coldInfo entries) entries) copied into an ext4 image of $(coldInfo image) on a loop"
  echo "device (direct I/O $(coldInfo dio)), the image file itself on $(coldInfo backing). Before every run, untimed, the"
  echo "image is unmounted, the page cache dropped (\`sync; echo 3 > /proc/sys/vm/drop_caches\`), the"
  echo "contender run once on this machine's own /etc (so that its program and libraries are read"
  echo "back, not the tree), and the image mounted read-only on /etc: each run reads the tree's"
  echo "directories and inodes from the device. $(coldInfo rounds) rounds, interleaved, no warm-up. \"× 1 thread\""
  echo "is the median wall time over that of \`walk_parallel 1\`."
  case $(coldInfo backing) in
    tmpfs* | ramfs*)
      echo "The image file was on a file system in memory: only the file system's own caches were cold,"
      echo "its device's blocks came back from memory (set WALK_BENCH_COLD_DIR to a directory on a disk)." ;;
  esac
  echo
  echo "| contender | command | wall ms | spread ms | × 1 thread | user ms | sys ms | peak RSS KiB |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
  one=$(col cold parallel-1 3)
  while IFS=$'\t' read -r name cmd; do
    prog=${cmd%% *}
    cmd=${prog##*/}${cmd#"$prog"}  # the program without its directory
    awk -F'\t' -v n="$name" -v one="$one" -v cmd="$cmd" \
      '$1 == n { printf "| %s | `%s` | %.2f | %.2f-%.2f | %.3f | %.2f | %.2f | %d |\n", n, cmd, $3, $4, $5, $3 / one, $8, $13, $18 }' \
      "$cold/times.tsv"
  done <"$res/cold.contenders"
}

machineSection() {
  local total
  echo
  echo "## Machine"
  echo
  echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores online"
  echo "- Kernel: $(uname -sr); C library: $(ldd --version | head -1 | sed 's/^ldd //')"
  echo "- Compilers: $(gcc --version | head -1); trees on tmpfs ($(df -h /dev/shm | awk 'NR == 2 { print $2 }'))"
  total=$(stage total)
  if [ -n "$total" ]; then
    echo "- The suite took $(duration "$total"): $( {
        for t in $trees; do [ -z "$(stage "$t")" ] || printf '%s %s, ' "$(short "$t")" "$(duration "$(stage "$t")")"; done
        for d in $threadTrees; do [ -z "$(stage "$d")" ] || printf 'threads on %s %s, ' "$(short "${d#threads-}")" "$(duration "$(stage "$d")")"; done
        for t in $toolTrees; do [ -z "$(stage "tools-$t")" ] || printf 'tools on %s %s, ' "$(short "$t")" "$(duration "$(stage "tools-$t")")"; done
        [ -z "$(stage cold)" ] || printf 'cold cache %s, ' "$(duration "$(stage cold)")"
      } | sed 's/, $//'), the rest building and making the trees."
  fi
}

# How the parallel walk and fd are measured beside the others.
parallelBullet() {
  echo "- The parallel walk: \`bench/walk_parallel N\` (static), the library's \`walkTree\` with"
  echo "  \`Options{.threads = N}\` and every other option at its default (each entry's lstat, names in"
  echo "  byte order), its visitor counting the entries and summing st_size: \`parallel-1\`, \`parallel-15\`"
  echo "  and \`parallel-cores\` (0: one thread per online core). fd is Debian's fd-find, \`fdfind -u . /etc\`"
  echo "  (hidden and ignored entries too; unsorted; one thread per core unless \`-j N\`), without metadata"
  echo "  (\`fd\`) and with it (\`fd-stat\`: \`--changed-within 100000d\`, true of every entry, which makes it"
  echo "  take one statx of each, AT_SYMLINK_NOFOLLOW, as strace counts; a size filter would take about"
  echo "  two stats of each entry, following links, and keep only files). They join the others on \"/etc\", the /usr-shaped"
  echo "  tree, the wide directory and the largest scaling tree, in the same interleaved run. The"
  echo "  parallel walk is orange in the plot of ratios; fd appears in the tables only (on a small tree"
  echo "  the start of its threads alone can take many times the floor's whole walk)."
}

# benchmarks-threads.png: wall time against threads, a panel per tree
# and a line per kind (the same colours in every panel); removed when not
# measured.
threadsPlot() {
  local i d td k c n hi first
  if [ ! -s "$res/threads.idx" ]; then
    rm -f "$out/benchmarks-threads.png"
    return 0
  fi
  n=$(echo $threadTrees | wc -w)
  {
    printf 'set terminal pngcairo size %d,560 font "DejaVu Sans,10"\n' $((n * 520))
    echo "set output \"$out/benchmarks-threads.png\""
    printf 'set multiplot layout 1,%d title "Wall time against threads: median, whiskers the interquartile range; lower is faster" font ",12"\n' "$n"
    echo 'set xlabel "threads"'
    echo 'set ylabel "ms"'
    echo 'set logscale x 2'
    echo 'set logscale y'
    echo 'set grid xtics ytics mytics'
    echo 'set key top right font ",9"'
    hi=$(awk 'NF == 4 { print $1 }' "$res/threads.dat" | sort -n | tail -1)
    echo "set xrange [0.8:$hi * 1.25]"
    for d in $threadTrees; do
      echo "set title \"$(short "${d#threads-}" | sed 's/"/\\"/g') ($(entries "${d#threads-}") entries)\""
      printf 'plot '
      i=0 first=1
      while read -r td k; do
        if [ "$td" = "$d" ]; then
          case $k in
            threads-) c='#d62728' ;;
            list-j) c='#ff7f0e' ;;
            fd-stat-j) c='#2ca02c' ;;
            *) c='#1f77b4' ;;
          esac
          [ $first = 1 ] || printf ', \\\n  '
          printf '"%s" index %d using 1:2:3:4 with yerrorlines lc rgb "%s" lw 2 pt 7 title "%s"' \
            "$res/threads.dat" "$i" "$c" "$(kindLabel "$k")"
          first=0
        fi
        i=$((i + 1))
      done <"$res/threads.idx"
      echo
    done
    echo 'unset multiplot'
  } >"$res/threads.gp"
  gnuplot "$res/threads.gp"
}

# --- The report ------------------------------------------------------------
# Without the walkers' results, the other series alone.
if [ -z "$trees" ]; then
  {
    echo "# Benchmarks: some series"
    echo
    echo "Generated by \`bash bench/run.sh --only\` on $(date -u +%Y-%m-%d): the series that were asked"
    echo "for, without the walkers' tables."
    echo
    echo "## Summary"
    parallelSummary
    toolsSummary
    if [ -n "$threadTrees" ]; then
      echo
      echo "![wall time of the parallel walk, walk-list and fd against threads](benchmarks-threads.png)"
    fi
    machineSection
    threadsSection
    toolsSection
    coldSection
  } >"$md"
  threadsPlot
  exit 0
fi

# Targets first, into a file, so that the summary can count them.
targets=$res/targets.md
{
  echo "| target | measured | result |"
  echo "|---|---|---|"
  for t in etc usr bigdir deep; do
    r=$(ratio "$(col "$t" walk 3)" "$(col "$t" floor 3)")
    echo "| $(short "$t"): wall ≤ ${wallTarget[$t]}× the floor's | $r× | $(met "$r" "${wallTarget[$t]}") |"
  done
  for t in $trees; do
    read -r p pw <<<"$(fastest "$t" $sameOrder)"
    r=$(ratio "$(col "$t" walk 3)" "$pw")
    echo "| $(short "$t"): faster than every contender in the same order | $r× the fastest of them ($p) | $(below1 "$r") |"
  done
  read -r p pw <<<"$(fastest etc $walkers)"
  r=$(ratio "$(col etc walk 3)" "$pw")
  echo "| \"/etc\": faster than every contender | $r× the fastest ($p) | $(below1 "$r") |"
  for t in usr bigdir; do
    wi=$(ir "$t" walk) fi=$(ir "$t" floor)
    r=$(ratio "$wi" "$fi")
    if [ -n "$r" ]; then
      m="$r× ($wi against $fi; $(perEntry "$wi" "$(entries "$t")") per entry against $(perEntry "$fi" "$(entries "$t")"))"
    else
      m="not counted in this run"
    fi
    echo "| $(short "$t"): user-space instructions ≤ ${irTarget[$t]}× the floor's | $m | $(met "$r" "${irTarget[$t]}") |"
  done
  rss=$(col etc walk 18)
  echo "| \"/etc\": peak RSS ≤ $rssTarget KiB | $rss KiB | $(met "$rss" "$rssTarget") |"
  n=$(echo "$flatTrees" | grep -c . || true)
  if [ "$n" -ge 2 ]; then
    flat=$(for t in $flatTrees; do awk -v w="$(col "$t" walk 3)" -v n="$(entries "$t")" 'BEGIN { print w * 1e6 / n }'; done |
      awk 'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 } END { printf "%.3f", hi / lo }')
    fewest=$(for t in $flatTrees; do col "$t" walk 2; done | sort -n | head -1)
    res10=$(met "$flat" "$flatTarget")
    [ "$fewest" -ge $flatRounds ] || res10="not met (fewer than $flatRounds rounds)"
    echo "| time per entry within 10 % from 10^5 to 10^6 entries, at least $flatRounds rounds at every size | highest / lowest = $flat× over $(echo $flatTrees | sed 's/scale-//g; s/ /, /g') entries; rounds: $(for t in $flatTrees; do col "$t" walk 2; done | paste -sd/) | $res10 |"
  else
    echo "| time per entry within 10 % from 10^5 to 10^6 entries, at least $flatRounds rounds at every size | fewer than two sizes in that range in this run | not met |"
  fi
} >"$targets"
targetsMet=$(grep -c '| met |$' "$targets" || true)
targetsAll=$(($(grep -c '^| ' "$targets") - 1))

{
  echo "# Benchmarks"
  echo
  echo "Generated by \`bash bench/run.sh\` on $(date -u +%Y-%m-%d). Every figure below is measured; the"
  echo "targets at the end are checked against these numbers, never by a timed test."
  echo
  echo "## Summary"
  echo
  echo "The walk's median wall time over the floor's (\`floor\`: the same system calls with the least"
  echo "work, names sorted; below 1 is faster), its place among the $(($(echo $walkers | wc -w) + 1)) walking contenders, the fastest"
  echo "contender, and user-space instructions per entry. $targetsMet of $targetsAll targets are met ([Targets](#targets))."
  echo
  echo "| tree | entries | walk × floor | walk's place | fastest | walk Ir / entry | floor Ir / entry |"
  echo "|---|---:|---:|---|---|---:|---:|"
  for t in $trees; do
    n=$(entries "$t")
    r=$(ratio "$(col "$t" walk 3)" "$(col "$t" floor 3)")
    read -r p pw <<<"$(fastest "$t" walk $walkers)"
    wi=$(ir "$t" walk) fi=$(ir "$t" floor)
    echo "| $(short "$t") | $n | $r× | $(place "$t") | $p ($(ratio "$pw" "$(col "$t" floor 3)")×) | $([ -n "$wi" ] && perEntry "$wi" "$n") | $([ -n "$fi" ] && perEntry "$fi" "$n") |"
  done
  parallelSummary
  listSummary
  toolsSummary
  echo
  echo "![each contender's wall time over the floor's, per tree](benchmarks.png)"
  echo
  echo "![user-space instructions per entry, per tree](benchmarks-ir.png)"
  if [ -n "$scaleTrees" ]; then
    echo
    echo "![wall time per entry against tree size](benchmarks-scaling.png)"
  fi
  if [ -n "$threadTrees" ]; then
    echo
    echo "![wall time of the parallel walk, walk-list and fd against threads](benchmarks-threads.png)"
  fi
  machineSection
  echo
  echo "## How the numbers are taken"
  echo
  echo "- Trees are made by \`bench/gentree\` with a fixed seed on tmpfs (\`/dev/shm\`), in a fresh directory"
  echo "  for each run; \"/etc\" is a copy of this machine's /etc made with \`cp -a\`. The /usr-shaped tree"
  echo "  has wide directories (bin, lib, man3, include: thousands of names each), then nested"
  echo "  directories of mostly few, sometimes hundreds of names, names of 3-40 bytes built from"
  echo "  syllables, versions and suffixes, about a tenth of all entries symbolic links. The scaling"
  echo "  series uses the same shape."
  echo "- Every run happens in a private mount namespace (\`unshare --mount --propagation private\`) with"
  echo "  the tree bind-mounted on \"/etc\", so every contender walks the same paths."
  echo "- \`bench/runner\` runs the contenders interleaved: each round runs each contender once, in an order"
  echo "  shuffled anew, after warm-up rounds; output goes to /dev/null. Wall time is a monotonic clock"
  echo "  around fork and wait4; user and system time and peak RSS come from wait4's rusage. Figures are"
  echo "  medians; the spread is the interquartile range (lower-upper quartile) of wall time."
  echo "- \"× floor\" is the median wall time over that of \`floor\`, the sorted C floor: \`bench/floor.c\`,"
  echo "  the same system calls in the same order as the walk, with the same arguments (newfstatat"
  echo "  AT_SYMLINK_NOFOLLOW of each full path; for a directory openat2 RESOLVE_NO_SYMLINKS, getdents64"
  echo "  with the walk's buffer sizes until 0, close; then its children), names sorted with qsort and"
  echo "  strcmp, linked dynamically. \`floor-static\` is the same linked statically, \`floor-unsorted\` the"
  echo "  same without the sort. The test \`floor_trace\` traces the program and \`floor-static\` on four"
  echo "  trees and holds their calls equal, call by call."
  echo "- In the plot of ratios the bars are medians and the whiskers the interquartile range, both over"
  echo "  the floor's median; the dashed line is the walk's target on that tree. The no-op programs"
  echo "  appear in the tables only."
  echo "- System calls: \`strace -f -c\` of one run; on the largest tree only of the walk and"
  echo "  \`floor-static\` (tracing slows each walk of it to a minute). Instructions: callgrind's Ir"
  echo "  (\`valgrind --tool=callgrind\`), whole process, start-up included, one run; not on the largest"
  echo "  tree. Valgrind 3.19 does not know openat2, so under it the walk and the floor both fall back"
  echo "  to openat with O_NOFOLLOW, as they do on a kernel without openat2."
  echo "- Peers: the C library's fts (FTS_PHYSICAL); fts with a byte-order comparison (strcmp) and"
  echo "  FTS_NOCHDIR, the one peer doing the same job by the same full-path calls; nftw (FTW_PHYS);"
  echo "  std::filesystem::recursive_directory_iterator with symlink_status of each entry; GNU find with"
  echo "  \`-mtime\`, which forces a stat; \`du -s\`; bfs in depth-first sorted mode (\`-S dfs -s\`, with"
  echo "  \`-mtime\`); and no-op programs for the cost of start-up alone."
  [ -z "$parallel" ] || parallelBullet
  echo "- In the walk's order (sorted by byte value, depth first): ${sameOrder// /, }."
  echo "- nftw, du, find and bfs take metadata relative to a directory they hold open; the walk's"
  echo "  contract closes each directory before its children's metadata is taken, so every lstat"
  echo "  resolves the full path. On the deep chain that means up to 2,045 components per lookup, and"
  echo "  those peers are far faster there: the floor shows that this is the contract's cost, not the"
  echo "  walk's."
  for t in $trees; do
    n=$(entries "$t")
    floor=$(col "$t" floor 3)
    echo
    echo "## $(title "$t")"
    echo
    echo "$n entries (the root included); $(col "$t" walk 2) rounds."
    echo
    echo "| contender | wall ms | spread ms | × floor | user ms | sys ms | peak RSS KiB | Ir | Ir / entry | system calls |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    for name in $contenders $parallel; do
      irv=$(ir "$t" "$name")
      pe=""
      [ -n "$irv" ] && pe=$(perEntry "$irv" "$n" %.1f)
      awk -F'\t' -v n="$name" -v f="$floor" -v ir="$irv" -v pe="$pe" -v sc="$(callSummary "$t" "$name")" \
        '$1 == n { printf "| %s | %.2f | %.2f-%.2f | %.3f | %.2f | %.2f | %d | %s | %s | %s |\n",
                   n, $3, $4, $5, $3 / f, $8, $13, $18, ir, pe, sc }' "$res/$t/times.tsv"
    done
  done

  if [ -n "$scaleTrees" ]; then
    echo
    echo "## Time per entry against tree size"
    echo
    echo "| contender | $(for t in $scaleTrees; do printf '%s ns/entry | ' "${t#scale-}"; done)"
    echo "|---|$(for t in $scaleTrees; do printf -- '---:|'; done)"
    for name in $contenders; do
      printf '| %s |' "$name"
      for t in $scaleTrees; do awk -v w="$(col "$t" "$name" 3)" -v n="$(entries "$t")" 'BEGIN { printf " %.0f |", w * 1e6 / n }'; done
      echo
    done
  fi

  threadsSection
  coldSection

  echo
  echo "## Targets"
  echo
  echo "Ratios of medians within this one run; \"the floor\" is \`floor\`, the sorted C floor."
  echo
  cat "$targets"
  echo
  echo "The contenders in the walk's order: ${sameOrder// /, }."
  same=yes
  for t in $trees; do
    [ -s "$res/$t/walk.strace" ] && [ -s "$res/$t/floor-static.strace" ] || same="$same (not traced: $t)"
    for k in newfstatat openat2 getdents64 close; do
      [ "$(calls "$t" walk $k)" = "$(calls "$t" floor-static $k)" ] || same="no ($t, $k)"
    done
  done
  extra=$(awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" && $NF !~ /^(newfstatat|openat2|getdents64|close)$/ { printf "%s%s %s", s, $NF, $4; s = ", " }' "$res/etc/walk.strace")
  echo
  echo "System calls: the walk's newfstatat, openat2, getdents64 and close counts equal \`floor-static\`'s on"
  echo "every tree: $same. The static start-up's own on \"/etc\": $extra."
  echo
  echo "Memory beyond \"/etc\": peak RSS $(col bigdir walk 18) KiB on the wide directory (its raw records and"
  echo "one 16-byte slot per name: bounded by the names of the directories on the current descent) and"
  echo "$(col deep walk 18) KiB on the deep chain (one name per level on the descent, and the path)."

  # The lister series, when it was measured: its own contenders and results.
  if [ -n "$listTrees" ]; then
    echo
    echo "## Listing: walk-list and its peers"
    echo
    echo "walk-list and its peers printing the same lines to /dev/null, measured like the walkers above,"
    echo "with \`walk\` (the program, which prints nothing) among them for the cost of formatting and"
    echo "writing the lines. The kinds, each against its own peers:"
    echo
    printf '%s\n' "- paths (\`-paths\`): \`walk-list --printf '%p\\n'\`; \`find /etc\`; \`bfs -S dfs -s /etc\`; fd,"
    echo "  \`fdfind -u . /etc\` (unsorted; it leaves out the root and ends a directory's path with \"/\","
    echo "  taken off before its lines are compared);"
    printf '%s\n' "- the line \"DEPTH TYPE PATH\", find's \`-printf '%d %y %p\\n'\`, names and types from the directory"
    echo "  records (\`-nostat\`): \`walk-list\` (its default); find and bfs with \`-printf\` alone; fts with"
    echo "  FTS_NOSTAT, which takes the metadata of directories only and reports every other entry as"
    echo "  FTS_NSOK, without its type: printed as U;"
    printf '%s\n' "- a format of metadata, \"SIZE MODE MTIME PATH\" (\`-meta\`): \`--printf '%s %m %T@ %p\\n'\` for"
    echo "  walk-list and the same \`-printf\` for find and bfs; fd, which cannot print metadata, with every"
    echo "  entry's statx forced (\`--changed-within 100000d\`), printing paths;"
    printf '%s\n' "- the size and path, \"SIZE PATH\" (\`-size\`): \`--printf '%s %p\\n'\` for walk-list, the same"
    echo "  \`-printf\` for find and bfs: every entry's metadata with the least formatting;"
    echo "- the line with every entry's lstat (no suffix): \`walk-list --stat\`; GNU find and bfs with"
    echo "  \`-size -1000000000k\`, true of every entry, which makes them take it; fts (\`bench/fts_list.c\`:"
    echo "  FTS_PHYSICAL|FTS_NOCHDIR, strcmp, printf of fts_level, the type letter and fts_path);"
    echo "- three levels (\`-depth3\`): \`walk-list --stat --maxdepth 3\`, with metadata; find and bfs with"
    echo "  \`-maxdepth 3\` and \`-size\`; fts with metadata, skipping the directories at level 3;"
    echo "- three levels, names only (\`-depth3-nostat\`): \`walk-list --maxdepth 3\`; find and bfs"
    echo "  with \`-maxdepth 3 -printf\` alone; fts with FTS_NOSTAT and the same skip."
    echo
    echo "\`-jN\` at a name's end: N threads (\`walk-list -j N\`, \`fdfind -j N\`); find and bfs (2.6, without"
    echo "threads) run on one. walk-list's output is the same at every thread count."
    echo
    echo "### Like for like"
    echo
    echo "Median wall time in ms of each tool printing the same thing, on one thread and on 15; \"×\" is"
    echo "the time over walk-list's on one thread (below 1 is faster than walk-list)."
    echo
    echo "| tree | output | walk-list | walk-list -j15 | find | bfs -s | fd -j1 | fd -j15 |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|"
    for t in $listTrees; do
      lt=list/$t
      for kind in -paths -nostat -meta -size; do
        case $kind in
          -size) what="SIZE PATH" ;;
          -paths) what="paths" ;;
          -nostat) what="DEPTH TYPE PATH" ;;
          -meta) what="SIZE MODE MTIME PATH (fd: paths, with a statx of each)" ;;
        esac
        base=$(col "$lt" "walk-list$kind" 3)
        printf '| %s | %s |' "$(short "$t")" "$what"
        for c in "walk-list$kind" "walk-list$kind-j15" "find-list$kind" "bfs-list$kind" "fd-list$kind-j1" "fd-list$kind-j15"; do
          v=$(col "$lt" "$c" 3)
          if [ -z "$v" ]; then
            printf ' |'
          elif [ "$c" = "walk-list$kind" ]; then
            printf ' %.1f |' "$v"
          else
            printf ' %.1f (%s) |' "$v" "$(ratioX "$v" "$base")"
          fi
        done
        echo
      done
    done
    echo
    echo "\"× peers\" in the tables below is the wall time over that of the fastest peer of the same kind"
    echo "(find, bfs, fts and fd, at any thread count). \"lines\" compares the contender's lines, sorted,"
    echo "with walk-list's of its kind on one thread: extra / missing lines, and whether the order is the"
    echo "same too."
    for t in $listTrees; do
      lt=list/$t
      echo
      echo "### $(title "$t")"
      echo
      echo "$(entries "$t") entries; $(col "$lt" walk 2) rounds."
      echo
      echo "| contender | wall ms | spread ms | × walk | × peers | user ms | sys ms | peak RSS KiB | system calls | lines |"
      echo "|---|---:|---:|---:|---:|---:|---:|---:|---|---|"
      walkWall=$(col "$lt" walk 3)
      while IFS=$'\t' read -r name _; do
        best=""
        if [ "$name" != walk ]; then
          read -r _ best <<<"$(listPeer "$lt" "$name")"
        fi
        lines=$(awk -F'\t' -v n="$name" '$1 == n {
                  s = ($4 == 0 && $5 == 0) ? "same" : sprintf("+%d -%d", $4, $5)
                  print s ($6 == "yes" ? ", same order" : ", other order") }' "$res/$lt/lines.tsv" 2>/dev/null || true)
        awk -F'\t' -v n="$name" -v w="$walkWall" -v b="$best" -v sc="$(callSummary "$lt" "$name")" -v li="$lines" \
          '$1 == n { printf "| %s | %.2f | %.2f-%.2f | %.3f | %s | %.2f | %.2f | %d | %s | %s |\n",
                     n, $3, $4, $5, $3 / w, b == "" ? "" : sprintf("%.3f", $3 / b), $8, $13, $18, sc, li }' "$res/$lt/times.tsv"
      done <"$res/list.contenders"
      diffs=$(awk -F'\t' '($4 > 0 || $5 > 0) && $7 != "" { printf "- %s against %s: %s\n", $1, $2, $7 }' "$res/$lt/lines.tsv" 2>/dev/null | sed 's/|/; /g' || true)
      if [ -n "$diffs" ]; then
        echo
        echo "Lines that differ (first three each way; \"<\" the peer's, \">\" walk-list's):"
        echo
        echo "$diffs"
      fi
    done
    echo
    echo "### Listing targets"
    echo
    echo "| target | measured | result |"
    echo "|---|---|---|"
    for t in $listTrees; do
      lt=list/$t
      [ "$t" = etc ] && continue
      if [ "$t" = chain ]; then
        r=$(ratio "$(col "$lt" walk-list-size 3)" "$(col "$lt" bfs-list-size 3)")
        echo "| $(short "$t"): walk-list --printf '%s %p' within 1.5× bfs -s with the same format | $r× | $(met "$r" 1.5) |"
        continue
      fi
      listTarget "$lt" walk-list-size "find-list-size bfs-list-size" \
        "$(short "$t"): walk-list --printf '%s %p' faster than find and bfs -s with the same format"
      r=$(ratio "$(col "$lt" walk-list 3)" "$(col "$lt" walk 3)")
      echo "| $(short "$t"): walk-list --stat ≤ 1.10× walk | $r× | $(met "$r" 1.10) |"
      listTarget "$lt" walk-list-nostat "find-list-nostat bfs-list-nostat" \
        "$(short "$t"): walk-list (its default) faster than find and bfs -s printing the same lines"
      listTarget "$lt" walk-list-paths-j15 "fd-list-paths-j15" \
        "$(short "$t"): walk-list -j 15 printing paths faster than fd -u -j 15"
      listTarget "$lt" walk-list-meta "find-list-meta" \
        "$(short "$t"): walk-list with %s %m %T@ faster than find with the same format"
      for kind in "" -depth3 -depth3-nostat; do
        listTarget "$lt" "walk-list$kind" "find-list$kind bfs-list$kind fts-list$kind" \
          "$(short "$t"): walk-list$kind faster than find-list$kind, bfs-list$kind and fts-list$kind"
      done
    done
  fi
  toolsSection
} >"$md"

# --- Plots -----------------------------------------------------------------
# One panel per tree: cols across, as many rows as needed.
panels() { # FILE TITLE COLS TREES...
  local file=$1 head=$2 cols=$3 n rows
  shift 3
  n=$#
  rows=$(((n + cols - 1) / cols))
  [ "$n" -lt "$cols" ] && cols=$n
  printf 'set terminal pngcairo size %d,%d font "DejaVu Sans,10"\n' $((cols * 420)) $((rows * 400 + 80))
  printf 'set output "%s"\n' "$file"
  printf 'set multiplot layout %d,%d title "%s" font ",12"\n' "$rows" "$cols" "$head"
}

{
  panels "$out/benchmarks.png" \
    "Wall time over the floor's: median, whiskers the interquartile range; red the walk, grey the C floors, blue the peers,\\norange the parallel walk; dashed red line: the walk's target" 4 $trees
  echo 'set style fill solid 0.85 border -1'
  echo 'set boxwidth 0.7'
  echo 'set xtics rotate by 50 right nomirror font ",9"'
  echo 'set ytics nomirror'
  echo 'set grid ytics'
  echo 'set yrange [0:*]'
  echo 'set xrange [-0.7:*]'
  echo 'set ylabel "× floor"'
  echo 'unset key'
  echo 'set bmargin 6'
  i=0
  for t in $trees; do
    r=$(ratio "$(col "$t" walk 3)" "$(col "$t" floor 3)")
    echo "set title \"$(short "$t" | sed 's/"/\\"/g') ($(entries "$t") entries): walk ${r}×\""
    echo 'unset arrow'
    echo 'set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead back lc rgb "black" lw 1'
    tgt=${wallTarget[$t]:-}
    [ -n "$tgt" ] && echo "set arrow 2 from graph 0, first $tgt to graph 1, first $tgt nohead front lc rgb \"#d62728\" lw 1.5 dt 2"
    echo "plot \"$res/ratio.dat\" index $i using 0:2:(0.7):5:xtic(1) with boxes lc rgb variable, \\"
    echo "  \"\" index $i using 0:3:(0):(\$4 - \$3) with vectors heads size screen 0.005,90 lc rgb \"black\" lw 1.2"
    i=$((i + 1))
  done
  echo 'unset multiplot'
} >"$res/ratio.gp"
gnuplot "$res/ratio.gp"

if [ -n "$irTrees" ]; then
  {
    panels "$out/benchmarks-ir.png" \
      "User-space instructions per entry (callgrind Ir, whole process; one scale for every panel; red: walk, grey: C floors, blue: peers)" 3 $irTrees
    echo 'set style fill solid 0.85 border -1'
    echo 'set boxwidth 0.7'
    echo 'set xtics rotate by 50 right nomirror font ",9"'
    echo 'set ytics nomirror'
    echo 'set grid ytics'
    echo 'set xrange [-0.7:*]'
    echo 'set ylabel "Ir per entry"'
    # One linear range for every panel, so that bars compare across trees.
    hi=$(awk 'NF == 3 && $2 + 0 > m { m = $2 + 0 } END { print m * 1.05 }' "$res/ir.dat")
    echo "set yrange [0:$hi]"
    echo 'unset key'
    echo 'set bmargin 6'
    i=0
    for t in $irTrees; do
      n=$(entries "$t")
      echo "set title \"$(short "$t" | sed 's/"/\\"/g'): walk $(perEntry "$(ir "$t" walk)" "$n"), floor $(perEntry "$(ir "$t" floor)" "$n")\""
      echo "plot \"$res/ir.dat\" index $i using 0:2:(0.7):3:xtic(1) with boxes lc rgb variable"
      i=$((i + 1))
    done
    echo 'unset multiplot'
  } >"$res/ir.gp"
  gnuplot "$res/ir.gp"
fi

if [ -n "$scaleTrees" ]; then
  {
    echo 'set terminal pngcairo size 1100,650 font "DejaVu Sans,10"'
    echo "set output \"$out/benchmarks-scaling.png\""
    echo 'set title "Wall time per entry against tree size (/usr-shaped trees; median, whiskers: interquartile range)" font ",12"'
    echo 'set xlabel "entries in the tree"'
    echo 'set ylabel "ns per entry"'
    echo 'set logscale x'
    echo 'set format x "10^{%L}"'
    lo=$(for t in $scaleTrees; do entries "$t"; done | sort -n | head -1)
    hi=$(for t in $scaleTrees; do entries "$t"; done | sort -n | tail -1)
    echo "set xrange [$lo / 1.4:$hi * 1.4]"
    echo 'set yrange [0:*]'
    echo 'set grid'
    echo 'set key outside right top'
    printf 'plot '
    i=0 peer=0
    for c in $plotted; do
      case $c in
        walk) style='lc rgb "#d62728" lw 3 pt 7 ps 1.2' ;;
        floor) style='lc rgb "black" lw 2 dt 2 pt 5' ;;
        floor-*) style='lc rgb "#8c8c8c" lw 1 dt 2 pt 4' ;;
        *) style="lc rgb \"$(echo "#1f77b4 #ff7f0e #2ca02c #9467bd #8c564b #e377c2 #17becf #bcbd22" | cut -d' ' -f$((peer % 8 + 1)))\" lw 1.2 pt $((peer % 10 + 1))"
           peer=$((peer + 1)) ;;
      esac
      [ $i -gt 0 ] && printf ', \\\n  '
      printf '"%s" index %d using 1:2:3:4 with yerrorlines %s title "%s"' "$res/scaling.dat" "$i" "$style" "$c"
      i=$((i + 1))
    done
    echo
  } >"$res/scaling.gp"
  gnuplot "$res/scaling.gp"
fi

threadsPlot

