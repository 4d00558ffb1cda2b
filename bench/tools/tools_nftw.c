/* tools_nftw TOOL DIR: the four tools of tools.h against the C library's
 * nftw (FTW_PHYS: no link followed; every entry lstat'ed, as nftw always
 * does). du adds FTW_MOUNT; hash and rm FTW_DEPTH (a directory after its
 * contents); find prunes with FTW_ACTIONRETVAL and FTW_SKIP_SUBTREE, which
 * nftw answers only once it has opened the directory (opened, not read).
 * nftw has no order but the directory's: hash sorts each directory's
 * entries itself (tools.h), find's paths come in another order than the
 * library's (the same set). */
#define _GNU_SOURCE
#include <errno.h>
#include <ftw.h>
#include <string.h>

#include "tools.h"

static enum tool_kind tool;
static int failed;
static struct tool_inodes seen;
static struct tool_hashes hashes;
static uint64_t bytes;
static dev_t rootDev;

static int visit(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  if (type == FTW_NS || type == FTW_DNR) {
    fprintf(stderr, "tools_nftw: %s: cannot %s\n", path, type == FTW_NS ? "stat" : "read");
    failed = 1;
    if (type == FTW_NS) return FTW_CONTINUE;
  }
  const char *name = path + ftw->base;
  switch (tool) {
    case TOOL_DU:
      if (ftw->level == 0) rootDev = st->st_dev;
      bytes += tool_du_bytes(&seen, st, rootDev);
      break;
    case TOOL_HASH:
      if (type != FTW_DNR)
        tool_hash_visit(&hashes, (size_t)ftw->level, st->st_mode, name, strlen(name), (uint64_t)st->st_size);
      break;
    case TOOL_FIND:
      if (type == FTW_D && ftw->level > 0 && tool_find_prunes(name, strlen(name))) return FTW_SKIP_SUBTREE;
      tool_line(path, strlen(path));
      if (type == FTW_D && ftw->level >= TOOL_FIND_DEPTH) return FTW_SKIP_SUBTREE;
      break;
    default: /* TOOL_RM */
      tool_rm_line(type == FTW_DP || type == FTW_DNR, path, strlen(path));
      break;
  }
  return FTW_CONTINUE;
}

int main(int argc, char **argv) {
  tool = argc == 3 ? tool_parse(argv[1]) : TOOL_NONE;
  if (tool == TOOL_NONE) {
    fputs("usage: tools_nftw du|hash|find|rm DIR\n", stderr);
    return 2;
  }
  int flags = FTW_PHYS | FTW_ACTIONRETVAL;
  if (tool == TOOL_DU) flags |= FTW_MOUNT;
  if (tool == TOOL_HASH || tool == TOOL_RM) flags |= FTW_DEPTH;
  if (nftw(argv[2], visit, 64, flags) != 0) {
    perror("tools_nftw: nftw");
    return 1;
  }
  if (!failed && tool == TOOL_DU) tool_du_print(bytes, argv[2]);
  if (!failed && tool == TOOL_HASH) tool_hash_print(&hashes);
  return failed || fflush(stdout) != 0 ? 1 : 0;
}
