#!/usr/bin/env bash
# What a user gets, checked end to end: the release build installed into a
# staging prefix; the examples built against it through find_package (and
# the README's example through pkg-config) and run on a small fixture tree;
# the man pages; the .deb built, checked with lintian, installed with dpkg,
# its /usr/bin/walk run once, the examples built against it, and the
# package removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh lintian

passed=0
failed=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
  fi
}

work=$(mktemp -d)
installed=0
cleanup() {
  [ "$installed" -eq 0 ] || dpkg -r walk >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

stage=$root/build/stage
rm -rf "$stage"
cmake --install build/release --prefix "$stage" >/dev/null
pcdir=$(dirname "$(find "$stage" -name walk.pc)")

# The fixture: three directories, three regular files of 16 bytes in all,
# a link and a pipe.
mkdir -p "$work/root/a" "$work/root/empty"
printf hello >"$work/root/a/x.conf"
printf abc >"$work/root/B"
printf 12345678 >"$work/root/b.conf"
ln -s a "$work/root/link"
mkfifo "$work/root/pipe"
# And a small repository, for walk-finddepth.
mkdir -p "$work/repo/.git/objects" "$work/repo/src/deep/er"
touch "$work/repo/.git/HEAD" "$work/repo/README" "$work/repo/src/a.c" "$work/repo/src/deep/er/f"

# Builds the examples in build dir $1 with CMAKE_PREFIX_PATH $2 (or none)
# and checks them on the fixture.
examples() {
  local bin=$1
  rm -rf "$bin"
  cmake -S examples -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release ${2:+-DCMAKE_PREFIX_PATH="$2"} >/dev/null
  cmake --build "$bin" >/dev/null
  cd "$work"
  check "walk-count root" "$(printf '%s\n' 'directories 3' 'files 3' 'symlinks 1' 'other 1' 'failures 0' 'bytes 16')" \
    "$("$bin/walk-count" root 2>&1)"
  check "walk-find root '*.conf'" "root/a/x.conf 0" "$("$bin/walk-find" root '*.conf') $?"
  check "walk-find root '[A-Z]'" "root/B 0" "$("$bin/walk-find" root '[A-Z]') $?"
  check "walk-find root '*'" "root 0" "$("$bin/walk-find" root '*') $?"
  check "walk-find root nothing" " 1" "$("$bin/walk-find" root nothing || echo " $?")"
  check "files root" "3 files" "$("$bin/files" root)"
  check "walk-du root" "$(du -sxB1 root) 0" "$("$bin/walk-du" root) $?"
  check "walk-rmrf root" "$(printf '%s\n' 'unlink root/B' 'unlink root/a/x.conf' 'rmdir root/a' 'unlink root/b.conf' \
    'rmdir root/empty' 'unlink root/link' 'unlink root/pipe' 'rmdir root') 0" "$("$bin/walk-rmrf" root) $?"
  # The same removals as rm -rf's, none of them made.
  rm -rf copy && cp -a root copy
  check "walk-rmrf copy: what rm -rfv copy removes" \
    "$(rm -rfv copy | sed "s/^removed directory '\(.*\)'$/rmdir \1/; s/^removed '\(.*\)'$/unlink \1/" | LC_ALL=C sort)" \
    "$(cp -a root copy && "$bin/walk-rmrf" copy | LC_ALL=C sort)"
  check "walk-rmrf removed nothing" "$(cd root && find . | LC_ALL=C sort)" "$(cd copy && find . | LC_ALL=C sort)"
  local hash
  hash=$("$bin/walk-hash" root)
  check "walk-hash root: 16 hex digits" 1 "$(grep -c '^[0-9a-f]\{16\}$' <<<"$hash")"
  check "walk-hash: a copy hashes alike" "$hash" "$("$bin/walk-hash" copy)"
  touch -d 2001-01-01 copy/B
  check "walk-hash: times are not hashed" "$hash" "$("$bin/walk-hash" copy)"
  printf d >>copy/B
  check "walk-hash: a size is" "different" "$([ "$("$bin/walk-hash" copy)" != "$hash" ] && echo different)"
  rm -rf copy
  check "walk-finddepth repo 2" "$(printf '%s\n' repo repo/README repo/src repo/src/a.c repo/src/deep) 0" \
    "$("$bin/walk-finddepth" repo 2) $?"
  check "walk-finddepth repo 9: as find's, in the walk's order" \
    "$(find repo -name .git -prune -o -print | LC_ALL=C sort)" "$("$bin/walk-finddepth" repo 9 | LC_ALL=C sort)"
  if command -v strace >/dev/null; then
    check "walk-finddepth never opens .git" "" \
      "$(strace -f -e trace=openat,openat2 "$bin/walk-finddepth" repo 9 2>&1 >/dev/null | grep '\.git' || true)"
  fi
  cd "$root"
}

step() { printf '\n== %s\n' "$*"; }

step "walk-list installed"
check "walk-list and its man page" "$(printf '%s\n' bin/walk-list share/man/man1/walk-list.1.gz)" \
  "$(cd "$stage" && ls -d bin/walk-list share/man/man1/walk-list.1.gz 2>&1)"
check "walk-list --version" "walk-list $(sed -n 's/^#define WALKER_VERSION "\(.*\)"$/\1/p' works/walk/walker_version.hpp)" \
  "$("$stage/bin/walk-list" --version)"
check "walk-list root" "$(cd "$work" && find root -printf '%d %y %p\n' | LC_ALL=C sort)" \
  "$(cd "$work" && "$stage/bin/walk-list" root | LC_ALL=C sort)"

step "examples against the staging install"
examples "$root/build/examples" "$stage"

step "README example and pkg-config"
# The README's first C++ block; the later ones are fragments.
check "README example is examples/files.cpp" "" \
  "$(diff <(awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside' README.md) examples/files.cpp)"
export PKG_CONFIG_PATH=$pcdir
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags walk) examples/files.cpp \
  $(pkg-config --libs walk) -o "$work/files"
