/* The floor: the walk's exact system calls in the same order with the least
 * user-space work. lstat of each full path (newfstatat, AT_SYMLINK_NOFOLLOW);
 * for a directory openat2 (O_RDONLY|O_DIRECTORY|O_CLOEXEC|O_NOFOLLOW,
 * RESOLVE_NO_SYMLINKS), getdents64 until 0, close; then its children, names
 * sorted with qsort and strcmp (unless built with FLOOR_UNSORTED). The names
 * of the directories on the descent share one arena, grown and read into as
 * the walk's is (at least readMin bytes offered, slack bytes kept back past
 * the last record), so that both make the same calls with the same buffer
 * sizes; bench/floor_trace_test.sh holds them to it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { readMin = 32 * 1024, slack = 16 };

static char *arena;
static size_t arenaLen, arenaCap;
static size_t *offs; /* name offsets into the arena */
static size_t offsLen, offsCap;
static char path[8192];
static int strict = 1; /* openat2 until the kernel (or valgrind) lacks it */

static void *grow(void *p, size_t *cap, size_t need, size_t size) {
  if (need <= *cap) return p;
  size_t n = *cap * 2 > need ? *cap * 2 : need;
  p = realloc(p, n * size);
  if (p == NULL) abort();
  *cap = n;
  return p;
}

#ifndef FLOOR_UNSORTED
static int byName(const void *a, const void *b) {
  return strcmp(arena + *(const size_t *)a, arena + *(const size_t *)b);
}
#endif

static void entry(size_t len) {
  struct stat st;
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  struct open_how how = {.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, .resolve = RESOLVE_NO_SYMLINKS};
  int fd = -1;
  if (strict) {
    fd = (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) strict = 0;
  }
  if (!strict) fd = openat(AT_FDCWD, path, (int)how.flags);
  if (fd < 0) return;
  size_t namesBase = arenaLen, first = offsLen;
  for (;;) {
    if (arenaCap - arenaLen < readMin + slack) arena = grow(arena, &arenaCap, arenaLen + readMin + slack, 1);
    long n = syscall(SYS_getdents64, fd, arena + arenaLen, arenaCap - arenaLen - slack);
    if (n <= 0) break;
    for (size_t at = arenaLen; at < arenaLen + (size_t)n;) {
      unsigned short reclen;
      memcpy(&reclen, arena + at + 16, sizeof reclen);
      const char *name = arena + at + 19;
      if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) {
        offs = grow(offs, &offsCap, offsLen + 1, sizeof *offs);
        offs[offsLen++] = at + 19;
      }
      at += reclen;
    }
    arenaLen += (size_t)n;
  }
  close(fd);
  size_t last = offsLen;
#ifndef FLOOR_UNSORTED
  qsort(offs + first, last - first, sizeof *offs, byName);
#endif
  path[len] = '/';
  for (size_t i = first; i < last; ++i) {
    const char *name = arena + offs[i];
    size_t n = strlen(name);
    if (len + 1 + n >= sizeof path) continue;
    memcpy(path + len + 1, name, n + 1);
    entry(len + 1 + n);
  }
  arenaLen = namesBase;
  offsLen = first;
}

int main(int argc, char **argv) {
  const char *root = argc > 1 ? argv[1] : "/etc";
  size_t len = strlen(root);
  if (len >= sizeof path) return 1;
  memcpy(path, root, len + 1);
  entry(len);
  return 0;
}
