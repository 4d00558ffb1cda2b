#!/usr/bin/env bash
# completion_test.sh SHELL COMPLETIONS SCRATCH
#
# walk-list's completion in one shell, case by case: the options, the
# values of the options that take one (only --order's two words are
# offered), and roots (directories first, then the other files; after "--"
# nothing but files). SHELL is
#   bash             walk-list.bash alone, as sourced where bash-completion is not
#   bash-completion  walk-list.bash with bash-completion's _init_completion and _filedir
#   zsh              _walk-list, in an interactive zsh on a pseudo-terminal
#   fish             walk-list.fish, through fish's complete -C
# COMPLETIONS is the folder of the three files; SCRATCH a folder to make
# (and remove again) for the fixture tree. A shell that is not installed
# is a skip (exit status 77) with its reason, and a failure where CI is set.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
shell=$1
comps=$2
scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/checks.sh
. "$here/../scripts/checks.sh"

skip() {
  if [ -n "${CI-}" ]; then
    echo "cannot be skipped in CI: $1"
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}

case $shell in
  bash) ;;
  bash-completion)
    library=/usr/share/bash-completion/bash_completion
    [ -f "$library" ] || skip "bash-completion is not installed ($library)"
    ;;
  zsh | fish) command -v "$shell" >/dev/null || skip "$shell is not installed" ;;
  *)
    echo "usage: completion_test.sh bash|bash-completion|zsh|fish COMPLETIONS SCRATCH" >&2
    exit 2
    ;;
esac

# The tree: two directories (one with a directory and a file in it), and
# files, one of which looks like an option and one with a space.
rm -rf "$scratch"
mkdir -p "$scratch/tree/abc" "$scratch/tree/sub/deep"
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/tree/afile" "$scratch/tree/-file" "$scratch/tree/sp ace" "$scratch/tree/sub/x"
cd "$scratch/tree"
export LC_ALL=C

# checkCases COMPLETER CASE...: each case "LINE|EXPECTED" holds when
# COMPLETER LINE prints EXPECTED.
checkCases() {
  local completer=$1 c
  shift
  for c in "$@"; do
    check "[${c%%|*}]" "${c#*|}" "$("$completer" "${c%%|*}")"
  done
}

# ---- bash ---------------------------------------------------------------

