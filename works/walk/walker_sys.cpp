// SystemFs's calls of openat2, which need the kernel's own headers.
#include "walker_sys.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>

WALKER_BEGIN_NAMESPACE

int SystemFs::openStrict(const char* path) noexcept {
  struct open_how how = {};
  how.flags = openFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

// A size of 0 is below the smallest struct open_how there is: the kernel's
// openat2 rejects it with EINVAL before it reads the struct or looks up the
// path. A seccomp filter, or a kernel without the call, answers before
// that: EPERM or ENOSYS.
int SystemFs::probeStrict() noexcept {
  struct open_how how = {};
  long r = ::syscall(SYS_openat2, AT_FDCWD, "", &how, std::size_t{0});
  if (r >= 0) {  // no kernel does so; keep the handle from leaking all the same
    ::close(static_cast<int>(r));
    return -EINVAL;
  }
  return -errno;
}

WALKER_END_NAMESPACE
