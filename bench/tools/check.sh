#!/usr/bin/env bash
# Holds every version of the four tools to the library's examples, on one
# tree: check.sh CONTENDERS BIN ROOT OUT [TREE]
# CONTENDERS is contenders.sh's list for ROOT, BIN holds the examples
# (tools_example_*). With TREE, it is first bind-mounted on ROOT (run.sh
# runs this in a private mount namespace). Each contender runs once; its
# output is compared with its tool's example's (walk-du, walk-hash,
# walk-finddepth 3, walk-rmrf): byte for byte, but for find in directory
# order (nftw, std::filesystem, GNU find), compared as a set of lines, and
# hash-gnu, another function, not compared. OUT gets one line a
# contender: name, verdict (same, same set, not compared, DIFFERS,
# FAILED), lines, up to three differing lines ("<" the contender's, ">" the
# example's). Exits 1, naming them, when any version differs or fails.
set -euo pipefail
contenders=$1 bin=$2 root=$3 out=$4 tree=${5:-}
[ -z "$tree" ] || mount --bind "$tree" "$root"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin/tools_example_du" "$root" >"$tmp/du.ref"
"$bin/tools_example_hash" "$root" >"$tmp/hash.ref"
"$bin/tools_example_finddepth" "$root" 3 >"$tmp/find.ref"
"$bin/tools_example_rmrf" "$root" >"$tmp/rm.ref"
: >"$out"
bad=0
while IFS=$'\t' read -r name cmd; do
  [ -n "$name" ] || continue
  tool=${name%%-*} f=$tmp/$name
  # shellcheck disable=SC2086  # the command is words separated by spaces
  if ! $cmd >"$f" 2>"$f.err" </dev/null; then
    verdict=FAILED
  elif [ "$name" = hash-gnu ]; then
    verdict="not compared"
  elif cmp -s "$f" "$tmp/$tool.ref"; then
    verdict=same
  elif [ "$tool" = find ] && [[ $name != find-walker-* && $name != find-fts ]] &&
    cmp -s <(LC_ALL=C sort "$f") <(LC_ALL=C sort "$tmp/find.ref"); then
    verdict="same set"
  else
    verdict=DIFFERS
  fi
  sample=""
  case $verdict in
    DIFFERS)
      sample=$( { diff "$f" "$tmp/$tool.ref" || true; } | grep '^[<>]' | head -3 | paste -sd'|' -) ;;
    FAILED) sample=$(head -3 "$f.err" | paste -sd'|' -) ;;
  esac
  printf '%s\t%s\t%s\t%s\n' "$name" "$verdict" "$(wc -l <"$f")" "$sample" >>"$out"
  if [ "$verdict" = DIFFERS ] || [ "$verdict" = FAILED ]; then
    echo "tools check: $name $verdict on ${tree:-$root}: $sample" >&2
    bad=1
  fi
done <"$contenders"
exit $bad
