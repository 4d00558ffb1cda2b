#!/usr/bin/env bash
# Measures every contender on one tree, seen as /etc. Run by run.sh inside a
# private mount namespace:
#   measure.sh TREE CONTENDERS OUT ROUNDS WARMUP CALLGRIND [TRACED]
#   OUT/times.tsv       the runner's interleaved timings
#   OUT/NAME.strace     strace -c of one run of each contender (of those named
#                       in TRACED, separated by spaces, when it is given; "-"
#                       names none)
#   OUT/NAME.ir         callgrind's instruction count (Ir), whole process
set -euo pipefail
tree=$1 contenders=$2 out=$3 rounds=$4 warmup=$5 callgrind=$6 traced=${7:-}
runner=$(dirname "$0")/../build/release/bench/runner
mount --bind "$tree" /etc
mkdir -p "$out"
"$runner" "$rounds" "$warmup" "$contenders" "$out/times.tsv"
while IFS=$'\t' read -r name cmd; do
  [ -n "$name" ] || continue
  if [ -z "$traced" ] || [[ " $traced " == *" $name "* ]]; then
    # shellcheck disable=SC2086  # the command is words separated by spaces
    strace -f -c -o "$out/$name.strace" $cmd >/dev/null 2>&1 || true
  fi
  if [ "$callgrind" = 1 ]; then
    # shellcheck disable=SC2086
    valgrind --tool=callgrind --callgrind-out-file=/dev/null $cmd 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | tail -1 >"$out/$name.ir"
  fi
done <"$contenders"
