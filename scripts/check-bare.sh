#!/usr/bin/env bash
# The README's two set-up commands, checked on a bare Debian 12 (bookworm):
# a fresh minbase root made with debootstrap, holding only a compiler,
# CMake, Ninja, git and the static C library, and a clone of this
# repository at HEAD (uncommitted changes are not in it). In a chroot, as
# root, it runs
#   1. cmake --preset release && cmake --build --preset release && ./build/release/works/walk/walk
#      which must exit 0 and say at configure time that the tests are left
#      out (GoogleTest is absent), then
#   2. bash scripts/test-all.sh
#      (CI unset inside unless it is set for this script),
# prints each command's status and time, and exits nonzero if either fails.
# Packages come from the host's own Debian mirror, as its apt sources name
# it, for debootstrap and for apt in the root alike.
#
# Usage: sudo bash scripts/check-bare.sh [--root DIR] [--keep] [--mirror URL]
#   --root DIR    make the root in DIR (new or empty); default: a new
#                 directory under /var/tmp
#   --keep        keep the root afterwards (its mounts are removed all the
#                 same); by default it is removed
#   --mirror URL  the Debian mirror to use instead of the host's
# Needs root and a network to Debian's packages; takes an hour or more. Not
# part of CI.
set -euo pipefail

usage() { sed -n '/^# Usage:/,/^# part of CI/p' "$0" | sed 's/^# \{0,1\}//'; }

