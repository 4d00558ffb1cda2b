#!/usr/bin/env bash
# Compares the lines of every lister contender with walk-list's of the same
# kind, on one tree seen as /etc. Run by run.sh inside a private mount
# namespace: list-check.sh TREE CONTENDERS OUT
# A contender's kind is its name's suffix after "-list", a thread count
# (-jN) aside: none (with metadata), -nostat, -depth3, -depth3-nostat,
# -paths or -meta; its reference is walk-list of that kind on one thread.
# fd prints paths alone, a directory's with a "/" at its end, which is
# taken off before comparing; its -meta kind is compared with -paths.
# OUT gets one line a contender: name, reference, lines, lines not in the
# reference's, lines of the reference's it lacks, same order (yes/no), and
# up to three differing lines (each "<" the contender's, ">" the reference's).
set -euo pipefail
tree=$1 contenders=$2 out=$3
mount --bind "$tree" /etc
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
while IFS=$'\t' read -r name cmd; do
  if [ -z "$name" ] || [ "$name" = walk ]; then continue; fi
  # shellcheck disable=SC2086  # the command is words separated by spaces
  $cmd >"$tmp/$name" 2>/dev/null || true
done <"$contenders"
: >"$out"
for f in "$tmp"/*; do
  name=$(basename "$f")
  kind=${name#*-list}
  kind=$(sed -E 's/-j[0-9]+$//' <<<"$kind")
  case $name in
    fd-*)
      [ "$kind" = -meta ] && kind=-paths
      sed 's:/$::' "$f" >"$f.paths" && mv "$f.paths" "$f"
      ;;
  esac
  ref=walk-list$kind
  [ "$name" != "$ref" ] || continue
  [ -f "$tmp/$ref" ] || continue
  sort "$f" >"$tmp/$name.sorted"
  [ -f "$tmp/$ref.sorted" ] || sort "$tmp/$ref" >"$tmp/$ref.sorted"
  extra=$(comm -23 "$tmp/$name.sorted" "$tmp/$ref.sorted" | wc -l)
  missing=$(comm -13 "$tmp/$name.sorted" "$tmp/$ref.sorted" | wc -l)
  order=no
  cmp -s "$f" "$tmp/$ref" && order=yes
  sample=$( { comm -23 "$tmp/$name.sorted" "$tmp/$ref.sorted" | sed -n 1,3p | sed 's/^/< /'
              comm -13 "$tmp/$name.sorted" "$tmp/$ref.sorted" | sed -n 1,3p | sed 's/^/> /'; } | paste -sd'|' -)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$ref" "$(wc -l <"$f")" "$extra" "$missing" "$order" "$sample" >>"$out"
done
