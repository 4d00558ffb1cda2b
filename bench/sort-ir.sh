#!/usr/bin/env bash
# Instructions (callgrind's Ir, whole process) of the program and of the
# sorted floor on each tree given, seen as /etc in a private mount
# namespace; with --annotate DIR, the program's callgrind output is kept
# there, one file per tree, for callgrind_annotate. Root only.
#   sort-ir.sh [--build DIR] [--annotate DIR] TREE...
set -euo pipefail
build=$(dirname "$0")/../build/release annotate=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --annotate) annotate=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ "${SORT_IR_INNER:-}" != 1 ]; then
  exec unshare --mount --propagation private env SORT_IR_INNER=1 bash "$0" --build "$build" \
    ${annotate:+--annotate "$annotate"} "$@"
fi
ir() {  # the Ir of one command, its callgrind output kept in $2
  valgrind --tool=callgrind --callgrind-out-file="$2" "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | tail -1
}
for tree in "$@"; do
  mount --bind "$tree" /etc
  out=/dev/null
  [ -n "$annotate" ] && mkdir -p "$annotate" && out=$annotate/$(basename "$tree").callgrind
  w=$(ir "$build/works/walk/walk" "$out")
  f=$(ir "$build/bench/floor" /dev/null)
  umount /etc
  awk -v t="$(basename "$tree")" -v w="$w" -v f="$f" \
    'BEGIN { printf "%-16s walk %12d  floor %12d  ratio %.3f\n", t, w, f, w / f }'
done
