#!/usr/bin/env bash
# Builds and runs every test: the debug and sanitized builds under CTest,
# then the release build, whose program the end-to-end trace test runs.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }

# After a preset's tests, none of their fixture trees is left, whatever
# happened to the tests (CTest's cleanup removes this build's folders).
noFixturesLeft() {
  local folder
  folder=$(cat "build/$1/tests/fixture-folder")
  for top in /tmp /dev/shm; do
    if [ -e "$top/$folder" ]; then
      echo "fixture trees left in $top/$folder after the $1 tests" >&2
      return 1
    fi
  done
}

step "tools"
bash scripts/install-deps.sh

for preset in release debug asan; do
  step "build and test: $preset"
  cmake --preset "$preset" -DWALK_REQUIRE_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  noFixturesLeft "$preset"
done

step "build and test: tsan (the walks on several threads)"
cmake --preset tsan -DWALK_REQUIRE_TESTS=ON >/dev/null
cmake --build --preset tsan
ctest --preset tsan
noFixturesLeft tsan

# Memory, fuzzing and static analysis of the walk.
bash scripts/install-deps.sh valgrind cppcheck clang clang-tidy libclang-rt-14-dev

step "valgrind memcheck: the program walking /etc, and the fuzz corpus replayed"
cmake --preset memcheck >/dev/null
cmake --build --preset memcheck
memcheck=(valgrind --quiet --leak-check=full --error-exitcode=1 --errors-for-leak-kinds=all)
# This valgrind has no openat2 (it warns once of syscall 437 and fails it
# with ENOSYS), so under it the walk takes its openat fallback.
# In the static program valgrind can replace neither malloc nor glibc's
# string functions: it cannot track that heap, and it takes static glibc's
# start-up and its wide string reads for uses of undefined bytes. There it
# checks the other accesses; the dynamic build below has the full check,
# leaks included.
"${memcheck[@]}" --undef-value-errors=no build/release/works/walk/walk
"${memcheck[@]}" build/memcheck/works/walk/walk
"${memcheck[@]}" build/memcheck/fuzz/walker_replay fuzz/corpus/*
# walk-list's own status is 1 after a failure met in /etc: valgrind's is 99.
listCheck=(valgrind --quiet --leak-check=full --error-exitcode=99 --errors-for-leak-kinds=all
  build/memcheck/works/walk-list/walk-list)
"${listCheck[@]}" /etc >/dev/null || [ $? -eq 1 ]
"${listCheck[@]}" --post --follow --no-stat --exclude '*.conf' /etc >/dev/null || [ $? -eq 1 ]
"${listCheck[@]}" --stat -j 4 --exclude '*.conf' /etc >/dev/null || [ $? -eq 1 ]
"${listCheck[@]}" --printf '%p %s %m %M %u %g %U %G %n %i %l %Y %T@ %TY-%Tm-%Td %k\n' /etc >/dev/null || [ $? -eq 1 ]

step "fuzz: 60 seconds from the seed corpus"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzzDir=$(mktemp -d)
trap 'rm -rf "$fuzzDir"' EXIT
cp fuzz/corpus/* "$fuzzDir/"
# A crashing input is kept as build/fuzz/crash-<hash>; the log is the last lines.
if ! build/fuzz/fuzz/walker_fuzz -max_total_time=60 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ "$fuzzDir" >build/fuzz/ci-run.log 2>&1; then
  tail -n 60 build/fuzz/ci-run.log
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss)' build/fuzz/ci-run.log
grep -E 'cov: ' build/fuzz/ci-run.log | tail -n 1

step "static analysis: clang-tidy and cppcheck on works/walk and works/walk-list"
if ! tidy=$(clang-tidy --quiet --warnings-as-errors='*' -p build/release works/walk/*.cpp works/walk-list/*.cpp 2>&1); then
  printf '%s\n' "$tidy"
  exit 1
fi
cppcheck --project=build/release/compile_commands.json --file-filter='*works/walk/*' \
  --enable=warning,style,performance,portability --std=c++20 -I works/walk \
  --error-exitcode=1 --quiet
cppcheck --project=build/release/compile_commands.json --file-filter='*works/walk-list/*' \
  --enable=warning,style,performance,portability --std=c++20 -I works/walk \
  --error-exitcode=1 --quiet
echo "clean"

step "install, examples, man pages, package"
bash scripts/check-package.sh

step "embedded: add_subdirectory and FetchContent"
bash scripts/check-embed.sh
