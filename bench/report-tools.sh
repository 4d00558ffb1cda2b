# The tools series' part of benchmarks.md: a line of the summary
# (toolsSummary) and its section (toolsSection). Sourced by report.sh, whose
# res, col, ms, ratio, ratioX, below1, fastestPeer, short, title and entries
# it uses; its results are under $res/tools/TREE (times.tsv, check.tsv).
# shellcheck shell=bash disable=SC2086,SC2154  # word lists; res is report.sh's

toolTrees=$(for t in usrcopy usr bigdir $(for d in "$res"/tools/scale-*; do [ ! -d "$d" ] || basename "$d"; done | sort -t- -k2,2n); do
  if [ -s "$res/tools/$t/times.tsv" ]; then echo "$t"; fi
done || true)
toolNames="du hash find rm"
# The library's thread counts, as contenders.sh named them: 1 and 15.
toolThreads=$(awk -F'\t' '$1 ~ /^du-walker-/ { print substr($1, 11) }' "$res/tools.contenders" 2>/dev/null | sort -n || true)
toolOne=$(echo "$toolThreads" | head -1)
toolMany=$(echo "$toolThreads" | tail -1)

toolLabel() {
  case $1 in
    du) echo "du -sx" ;;
    hash) echo "tree hash" ;;
    find) echo "find, depth 3, .git pruned" ;;
    rm) echo "rm -rf dry run" ;;
  esac
}
# toolPeer TREE TOOL: the fastest of fts, nftw and std::filesystem, and its wall.
toolPeer() { fastestPeer "tools/$1" "$2-fts" "$2-nftw" "$2-fs"; }
# toolRatio TREE TOOL N: the library's median at N threads over that peer's.
toolRatio() {
  local p pw
  read -r p pw <<<"$(toolPeer "$1" "$2")"
  ratio "$(col "tools/$1" "$2-walker-$3" 3)" "$pw"
}
# toolMet N: how many (tool, tree) pairs the library at N threads wins.
toolMet() {
  local t tool k=0
  for t in $toolTrees; do
    for tool in $toolNames; do [ "$(below1 "$(toolRatio "$t" "$tool" "$1")")" = met ] && k=$((k + 1)); done
  done
  echo $k
}
toolVerdicts() { # TREE: the check's verdicts counted, "20 the same, 3 the same set, ..."
  awk -F'\t' '{ n[$2]++ } END { for (v in n) printf "%d %s\n", n[v], v }' "$res/tools/$1/check.tsv" | sort -k1,1nr |
    paste -sd, - | sed 's/,/, /g'
}

toolsSummary() {
  local all
  [ -n "$toolTrees" ] || return 0
  all=$(($(echo $toolTrees | wc -w) * $(echo $toolNames | wc -w)))
  echo
  echo "### Tools"
  echo
  echo "Four small tools (du -sx, a tree hash, find to depth 3 pruning .git, the rm -rf dry run), each"
  echo "written against the library, fts, nftw and std::filesystem ([the tools series](#the-tools-series)): the"
  echo "library's version is the fastest of the four libraries' on $(toolMet "$toolOne") of $all tools and trees on $toolOne"
  echo "thread and on $(toolMet "$toolMany") of $all on $toolMany threads."
}

