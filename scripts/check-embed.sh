#!/usr/bin/env bash
# walk as other builds embed it: examples/embed takes this source tree by
# add_subdirectory and by FetchContent into a shared library and a program.
# Checked: walk brings in the library's and the program's targets and
# nothing else (no tests, so no GoogleTest; no benchmark tools; no install
# rules, no compile options for the directories), the program is built only
# on demand, the archive goes into the shared library, both include forms
# work, and the consumer's install holds its own files only. Last, walk's
# own build keeps its warnings on every one of its targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

. scripts/checks.sh
step() { printf '\n== %s\n' "$*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fixture: two directories, three regular files and a link.
mkdir -p "$work/tree/a"
touch "$work/tree/a/x" "$work/tree/B" "$work/tree/b"
ln -s a "$work/tree/link"

for how in subdirectory fetch; do
  step "embedded by $how"
  bin=$work/$how
  # -fno-pie, as on a compiler that does not make position-independent code
  # by default: the archive must be so by its own setting.
  cmake -S examples/embed -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWALK_EMBED="$how" \
    -DWALK_SOURCE_DIR="$root" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_FLAGS=-fno-pie -DCMAKE_EXE_LINKER_FLAGS=-no-pie >/dev/null
  check "$how: what walk defines" "$(printf '%s\n' 'directory /: targets ; compile options ' \
    'directory /works/walk: targets walklib;walk; compile options ' 'walk::walk interface compile options: ')" \
    "$(cat "$bin/walk-parts.txt")"
  check "$how: neither GoogleTest nor Google Benchmark looked for" "" \
    "$(grep -E '^(GTest|GTEST|gtest|benchmark)[A-Za-z_]*(:|=)' "$bin/CMakeCache.txt" || true)"
  if ! cmake --build "$bin" >"$work/build.log" 2>&1; then
    grep -E -B2 -A2 'error|FAILED' "$work/build.log" | head -n 20
    check "$how: builds" 0 1
    continue
  fi
  check "$how: the program is not built" "" "$(find "$bin" -type f -name walk)"
  check "$how: the tests are the consumer's" "Test #1: treecount" \
    "$(cd "$bin" && ctest -N | sed -n 's/^ *\(Test *#.*\)$/\1/p')"
  check "$how: the consumer's test passes" 0 "$(cd "$bin" && ctest >/dev/null 2>&1; echo $?)"
  check "$how: treecount-run" "$(printf '%s\n' 'entries 6' 'files 3')" "$("$bin/treecount-run" "$work/tree" 2>&1)"
  # walk's own source keeps its warnings; the consumer's gets none of them.
  check "$how: warnings on walker.cpp" 1 \
    "$(grep '"command".*walker\.cpp' "$bin/compile_commands.json" | grep -c -- '-Wall -Wextra -Wpedantic')"
  check "$how: no warnings of walk's on the consumer's sources" 0 \
    "$(grep '"command".*/examples/embed/' "$bin/compile_commands.json" | grep -c -- '-Wpedantic' || true)"
  cmake --install "$bin" --prefix "$work/$how-prefix" >/dev/null
  check "$how: installed" "$(printf '%s\n' bin/treecount-run lib/libtreecount.so)" \
    "$(cd "$work/$how-prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)"
done

step "walk's own build: warnings on every target"
cmake --preset release >/dev/null
commands=build/release/compile_commands.json
check "compile commands without -Wall -Wextra -Wpedantic" "" \
  "$(grep '"command"' "$commands" | grep -v -- '-Wall -Wextra -Wpedantic' || true)"
check "tests, benchmark tools and library among them" "3" \
  "$(grep '"file"' "$commands" | grep -c -E '/(tests/walker_test|bench/gentree|works/walk/walker)\.cpp"')"

checksDone embed
