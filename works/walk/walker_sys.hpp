// The walk's only system calls, and the seam through which a test replaces
// them. Each member returns its result or -errno and never retries:
// retrying EINTR, and what each failure means, is the walk's business.
//
// walker::FileSystem is the seam: any type with these six members, each
// noexcept and returning exactly this type, can stand for SystemFs in
// walkTree(root, visit, fs) (tests/fakefs.hpp is one):
//   int  lstat(const char* path, struct stat* st)   0 or -errno
//   int  openStrict(const char* path)               fd or -errno; openat2,
//        links refused in every component (-ELOOP), -ENOSYS without openat2
//   int  openPlain(const char* path)                fd or -errno; openat,
//        a link refused only as the last component
//   int  probeStrict()                              one openat2 call that
//        names no file: -EINVAL where openat2 works, -ENOSYS or -EPERM
//        where the kernel or a sandbox refuses the call itself
//   long readDir(int fd, void* buf, std::size_t len)  linux_dirent64
//        records into buf: bytes written (at most len), 0 at the end, -errno
//   int  close(int fd)                              0 or -errno; the
//        descriptor is released either way
// The walk trusts no count past what it offered: readDir reporting more
// than len bytes is a read failure (EIO).
//
// Two more members are used only when the walk follows links (the
// followLinks option), and only if the seam has them; without them that
// mode makes these two calls on the real system:
//   int  stat(const char* path, struct stat* st)    0 or -errno; newfstatat
//        following a final link
//   int  openFollow(const char* path)               fd or -errno; openat
//        without O_NOFOLLOW: links are resolved in every component
// Four more are used only where entries are looked up from their
// directory's handle (Options::lookup = Lookup::handle), each if the seam
// has it, else made on the real system; name is one component:
//   int  lstatAt(int dir, const char* name, struct stat* st)   0 or -errno;
//        fstatat with AT_SYMLINK_NOFOLLOW
//   int  openAt(int dir, const char* name)          fd or -errno; openat
//        with O_NOFOLLOW: a link refused
//   int  statAt(int dir, const char* name, struct stat* st)    following
//        a final link (where links are followed)
//   int  openFollowAt(int dir, const char* name)    openat following a
//        link (where links are followed)
// And one, if the seam has it, for the parallel walk (Options::threads):
//   std::size_t namesBeforeThreads()                the names it reads as
//        the sequential walk does before it starts a worker (2,048
//        without it), so that a test's small trees are walked in parallel
#pragma once

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

template <class Fs>
concept FileSystem = requires(Fs& fs, const char* path, struct stat* st, int fd, void* buf, std::size_t len) {
  { fs.lstat(path, st) } noexcept -> std::same_as<int>;
  { fs.openStrict(path) } noexcept -> std::same_as<int>;
  { fs.openPlain(path) } noexcept -> std::same_as<int>;
  { fs.probeStrict() } noexcept -> std::same_as<int>;
  { fs.readDir(fd, buf, len) } noexcept -> std::same_as<long>;
  { fs.close(fd) } noexcept -> std::same_as<int>;
};

struct SystemFs {
  static constexpr int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

  int lstat(const char* path, struct stat* st) noexcept {
    return ::fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  }

  // Out of line (walker_sys.cpp), so that no user's translation unit needs
  // the kernel's openat2 headers; one call per directory opened.
  int openStrict(const char* path) noexcept;
  int probeStrict() noexcept;

  int openPlain(const char* path) noexcept {
    int fd = ::openat(AT_FDCWD, path, openFlags);
    return fd >= 0 ? fd : -errno;
  }

  long readDir(int fd, void* buf, std::size_t len) noexcept {
    ssize_t n = ::getdents64(fd, buf, len);
    return n >= 0 ? static_cast<long>(n) : -errno;
  }

  int close(int fd) noexcept { return ::close(fd) == 0 ? 0 : -errno; }

  // Used only when links are followed.
  int stat(const char* path, struct stat* st) noexcept {
    return ::fstatat(AT_FDCWD, path, st, 0) == 0 ? 0 : -errno;
  }
  int openFollow(const char* path) noexcept {
    int fd = ::openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  // Used only when entries are looked up from their directory's handle.
  int lstatAt(int dir, const char* name, struct stat* st) noexcept {
    return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  }
  int openAt(int dir, const char* name) noexcept {
    int fd = ::openat(dir, name, openFlags);
    return fd >= 0 ? fd : -errno;
  }
  int statAt(int dir, const char* name, struct stat* st) noexcept {
    return ::fstatat(dir, name, st, 0) == 0 ? 0 : -errno;
  }
  int openFollowAt(int dir, const char* name) noexcept {
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
};

static_assert(FileSystem<SystemFs>);

WALKER_END_NAMESPACE
