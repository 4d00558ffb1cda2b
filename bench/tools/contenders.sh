#!/usr/bin/env bash
# The tools series' contenders, one a line: a name, a tab, the command.
#   contenders.sh BIN ROOT [THREADS...]
# BIN holds the tool programs, ROOT is the tree walked (run.sh: /etc, seen
# through a bind mount). Names are TOOL-VERSION: TOOL du, hash, find or rm;
# VERSION walker-N (the library with Options::threads = N; THREADS, default
# 1 15), fts, nftw, fs (std::filesystem) and gnu, the GNU tools' nearest
# command: du -sxB1; for hash a listing of the same fields through sort
# into cksum (another function of them: its result is not compared);
# find -maxdepth 3 -type d -name .git -prune -o -print; and find -depth
# printing rm's lines (find reads each directory in its own order, as rm
# does). A format's spaces are written \040, which find reads as a space,
# so that each command stays words separated by spaces.
set -euo pipefail
bin=$1 root=$2
shift 2
threads=${*:-1 15}
here=$(cd "$(dirname "$0")" && pwd)
for tool in du hash find rm; do
  for n in $threads; do printf '%s-walker-%s\t%s %s %s %s\n' "$tool" "$n" "$bin/tools_walker" "$tool" "$n" "$root"; done
  for v in fts nftw fs; do printf '%s-%s\t%s %s %s\n' "$tool" "$v" "$bin/tools_$v" "$tool" "$root"; done
  case $tool in
    du) printf 'du-gnu\tdu -sxB1 %s\n' "$root" ;;
    hash) printf 'hash-gnu\tsh %s/gnu-hash.sh %s\n' "$here" "$root" ;;
    find) printf 'find-gnu\tfind %s -maxdepth 3 -type d -name .git -prune -o -print\n' "$root" ;;
    rm) printf 'rm-gnu\tfind %s -depth -type d -printf rmdir\\040%%p\\n -o -printf unlink\\040%%p\\n\n' "$root" ;;
  esac
done