check "files (pkg-config) root" "3 files" "$(cd "$work" && ./files root)"
unset PKG_CONFIG_PATH
version=$(sed -n 's/^#define WALKER_VERSION "\(.*\)"$/\1/p' "$stage/include/walk/walker_version.hpp")
check "walk.pc version" "$version" "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion walk)"

step "man pages"
for page in man/walk.1 man/walk-list.1 man/walker.3; do
  check "groff -ww $page" "" "$(groff -man -Tutf8 -ww -z "$page" 2>&1)"
  check "man --warnings $page" "" "$(LC_ALL=C.UTF-8 man --warnings -l -Tutf8 -Z "$page" 2>&1 >/dev/null)"
done

step "package"
deb=$(bash scripts/package.sh | tail -n 1)
echo "$deb"
check "package version" "$version-1" "$(dpkg-deb -f "$deb" Version)"
check "package: walk-list and its man page" "$(printf '%s\n' ./usr/bin/walk-list ./usr/share/man/man1/walk-list.1.gz)" \
  "$(dpkg-deb -c "$deb" | awk '{print $6}' | grep 'walk-list')"
# Every finding is shown; only errors fail. Its note about running as root
# is not a finding.
findings=$(lintian --fail-on error --pedantic -I "$deb" 2>&1) && lintianRc=0 || lintianRc=$?
grep -v 'running with root privileges' <<<"$findings" || echo "lintian: no findings"
check "lintian: no errors" 0 "$lintianRc"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the package needs root"
else
  step "dpkg -i"
  dpkg -i "$deb" >/dev/null
  installed=1
  out=$(/usr/bin/walk 2>&1) && rc=0 || rc=$?
  check "/usr/bin/walk: exit status and output" "0 []" "$rc [$out]"
  check "/usr/bin/walk with arguments" "0 []" "$(/usr/bin/walk --help --version 2>&1; echo "$?") []"
  check "/usr/bin/walk-list" "0 d $work/root/a
1 f $work/root/a/x.conf" "$(/usr/bin/walk-list "$work/root/a")"
  check "man -w walk-list" "/usr/share/man/man1/walk-list.1.gz" "$(man -w walk-list 2>&1)"
  examples "$work/examples-usr" ""
  dpkg -r walk >/dev/null
  installed=0
  check "removed" "" "$(dpkg-query -W -f='${Status}' walk 2>/dev/null | grep ' installed$' || true)"
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
