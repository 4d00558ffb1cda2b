// The walk's only system calls. Each returns its result or -errno and never
// retries: retrying EINTR, and what each failure means, is the walk's
// business. A test substitutes its own type with the same five members to
// inject faults; see tests/fakefs.hpp.
#pragma once

#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

struct SystemFs {
  static constexpr int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

  // lstat: 0 or -errno.
  int lstat(const char* path, struct stat* st) noexcept {
    return ::fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  }

  // Opens a directory refusing a link in any component of path: fd or
  // -errno (-ELOOP for a link, -ENOSYS where the kernel lacks openat2).
  int openStrict(const char* path) noexcept {
    struct open_how how = {};
    how.flags = openFlags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    return fd >= 0 ? static_cast<int>(fd) : -errno;
  }

  // Opens a directory refusing a link only as the last component.
  int openPlain(const char* path) noexcept {
    int fd = ::openat(AT_FDCWD, path, openFlags);
    return fd >= 0 ? fd : -errno;
  }

  // Reads linux_dirent64 records into buf: bytes read, 0 at the end, -errno.
  long readDir(int fd, void* buf, std::size_t len) noexcept {
    ssize_t n = ::getdents64(fd, buf, len);
    return n >= 0 ? static_cast<long>(n) : -errno;
  }

  // 0 or -errno; the descriptor is released either way.
  int close(int fd) noexcept { return ::close(fd) == 0 ? 0 : -errno; }
};

WALKER_END_NAMESPACE