root=
keep=0
mirror=
while [ $# -gt 0 ]; do
  case $1 in
    --root) [ $# -ge 2 ] || { usage >&2; exit 2; }; root=$2; shift 2 ;;
    --root=*) root=${1#--root=}; shift ;;
    --keep) keep=1; shift ;;
    --mirror) [ $# -ge 2 ] || { usage >&2; exit 2; }; mirror=$2; shift 2 ;;
    --mirror=*) mirror=${1#--mirror=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "check-bare: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "check-bare: needs root (debootstrap, mounts, chroot)" >&2
  exit 2
fi

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
head=$(git -C "$repo" rev-parse HEAD)
suite=bookworm

say() { printf '\n== [%s] %s\n' "$(date +%H:%M:%S)" "$*"; }

# The first URI of the host's enabled apt sources (one-line .list files and
# deb822 .sources files alike) that serves suite $1 with type deb.
sourceUri() {
  local want=$1 f
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk -v want="$want" '
        $1 == "deb" {
          i = 2
          if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
          if ($(i + 1) == want) print $i
        }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v want="$want" '
        BEGIN { RS = ""; FS = "\n" }
        {
          types = ""; uris = ""; suites = ""; enabled = "yes"
          for (n = 1; n <= NF; n++) {
            line = $n
            if (line ~ /^#/) continue
            key = tolower(line); sub(/:.*/, "", key)
            val = line; sub(/^[^:]*:[ \t]*/, "", val)
            if (key == "types") types = " " val " "
            else if (key == "uris") uris = val
            else if (key == "suites") suites = " " val " "
            else if (key == "enabled") enabled = tolower(val)
          }
          if (enabled != "no" && types ~ / deb / && suites ~ (" " want " ")) {
            split(uris, u, /[ \t]+/); print u[1]
          }
        }' "$f"
    done
  } | head -n 1
}

if [ -z "$mirror" ]; then
  mirror=$(sourceUri "$suite")
  if [ -z "$mirror" ]; then
    echo "check-bare: no apt source for $suite in /etc/apt/sources.list{,.d}; give --mirror URL" >&2
    exit 2
  fi
fi
security=$(sourceUri "$suite-security")

if [ -n "$root" ]; then
  mkdir -p "$root"
  root=$(cd "$root" && pwd -P)
  if [ -n "$(ls -A "$root")" ]; then
    echo "check-bare: $root is not empty" >&2
    exit 2
  fi
else
  root=$(mktemp -d /var/tmp/walk-bare.XXXXXX)
fi
[ "$root" != / ] || { echo "check-bare: the root cannot be /" >&2; exit 2; }
# Others than root (the tests' other user) must reach / in the chroot.
chmod 755 "$root"

# Cleanup, whatever happens: every process still running in the root is
# ended, every mount under it removed, then the root removed unless --keep
# (and never while anything is still mounted below it).
mounts=()
mountsUnder() {
  awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
cleanup() {
  local status=$? pid p m left
  trap - EXIT INT TERM HUP
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$(readlink "$p/root" 2>/dev/null)" == "$root" ] && kill -TERM "$pid" 2>/dev/null
  done
  sleep 1
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$(readlink "$p/root" 2>/dev/null)" == "$root" ] && kill -KILL "$pid" 2>/dev/null
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
  done
  # Anything the run left mounted in the root (deepest first).
  while read -r m; do
    [ -n "$m" ] && { umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
  done < <(mountsUnder)
  left=$(mountsUnder)
  if [ -n "$left" ]; then
    printf 'check-bare: still mounted, the root is kept: %s\n' "$left" >&2
    [ "$status" -ne 0 ] || status=1
  elif [ "$keep" -eq 1 ]; then
    echo "check-bare: the root is kept in $root"
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

bindMount() {
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounts+=("$2")
  # Nothing done under the root reaches the host's mount.
  mount --make-slave "$2"
}

say "host: debootstrap"
if ! command -v debootstrap >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends debootstrap >/dev/null ||
    { apt-get -o DPkg::Lock::Timeout=600 update -qq &&
      apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends debootstrap >/dev/null; }
fi
debootstrap --version

# The README's prerequisites for the first command: a C++ compiler, CMake,
# Ninja and the static C library (libc6-dev); git and the CA certificates
# as a developer's machine has them.
include=g++,cmake,ninja-build,git,ca-certificates,libc6-dev
say "debootstrap $suite ($include) into $root from $mirror"
t0=$(date +%s)
debootstrap --variant=minbase --include="$include" --components=main "$suite" "$root" "$mirror"
echo "debootstrap took $(( $(date +%s) - t0 )) s"

# apt in the root uses the same mirror (and the host's security archive,
# where it has one).
{
  echo "deb $mirror $suite main"
  echo "deb $mirror $suite-updates main"
  [ -z "$security" ] || echo "deb $security $suite-security main"
} >"$root/etc/apt/sources.list"
rm -f "$root"/etc/apt/sources.list.d/*
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
echo "apt sources in the root:"
sed 's/^/  /' "$root/etc/apt/sources.list"

say "mounts: the root onto itself, /proc, /sys, /dev, /dev/pts, /dev/shm"
# The root as a mount point of its own, so that / in the chroot is one and
# the tests can make its mounts private in a namespace of their own.
mount --bind "$root" "$root"
mounts+=("$root")
mount --make-private "$root"
mount -t proc proc "$root/proc"
mounts+=("$root/proc")
bindMount /sys "$root/sys"
bindMount /dev "$root/dev"
bindMount /dev/pts "$root/dev/pts"
bindMount /dev/shm "$root/dev/shm"

say "the repository at HEAD $head"
git clone --quiet --no-checkout "$repo" "$root/root/walk"
git -C "$root/root/walk" checkout --quiet -B check "$head"
git -C "$root/root/walk" log -1 --format='%h %s'

# A command in the root, as root, in the clone, with a clean environment.
env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb)
[ -z "${CI+set}" ] || env+=("CI=$CI")
inRoot() { chroot "$root" /usr/bin/env -i "${env[@]}" /bin/bash -c "cd /root/walk && $1"; }

if inRoot "dpkg-query -W -f='\${Status}' libgtest-dev 2>/dev/null | grep -q 'install ok installed'"; then
  echo "check-bare: libgtest-dev is installed in the root: not a bare machine" >&2
  exit 1
fi

run() {  # NAME COMMAND: runs it, keeps its status and time; output in $root/check-NAME.log too
  local name=$1 cmd=$2 start status
  say "$name: $cmd"
  start=$(date +%s)
  # In the background, so that a signal to this script is handled at once
  # (bash waits for a foreground command before it runs a trap).
  (set -o pipefail; inRoot "$cmd" 2>&1 | tee "$root/check-$name.log") &
  status=0
  wait $! || status=$?
  took=$(( $(date +%s) - start ))
  echo "== $name: exit $status after $((took / 60)) min $((took % 60)) s"
  return "$status"
}

first='cmake --preset release && cmake --build --preset release && ./build/release/works/walk/walk'
firstStatus=0
run build "$first" || firstStatus=$?
firstTime=$took
leftOut="GoogleTest not found: the tests are not built"
if grep -q "$leftOut" "$root/check-build.log"; then
  firstWord="configure said: $leftOut"
else
  firstWord="configure did not say that the tests were left out"
  [ "$firstStatus" -ne 0 ] || firstStatus=1
fi

second='bash scripts/test-all.sh'
secondStatus=0
run test-all "$second" || secondStatus=$?
secondTime=$took

fmt() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
say "summary (Debian $suite minbase, HEAD $head)"
printf '  1. %s\n     exit %d, %s; %s\n' "$first" "$firstStatus" "$(fmt "$firstTime")" "$firstWord"
printf '  2. %s\n     exit %d, %s\n' "$second" "$secondStatus" "$(fmt "$secondTime")"
grep -E '^(100% tests passed|[0-9]+% tests passed|[^ ]+: [0-9]+ passed, [0-9]+ failed)' "$root/check-test-all.log" |
  sed 's/^/     /' || true
if [ "$firstStatus" -ne 0 ] || [ "$secondStatus" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "both passed"