# COMP_WORDS as bash makes them of a line completed at its end: words
# split at blanks, and with "=" among COMP_WORDBREAKS at "=" too, which is
# a word of its own ("--order=b": "--order" "=" "b"; "--order=": "--order"
# "="); after a blank, the word completed is empty.
splitLine() {
  local line=$1 w
  local -a parts
  COMP_WORDS=()
  read -ra parts <<<"$line"
  for w in "${parts[@]}"; do
    if [[ $COMP_WORDBREAKS == *=* && $w == ?*=* ]]; then
      COMP_WORDS+=("${w%%=*}" "=")
      [[ -z ${w#*=} ]] || COMP_WORDS+=("${w#*=}")
    else
      COMP_WORDS+=("$w")
    fi
  done
  [[ $line != *' ' ]] || COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
}

# What walk-list's function leaves in COMPREPLY for LINE, joined by ",".
bashComplete() {
  local -
  set +eu
  splitLine "$1"
  COMP_TYPE=9 COMP_KEY=9
  COMPREPLY=()
  _walk_list walk-list "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  local IFS=,
  printf '%s' "${COMPREPLY[*]}"
}

bashCases() {
  local wordbreaks=$' \t\n"\'><=;|&(:'
  COMP_WORDBREAKS=$wordbreaks
  if [ "$shell" = bash-completion ]; then
    # shellcheck disable=SC1090 # bash-completion's own
    . "$library"
    check "bash-completion's helpers" "_init_completion _filedir" \
      "$(declare -F _init_completion _filedir | tr '\n' ' ' | sed 's/ $//')"
  fi
  # shellcheck source=../works/walk-list/completions/walk-list.bash
  . "$comps/walk-list.bash"
  if [ "$shell" = bash ]; then
    check "no bash-completion helpers" "" "$(declare -F _init_completion _filedir || true)"
  fi
  check "complete -p walk-list" "complete -F _walk_list walk-list" "$(complete -p walk-list)"

  local roots="abc,sub,-file,afile,sp ace"
  local options="-h,--help,-V,--version,--post,-d,--maxdepth,--max-depth,--mindepth,--min-depth,-x,--xdev"
  options+=",--one-file-system,-E,--exclude,--order,--stat,--no-stat,-L,--follow,-H,--follow-root,-j,--threads"
  options+=",-0,--print0,--printf"
  # LINE|EXPECTED: the line completed at its end, and the replies in order.
  local -a cases=(
    "walk-list --ma|--maxdepth,--max-depth"
    "walk-list --mi|--mindepth,--min-depth"
    "walk-list --po|--post"
    "walk-list --pr|--print0,--printf"
    "walk-list --he|--help"
    "walk-list --ve|--version"
    "walk-list --x|--xdev"
    "walk-list --one|--one-file-system"
    "walk-list --ex|--exclude"
    "walk-list --or|--order"
    "walk-list --st|--stat"
    "walk-list --no|--no-stat"
    "walk-list --fo|--follow,--follow-root"
    "walk-list --follow-|--follow-root"
    "walk-list --th|--threads"
    "walk-list -0|-0"
    "walk-list -L|-L"
    "walk-list -H|-H"
    "walk-list -|$options"
    "walk-list --|${options//-[hVdxELHj0],/}"
    "walk-list --post --stat -x -|$options"
    "walk-list --order |bytes,dir"
    "walk-list --order b|bytes"
    "walk-list --order d|dir"
    "walk-list --order x|"
    "walk-list --order=|bytes,dir"
    "walk-list --order=b|bytes"
    "walk-list --order=d|dir"
    "walk-list -d |"
    "walk-list -d 3|"
    "walk-list -d3|"
    "walk-list --maxdepth |"
    "walk-list --maxdepth=|"
    "walk-list --max-depth |"
    "walk-list --max-depth=2|"
    "walk-list --mindepth |"
    "walk-list --min-depth=|"
    "walk-list -j |"
    "walk-list --threads |"
    "walk-list --threads=|"
    "walk-list -E |"
    "walk-list --exclude |"
    "walk-list --exclude=|"
    "walk-list --printf |"
    "walk-list --printf=|"
    "walk-list --post=|"
    "walk-list |$roots"
    "walk-list a|abc,afile"
    "walk-list s|sub,sp ace"
    "walk-list sub/|sub/deep,sub/x"
    "walk-list nothing|"
    "walk-list -d 3 |$roots"
    "walk-list -d3 |$roots"
    "walk-list --maxdepth=3 |$roots"
    "walk-list --order bytes |$roots"
    "walk-list --order=dir |$roots"
    "walk-list -E -d |$roots"
    "walk-list --exclude --post |$roots"
    "walk-list --printf %p --max-depth 1 |$roots"
    "walk-list -- |$roots"
    "walk-list -- -|-file"
    "walk-list -- --ma|"
    "walk-list -- --order |$roots"
    "walk-list --post -- -d |$roots"
    "walk-list abc |$roots"
    "walk-list abc -|$options"
  )
  checkCases bashComplete "${cases[@]}"

  # Where "=" does not break words, the word bash replaces is all of
  # "--order=b", and so is each reply.
  COMP_WORDBREAKS=${wordbreaks//=/}
  check "[walk-list --order=b], = no word break" "--order=bytes" "$(bashComplete "walk-list --order=b")"
  check "[walk-list --order=], = no word break" "--order=bytes,--order=dir" "$(bashComplete "walk-list --order=")"
  check "[walk-list --maxdepth=3 ], = no word break" "$roots" "$(bashComplete "walk-list --maxdepth=3 ")"
  COMP_WORDBREAKS=$wordbreaks
}

# ---- zsh ----------------------------------------------------------------

zshCases() {
  check "zsh -n _walk-list" "" "$(zsh -n "$comps/_walk-list" 2>&1)"
  # Options and values: the matches, sorted (their groups are zsh's own).
  local -a sets=(
    "walk-list --ma|--max-depth,--maxdepth"
    "walk-list --mi|--min-depth,--mindepth"
    "walk-list --po|--post"
    "walk-list --pr|--print0,--printf"
    "walk-list --order |bytes,dir"
    "walk-list --order=b|bytes"
    "walk-list --order=|bytes,dir"
    "walk-list -d |"
    "walk-list -d3|"
    "walk-list --maxdepth |"
    "walk-list --max-depth=|"
    "walk-list --mindepth |"
    "walk-list --min-depth=|"
    "walk-list -j |"
    "walk-list --threads=|"
    "walk-list -E |"
    "walk-list --exclude=|"
    "walk-list --printf |"
    "walk-list -- -|-file"
    "walk-list -- --ma|"
    "walk-list --stat --no|"
    "walk-list --fo|--follow,--follow-root"
    "walk-list -L --follow-|"
    "walk-list --follow-root --fo|"
    "walk-list -x --xd|"
    "walk-list -|$(printf '%s\n' -h --help -V --version --post -d --maxdepth --max-depth --mindepth \
      --min-depth -x --xdev --one-file-system -E --exclude --order --stat --no-stat -L --follow -H \
      --follow-root -j --threads \
      -0 --print0 --printf -file | sort | paste -sd,)"
  )
  # Roots: GROUP:MATCH in the order offered, the directories' group first.
  local roots="directories:abc,directories:sub,files:-file,files:afile,files:sp\\ ace"
  local -a ordered=(
    "walk-list |$roots"
    "walk-list a|directories:abc,files:afile"
    "walk-list sub/|directories:deep,files:x"
    "walk-list -d3 |$roots"
    "walk-list -d 3 |$roots"
    "walk-list --order=bytes |$roots"
    "walk-list --max-depth 2 --post |$roots"
    "walk-list -- |$roots"
    "walk-list -- -|files:-file"
  )
  local -a lines=() wants=() sorted=()
  local c
  for c in "${sets[@]}"; do
    lines+=("${c%%|*}")
    wants+=("${c#*|}")
    sorted+=(1)
  done
  for c in "${ordered[@]}"; do
    lines+=("${c%%|*}")
    wants+=("${c#*|}")
    sorted+=(0)
  done
  local out
  if ! out=$(zsh -f "$here/completion_capture.zsh" "$comps" "$scratch" "${lines[@]}" 2>&1); then
    check "zsh completion ran" "" "$out"
    return
  fi
  # Each line's matches, one a line, in the order the lines were given.
  local -a got=()
  local l current=-1
  while IFS= read -r l; do
    if [[ $l == "== "* ]]; then
      current=$((current + 1))
      got[current]=
    elif [ "$current" -ge 0 ]; then
      got[current]+=$l$'\n'
    fi
  done <<<"$out"
  local i
  for i in "${!lines[@]}"; do
    if [ -z "${got[i]+set}" ]; then
      check "[${lines[i]}]" "${wants[i]}" "no answer"
    elif [ "${sorted[i]}" = 1 ]; then
      check "[${lines[i]}]" "${wants[i]}" "$(printf '%s' "${got[i]}" | sed 's/^[^:]*://' | sort | paste -sd,)"
    else
      check "[${lines[i]}]" "${wants[i]}" "$(printf '%s' "${got[i]}" | paste -sd,)"
    fi
  done
}

# ---- fish ---------------------------------------------------------------

# What fish completes for LINE: the candidates without their descriptions,
# in fish's order.
fishComplete() {
  # shellcheck disable=SC2016 # fish's own variables
  fish --no-config -c 'source $argv[1]; complete -C $argv[2] | string replace -r "\t.*" ""' \
    "$comps/walk-list.fish" "$1" 2>&1
}
# Roots as DIRECTORIES | FILES: the leading run of directories, then the rest,
# each sorted. A directory after a file lands among the files.
dirsFirst() {
  local l inDirs=1 dirs=() files=()
  while IFS= read -r l; do
    [ -n "$l" ] || continue
    if [ "$inDirs" = 1 ] && [[ $l == */ ]]; then
      dirs+=("$l")
    else
      inDirs=0
      files+=("$l")
    fi
  done
  printf '%s | %s' "$(printf '%s\n' "${dirs[@]}" | sort | paste -sd,)" "$(printf '%s\n' "${files[@]}" | sort | paste -sd,)"
}
fishSet() { fishComplete "$1" | sort | paste -sd,; }
fishRoots() { fishComplete "$1" | dirsFirst; }

fishCases() {
  check "fish -n walk-list.fish" "" "$(fish -n "$comps/walk-list.fish" 2>&1)"
  local roots="abc/,sub/ | -file,afile,sp ace"
  # Options and values: sorted sets.
  local -a sets=(
    "walk-list --ma|--max-depth,--maxdepth"
    "walk-list --mi|--min-depth,--mindepth"
    "walk-list --po|--post"
    "walk-list --pr|--print0,--printf"
    "walk-list --order |bytes,dir"
    "walk-list --order=b|--order=bytes"
    "walk-list --order=|--order=bytes,--order=dir"
    "walk-list -d |"
    "walk-list --maxdepth |"
    "walk-list --max-depth=|"
    "walk-list --mindepth |"
    "walk-list --min-depth |"
    "walk-list -j |"
    "walk-list --threads |"
    "walk-list -E |"
    "walk-list --exclude |"
    "walk-list --printf |"
    "walk-list -- -|-file"
    "walk-list -- --ma|"
    "walk-list --fo|--follow,--follow-root"
    "walk-list --follow-|--follow-root"
  )
  checkCases fishSet "${sets[@]}"
  check "the options" "$(printf '%s\n' -h --help -V --version --post -d --maxdepth --max-depth --mindepth \
    --min-depth -x --xdev --one-file-system -E --exclude --order --stat --no-stat -L --follow -H \
    --follow-root -j --threads \
    -0 --print0 --printf | sort)" "$(fishComplete "walk-list -" | grep -v '^-file$' | sort)"
  # Roots: directories first.
  local -a roots=(
    "walk-list |$roots"
    "walk-list a|abc/ | afile"
    "walk-list sub/|sub/deep/ | sub/x"
    "walk-list -d3 |$roots"
    "walk-list -d 3 |$roots"
    "walk-list --order=bytes |$roots"
    "walk-list --order dir |$roots"
    "walk-list --max-depth 2 --post |$roots"
    "walk-list -- |$roots"
  )
  checkCases fishRoots "${roots[@]}"
}

case $shell in
  bash | bash-completion) bashCases ;;
  zsh) zshCases ;;
  fish) fishCases ;;
esac
checksDone "completion ($shell)"
