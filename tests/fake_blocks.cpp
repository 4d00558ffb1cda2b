// Preloaded into GNU find by format_test: an entry named "blocks-N" has N
// 512-byte blocks, so that find prints %k, %b and %S for counts (odd ones)
// that no file system here gives. Everything else is the real call's.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

void fake(const char* path, struct stat* st) noexcept {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strncmp(name, "blocks-", 7) == 0) st->st_blocks = std::atol(name + 7);
}

template <class F>
F real(const char* name) noexcept {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fstatat(int at, const char* path, struct stat* st, int flags) noexcept {
  static const auto call = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  const int r = call(at, path, st, flags);
  if (r == 0) fake(path, st);
  return r;
}

extern "C" int lstat(const char* path, struct stat* st) noexcept {
  static const auto call = real<int (*)(const char*, struct stat*)>("lstat");
  const int r = call(path, st);
  if (r == 0) fake(path, st);
  return r;
}

extern "C" int stat(const char* path, struct stat* st) noexcept {
  static const auto call = real<int (*)(const char*, struct stat*)>("stat");
  const int r = call(path, st);
  if (r == 0) fake(path, st);
  return r;
}