# Where the library is not the fastest: its time and system time against
# the fastest peer's.
toolsBehind() {
  local t tool n v p pw lt behind=""
  for t in $toolTrees; do
    lt=tools/$t
    for tool in $toolNames; do
      read -r p pw <<<"$(toolPeer "$t" "$tool")"
      for n in $toolOne $toolMany; do
        v=$(toolRatio "$t" "$tool" "$n")
        [ "$(below1 "$v")" = met ] && continue
        behind="$behind- $(short "$t"), $(toolLabel "$tool"), $n thread$([ "$n" = 1 ] || echo s): $(ms "$(col "$lt" "$tool-walker-$n" 3)") ms"
        behind="$behind (system $(ms "$(col "$lt" "$tool-walker-$n" 13)") ms, user $(ms "$(col "$lt" "$tool-walker-$n" 8)") ms) against"
        behind="$behind ${p#"$tool"-}'s $(ms "$pw") ms (system $(ms "$(col "$lt" "$p" 13)") ms, user $(ms "$(col "$lt" "$p" 8)") ms): ${v}×"$'\n'
      done
    done
  done
  [ -n "$behind" ] || return 0
  echo
  echo "Where the library is not the fastest:"
  echo
  printf '%s' "$behind"
  echo
  echo "The tools that take every entry's metadata (du and the hash) make fewer system calls in the"
  echo "library than in nftw (no fcntl of each directory), but each of its lstats resolves the"
  echo "entry's full path, the directory having been closed before its entries' metadata is taken (the"
  echo "walk's contract), where nftw takes fstatat relative to the directory it holds open: the"
  echo "difference is system time. On 15 threads those lstats are spread over the workers."
}

