#!/usr/bin/env bash
# What a user gets, checked end to end: the release build installed into a
# staging prefix (exactly the expected files, none of Debian's own); the
# examples built against it through find_package and run beside du, rm -rfv
# and find; the package's version file asked for 1.0 (met by any later 1.x)
# and 2.0 (refused); the README's and the
# man page's examples (the two include forms) through pkg-config, run on a
# small fixture tree; the man pages; the two .deb packages built, checked
# with lintian, installed with dpkg over a walk package from before the
# split, run (walk-list's completion found by bash, zsh and fish), built
# against, and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# pkg-config for the examples built through walk.pc, man-db and groff for the
# man pages, and the three shells whose completion is checked; none is on a
# bare machine (lintian brings man-db and groff today, but the checks do not
# rest on that).
bash scripts/install-deps.sh lintian pkg-config man-db groff-base bash-completion zsh fish

. scripts/checks.sh

work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" -ne 0 ]; then
    dpkg -r walk libwalk-dev >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

stage=$root/build/stage
rm -rf "$stage"
cmake --install build/release --prefix "$stage" >/dev/null
pcdir=$(dirname "$(find "$stage" -name walk.pc)")
libdir=${pcdir#"$stage"/}
libdir=${libdir%/pkgconfig}

# The files under a tree, one relative path a line; the headers of
# include/walk are left out (checked by building against them).
files() { (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' | grep -v '^\(usr/\)\?include/walk/' | sort; }
# The headers every user includes, if missing from include/walk folder $1.
missingHeaders() { for h in walker.hpp walker_version.hpp; do [ -f "$1/$h" ] || echo "no $h"; done; }

step() { printf '\n== %s\n' "$*"; }

step "plain install"
check "installed files" "$(printf '%s\n' bin/walk bin/walk-list share/man/man1/walk-list.1.gz \
  share/bash-completion/completions/walk-list share/zsh/vendor-completions/_walk-list \
  share/fish/vendor_completions.d/walk-list.fish \
  "$libdir/cmake/walk/walkConfig.cmake" "$libdir/cmake/walk/walkConfigVersion.cmake" \
  "$libdir/cmake/walk/walkTargets-release.cmake" "$libdir/cmake/walk/walkTargets.cmake" \
  "$libdir/libwalk.a" "$libdir/pkgconfig/walk.pc" \
  share/doc/walk/copyright share/man/man1/walk.1.gz share/man/man3/walker.3.gz | sort)" "$(files "$stage")"
check "no file of Debian's own (changelog.Debian.gz, lintian overrides)" "" \
  "$(cd "$stage" && find . -name 'changelog.Debian*' -o -path '*/lintian*' -o -path '*/doc/libwalk-dev*')"
check "headers" "" "$(missingHeaders "$stage/include/walk")"
# An install rule without a component would be installed here but left out
# of both packages.
cmake --install build/release --component Unspecified --prefix "$work/unspecified" >/dev/null
check "nothing outside the packages' components" "" "$(cd "$work/unspecified" 2>/dev/null && find . -type f)"

# The fixture: three directories, three regular files of 16 bytes in all,
# a link and a pipe.
mkdir -p "$work/root/a" "$work/root/empty"
printf hello >"$work/root/a/x.conf"
printf abc >"$work/root/B"
printf 12345678 >"$work/root/b.conf"
ln -s a "$work/root/link"
mkfifo "$work/root/pipe"
# And a small repository, for walk-finddepth: a .git directory, and a
# submodule's .git file.
mkdir -p "$work/repo/.git/objects" "$work/repo/src/deep/er" "$work/repo/mod"
touch "$work/repo/.git/HEAD" "$work/repo/README" "$work/repo/src/a.c" "$work/repo/src/deep/er/f" "$work/repo/mod/.git"

# Builds the examples in build dir $1 with CMAKE_PREFIX_PATH $2 (or none)
# and checks them on the fixture. files.cpp includes "walker.hpp", the
# others <walk/walker.hpp>.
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
  # The removals, in the order the directories give them (sorted here).
  check "walk-rmrf root" "$(printf '%s\n' 'rmdir root' 'rmdir root/a' 'rmdir root/empty' 'unlink root/B' \
    'unlink root/a/x.conf' 'unlink root/b.conf' 'unlink root/link' 'unlink root/pipe') 0" \
    "$("$bin/walk-rmrf" root | LC_ALL=C sort) $?"
  # The same removals as rm -rf's, in rm's order, none of them made: the
  # dry run, then rm -rfv on the same copy.
  rm -rf copy && cp -a root copy
  local dry
  dry=$("$bin/walk-rmrf" copy)
  check "walk-rmrf removed nothing" "$(cd root && find . | LC_ALL=C sort)" "$(cd copy && find . | LC_ALL=C sort)"
  check "walk-rmrf copy: what rm -rfv copy removes, in its order" \
    "$(rm -rfv copy | sed "s/^removed directory '\(.*\)'$/rmdir \1/; s/^removed '\(.*\)'$/unlink \1/")" "$dry"
  cp -a root copy
  local hash
  hash=$("$bin/walk-hash" root)
  check "walk-hash root: 16 hex digits" 1 "$(grep -c '^[0-9a-f]\{16\}$' <<<"$hash")"
  check "walk-hash: a copy hashes alike" "$hash" "$("$bin/walk-hash" copy)"
  touch -d 2001-01-01 copy/B
  check "walk-hash: times are not hashed" "$hash" "$("$bin/walk-hash" copy)"
  printf d >>copy/B
  check "walk-hash: a size is" "different" "$([ "$("$bin/walk-hash" copy)" != "$hash" ] && echo different)"
  rm -rf copy
  check "walk-finddepth repo 2" "$(printf '%s\n' repo repo/README repo/mod repo/mod/.git repo/src repo/src/a.c \
    repo/src/deep) 0" "$("$bin/walk-finddepth" repo 2) $?"
  check "walk-finddepth repo 9: as find's, in the walk's order" \
    "$(find repo -type d -name .git -prune -o -print | LC_ALL=C sort)" "$("$bin/walk-finddepth" repo 9 | LC_ALL=C sort)"
  if command -v strace >/dev/null; then
    check "walk-finddepth never opens .git" "" \
      "$(strace -f -e trace=openat,openat2 "$bin/walk-finddepth" repo 9 2>&1 >/dev/null | grep '\.git' || true)"
  fi
  cd "$root"
}

# The man page's program under EXAMPLES, as a reader would copy it from the page.
sed -n '/^\.SH EXAMPLES$/,/^\.SH /p' man/walker.3 | sed -n '/^\.EX$/,/^\.EE$/{/^\.E[XE]$/d;p;/^}$/q}' |
  sed 's/\\e/\\/g; s/\\-/-/g' >"$work/manpage.cpp"
check "the man page's example includes <walk/walker.hpp>" "#include <walk/walker.hpp>" \
  "$(grep '^#include <walk' "$work/manpage.cpp")"
# The members of struct Options as walker(3) lists them, in the header's
# order (the order a designated initializer must follow).
optionMembers() { sed -n '/^struct Options {$/,/^};$/p' "$@" | sed 's|//.*||' | grep -o '[A-Za-z]* = ' | paste -sd' '; }
check "walker(3)'s struct Options is the header's" \
  "$(optionMembers "$(grep -l '^struct Options {$' works/walk/*.hpp)")" "$(optionMembers man/walker.3)"
check "README example is examples/files.cpp" "" \
  "$(diff <(sed -n '/^```cpp$/,/^```$/p' README.md | sed '1d;$d') examples/files.cpp)"

# Builds the README's example ("walker.hpp") and the man page's
# (<walk/walker.hpp>) with pkg-config, PKG_CONFIG_PATH $1 (or none), and
# runs them on the fixture.
pkgConfigExamples() {
  local flags libs
  flags=$(PKG_CONFIG_PATH=$1 pkg-config --cflags walk)
  libs=$(PKG_CONFIG_PATH=$1 pkg-config --libs walk)
  for src in examples/files.cpp "$work/manpage.cpp"; do
    rm -f "$work/prog"
    # shellcheck disable=SC2086 # the flags are words
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror $flags "$src" $libs -o "$work/prog" || true
    check "$(basename "$src") through pkg-config ${1:-(system)}" "3 files" "$(cd "$work" && ./prog root 2>&1)"
  done
}

step "walk-list installed"
check "walk-list and its man page" "$(printf '%s\n' bin/walk-list share/man/man1/walk-list.1.gz)" \
  "$(cd "$stage" && ls -d bin/walk-list share/man/man1/walk-list.1.gz 2>&1)"
check "walk-list --version" "walk-list $(sed -n 's/^#define WALKER_VERSION "\(.*\)"$/\1/p' works/walk/walker_version.hpp)" \
  "$("$stage/bin/walk-list" --version)"
check "walk-list root" "$(cd "$work" && find root -printf '%d %y %p\n' | LC_ALL=C sort)" \
  "$(cd "$work" && "$stage/bin/walk-list" root | LC_ALL=C sort)"

step "examples against the staging install"
examples "$root/build/examples" "$stage"

step "README and man page examples through pkg-config"
pkgConfigExamples "$pcdir"
version=$(sed -n 's/^#define WALKER_VERSION "\(.*\)"$/\1/p' "$stage/include/walk/walker_version.hpp")
check "walk.pc version" "$version" "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion walk)"

step "find_package: any later 1.x accepted, 2.0 refused"
# The package's version file: a request for 1.0 takes this 1.x too, as
# users of a 1.x library expect; one for 2.0 does not.
mkdir -p "$work/want"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(walk_want LANGUAGES CXX)' \
  'find_package(walk ${WANT} CONFIG REQUIRED)' 'message(STATUS "found walk ${walk_VERSION}")' \
  >"$work/want/CMakeLists.txt"
wantWalk() {
  cmake -S "$work/want" -B "$work/want/build-$1" -G Ninja -DWANT="$1" -DCMAKE_PREFIX_PATH="$stage" 2>&1
}
for want in 1.0 1.1 "$version"; do
  check "find_package(walk $want)" "-- found walk $version" "$(wantWalk "$want" | grep '^-- found walk' || true)"
done
refused() {
  local out
  if out=$(wantWalk "$1"); then echo accepted
  elif grep -q "with requested version \"$1\"" <<<"$out"; then echo refused
  else printf 'failed otherwise:\n%s\n' "$out"
  fi
}
check "find_package(walk 2.0)" refused "$(refused 2.0)"

step "man pages"
for page in man/walk.1 man/walk-list.1 man/walker.3; do
  check "groff -ww $page" "" "$(groff -man -Tutf8 -ww -z "$page" 2>&1)"
  check "man --warnings $page" "" "$(LC_ALL=C.UTF-8 man --warnings -l -Tutf8 -Z "$page" 2>&1 >/dev/null)"
done

step "packages"
mapfile -t debs < <(bash scripts/package.sh | tail -n 2)
walkDeb=${debs[0]}
devDeb=${debs[1]}
printf '%s\n' "$walkDeb" "$devDeb"
fields() { dpkg-deb -f "$1" Package Version Section Depends Breaks Replaces; }
check "walk: control" "$(printf '%s\n' 'Package: walk' "Version: $version-1" 'Section: utils')" "$(fields "$walkDeb")"
check "libwalk-dev: control" "$(printf '%s\n' 'Package: libwalk-dev' "Version: $version-1" 'Section: libdevel' \
  'Breaks: walk (<< 1.0.0-1)' 'Replaces: walk (<< 1.0.0-1)')" "$(fields "$devDeb")"
contents() { mkdir -p "$work/deb" && rm -rf "$work/deb/"* && dpkg-deb -x "$1" "$work/deb" && files "$work/deb"; }
check "walk: files" "$(printf '%s\n' usr/bin/walk usr/share/doc/walk/changelog.Debian.gz \
  usr/share/doc/walk/copyright usr/share/lintian/overrides/walk usr/share/man/man1/walk.1.gz \
  usr/bin/walk-list usr/share/man/man1/walk-list.1.gz usr/share/bash-completion/completions/walk-list \
  usr/share/zsh/vendor-completions/_walk-list usr/share/fish/vendor_completions.d/walk-list.fish | sort)" \
  "$(contents "$walkDeb")"
check "libwalk-dev: files" "$(printf '%s\n' "usr/$libdir/cmake/walk/walkConfig.cmake" \
  "usr/$libdir/cmake/walk/walkConfigVersion.cmake" "usr/$libdir/cmake/walk/walkTargets-release.cmake" \
  "usr/$libdir/cmake/walk/walkTargets.cmake" "usr/$libdir/libwalk.a" "usr/$libdir/pkgconfig/walk.pc" \
  usr/share/doc/libwalk-dev/changelog.Debian.gz usr/share/doc/libwalk-dev/copyright \
  usr/share/man/man3/walker.3.gz | sort)" "$(contents "$devDeb")"
check "libwalk-dev: headers" "" "$(missingHeaders "$work/deb/usr/include/walk")"
# Every finding fails, informational and pedantic ones too, and so does an
# override that is no longer used. Its note about running as root is not a
# finding.
for deb in "$walkDeb" "$devDeb"; do
  findings=$(lintian --pedantic -I -E --fail-on error,warning,info,pedantic,experimental "$deb" 2>&1) \
    && lintianRc=0 || lintianRc=$?
  grep -v 'running with root privileges' <<<"$findings" || echo "lintian $(basename "$deb"): no findings"
  check "lintian $(basename "$deb"): no findings" 0 "$lintianRc"
done

status() { dpkg-query -W -f='${Package} ${Version} ${Status}\n' walk libwalk-dev 2>/dev/null | grep ' installed$' || true; }
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the packages needs root"
elif [ -n "$(status)" ]; then
  echo "skipped: installing the packages: this machine has walk installed already: $(status)"
else
  step "dpkg -i, over the walk package from before the split"
  # 0.1.0-1 was one package, walk: the program, and the headers and the
  # archive, which have moved to libwalk-dev.
  mkdir -p "$work/old/DEBIAN" "$work/old/usr/bin" "$work/old/usr/include/walk"
  printf '#!/bin/sh\n' >"$work/old/usr/bin/walk"
  chmod 755 "$work/old/usr/bin/walk"
  cp works/walk/walker.hpp "$work/old/usr/include/walk/"
  printf '%s\n' 'Package: walk' 'Version: 0.1.0-1' "Architecture: $(dpkg --print-architecture)" \
    'Maintainer: The walk developers <walk@example.org>' 'Description: walk before the split' \
    >"$work/old/DEBIAN/control"
  dpkg-deb --build --root-owner-group "$work/old" "$work/old.deb" >/dev/null
  installed=1
  dpkg -i "$work/old.deb" >/dev/null
  # Replaces: the headers change hands; Breaks: the old walk is deconfigured
  # (dpkg then fails, since it cannot configure it again) until it is upgraded.
  dpkg -i --auto-deconfigure "$devDeb" >/dev/null 2>&1 || true
  check "libwalk-dev over walk 0.1.0-1" "$(printf '%s\n' "libwalk-dev $version-1 install ok installed" \
    "walk 0.1.0-1 install ok half-configured")" \
    "$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' walk libwalk-dev 2>&1 | sort)"
  check "the headers are libwalk-dev's" "libwalk-dev: /usr/include/walk/walker.hpp" \
    "$(dpkg -S /usr/include/walk/walker.hpp 2>&1)"
  check "walk upgrades" 0 "$(dpkg -i "$walkDeb" >/dev/null 2>&1; echo $?)"
  check "installed" "$(printf '%s\n' "libwalk-dev $version-1 install ok installed" \
    "walk $version-1 install ok installed")" "$(status | sort)"
  check "the headers stay" "libwalk-dev: /usr/include/walk/walker.hpp" \
    "$(dpkg -S /usr/include/walk/walker.hpp 2>&1)"
  out=$(/usr/bin/walk 2>&1) && rc=0 || rc=$?
  check "/usr/bin/walk: exit status and output" "0 []" "$rc [$out]"
  check "/usr/bin/walk with arguments" "0 []" "$(/usr/bin/walk --help --version 2>&1; echo "$?") []"
  check "man -w walk" "/usr/share/man/man1/walk.1.gz" "$(man -w walk 2>&1)"
  check "/usr/bin/walk-list" "0 d $work/root/a
1 f $work/root/a/x.conf" "$(/usr/bin/walk-list "$work/root/a")"
  check "man -w walk-list" "/usr/share/man/man1/walk-list.1.gz" "$(man -w walk-list 2>&1)"
  # Each shell finds walk-list's completion where the package put it, with
  # no set-up of the user's own (tests/completion_test.sh has the cases).
  check "bash-completion loads walk-list's completion" "complete -F _walk_list walk-list" \
    "$(HOME=$work bash --norc -c '. /usr/share/bash-completion/bash_completion; _completion_loader walk-list
      complete -p walk-list' 2>&1)"
  check "zsh's compinit finds _walk-list" "_walk-list" \
    "$(HOME=$work ZDOTDIR=$work zsh -fc 'autoload -Uz compinit && compinit -u -D && print -r -- $_comps[walk-list]' 2>&1)"
  check "fish completes walk-list's options" "$(printf '%s\n' --max-depth --maxdepth)" \
    "$(HOME=$work XDG_CONFIG_HOME=$work/config fish -c 'complete -C "walk-list --ma"' 2>&1 | cut -f1 | sort)"
  check "man -w 3 walker" "/usr/share/man/man3/walker.3.gz" "$(man -w 3 walker 2>&1)"

  step "libwalk-dev alone"
  dpkg -r walk >/dev/null
  examples "$work/examples-usr" ""
  pkgConfigExamples ""
  dpkg -r libwalk-dev >/dev/null
  installed=0
  check "removed" "" "$(status)"
  check "/usr/include/walk removed" "absent" "$([ -e /usr/include/walk ] && echo present || echo absent)"
fi

checksDone package