toolsSection() {
  local t tool n c v p pw lt name cmd prog verdict
  [ -n "$toolTrees" ] || return 0
  echo
  echo "## The tools series"
  echo
  echo "Four small tools, each the library's example in \`examples/\` and each written again against"
  echo "four walkers (\`bench/tools/\`; the rules the versions share, the du sum, the hash and the prune,"
  echo "in \`tools.h\`), printing their result to /dev/null:"
  echo
  echo "- du -sx (\`examples/du.cpp\`): the sum of st_blocks × 512 over the entries on the root's device,"
  echo "  an inode of several links counted once. Every file of the trees is empty, so the sum is the"
  echo "  blocks the file system gives directories and links; it is compared all the same."
  echo "- tree hash (\`examples/hash.cpp\`): FNV-1a over each entry's type, name, permission bits and"
  echo "  size, a directory's over its entries' hashes in byte order of their names."
  echo "- find (\`examples/finddepth.cpp\` at depth 3): the paths down to depth 3, a directory named"
  echo "  .git left out and never read (a .git file or link is listed), as"
  echo "  \`find DIR -maxdepth 3 -type d -name .git -prune -o -print\`."
  echo "- rm -rf dry run (\`examples/rmrf.cpp\`): \"unlink PATH\" and \"rmdir PATH\" in the order rm -rf"
  echo "  removes them: a directory's entries in the order it gives them, each directory after them."
  echo
  echo "The versions: \`walker-N\`, the library with \`Options::threads = N\` and its example's options"
  echo "(du oneFileSystem, and Order::asRead: a sum needs no order, as fts's and nftw's du take none;
hash DirVisit::post in byte order; find maxDepth 3, a pruneName and lazyStat;"
  echo "rm DirVisit::post, Order::asRead and lazyStat); \`fts\`, FTS_PHYSICAL in fts's own chdir mode,"
  echo "FTS_XDEV for du, FTS_NOSTAT for find and rm, a strcmp comparison for hash and find, none for"
  echo "rm; \`nftw\`, FTW_PHYS (an lstat of every entry), FTW_MOUNT for du, FTW_DEPTH for hash and rm,"
  echo "FTW_ACTIONRETVAL and FTW_SKIP_SUBTREE for find (nftw opens a directory before it asks, so a"
  echo "pruned .git and each directory at depth 3 are opened, never read); \`fs\`,"
  echo "std::filesystem::recursive_directory_iterator, which has no block count, inode or link size,"
  echo "so its du and hash take lstat(2) of each path it gives (the call symlink_status makes), its find"
  echo "and rm the type it read from the directory, its find prunes with disable_recursion_pending, and"
  echo "its hash and rm keep the directories on the descent to finish each after its contents. nftw"
  echo "and std::filesystem walk in the directory's order: their hash sorts each directory's entries"
  echo "itself, their find prints the same paths in another order. All four are linked statically."
  echo "\`gnu\` is the GNU tools' nearest command: \`du -sxB1\`; for find, the find command above; for rm,"
  printf '%s\n' "\`find -depth\` printing the same lines (\`-type d -printf 'rmdir %p\\n' -o -printf 'unlink %p\\n'\`);"
  echo "for the hash no GNU tool computes it, and the row is its nearest pipeline, another function of"
  printf '%s\n' "the same fields: \`find DIR \\( -type d -printf 'd %m %P\\0' \\) -o -printf '%y %m %s %P\\0' | sort -z | cksum\`"
  echo "(\`bench/tools/gnu-hash.sh\`, run by sh)."
  echo
  echo "Before a tree is timed, \`bench/tools/check.sh\` runs every version once and compares its output"
  echo "with the example's: byte for byte (find in directory order as a set of lines; the GNU hash not"
  echo "at all), and a difference ends the run; the test \`tools_agree\` does the same on a fixture of"
  echo "hard links and .git directories, files and links. Then the versions run interleaved, measured"
  echo "as the other series are, each tree on \"/etc\"."
  echo
  echo "Median wall time in ms; \"÷ peer\" is the library's median over that of the fastest of fts, nftw"
  echo "and std::filesystem (below 1 is faster: the target)."
  echo
  echo "| tool | tree | walker $toolOne | walker $toolMany | fts | nftw | std::filesystem | GNU | fastest peer | ÷ peer, $toolOne thread | ÷ peer, $toolMany threads |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---|---:|---:|"
  for tool in $toolNames; do
    for t in $toolTrees; do
      lt=tools/$t
      read -r p pw <<<"$(toolPeer "$t" "$tool")"
      printf '| %s | %s |' "$(toolLabel "$tool")" "$(short "$t")"
      for c in "walker-$toolOne" "walker-$toolMany" fts nftw fs gnu; do
        v=$(col "$lt" "$tool-$c" 3)
        printf ' %s |' "$(ms "$v")"
      done
      printf ' %s | %s | %s |\n' "${p#"$tool"-}" "$(toolRatio "$t" "$tool" "$toolOne")" "$(toolRatio "$t" "$tool" "$toolMany")"
    done
  done
  echo
  echo "### Tools targets"
  echo
  echo "| target | measured | result |"
  echo "|---|---|---|"
  for t in $toolTrees; do
    for tool in $toolNames; do
      read -r p _ <<<"$(toolPeer "$t" "$tool")"
      for n in $toolOne $toolMany; do
        v=$(toolRatio "$t" "$tool" "$n")
        echo "| $(short "$t"), $(toolLabel "$tool"): the library on $n thread$([ "$n" = 1 ] || echo s) faster than fts, nftw and std::filesystem | ${v}× the fastest (${p#"$tool"-}) | $(below1 "$v") |"
      done
    done
  done
  toolsBehind
  for t in $toolTrees; do
    lt=tools/$t
    echo
    echo "### Tools on $(short "$t")"
    echo
    echo "$(title "$t"); $(entries "$t") entries; $(col "$lt" "du-walker-$toolOne" 2) rounds. The check: $(toolVerdicts "$t")."
    echo
    echo "| contender | command | wall ms | spread ms | user ms | sys ms | peak RSS KiB | output against the example |"
    echo "|---|---|---:|---:|---:|---:|---:|---|"
    while IFS=$'\t' read -r name cmd; do
      prog=${cmd%% *}
      cmd=${prog##*/}${cmd#"$prog"}
      cmd=${cmd//\/etc/DIR}
      cmd=$(sed -E 's|[^ ]*/(gnu-hash\.sh)|\1|' <<<"$cmd")
      verdict=$(awk -F'\t' -v n="$name" '$1 == n { print $2 }' "$res/$lt/check.tsv")
      # The command through the environment: awk -v would read its escapes.
      CMD=$cmd awk -F'\t' -v n="$name" -v ver="$verdict" \
        '$1 == n { printf "| %s | `%s` | %.2f | %.2f-%.2f | %.2f | %.2f | %d | %s |\n", n, ENVIRON["CMD"], $3, $4, $5, $8, $13, $18, ver }' \
        "$res/$lt/times.tsv"
    done <"$res/tools.contenders"
  done
}
