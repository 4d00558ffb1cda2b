/* tools_fts TOOL DIR: the four tools of tools.h against the C library's fts
 * (FTS_PHYSICAL: no link followed; fts's own chdir mode). du adds
 * FTS_XDEV; find and rm need no metadata (FTS_NOSTAT: directories alone
 * are stat'ed); hash and find want byte order of names (a strcmp compar),
 * du and rm none (rm's order is the directory's own, fts's without one). */
#define _GNU_SOURCE
#include <errno.h>
#include <fts.h>
#include <string.h>

#include "tools.h"

static int byName(const FTSENT **a, const FTSENT **b) { return strcmp((*a)->fts_name, (*b)->fts_name); }

static int failed;

/* A failure fts reports: named on standard error; 1 when e is one. */
static int failure(const FTSENT *e) {
  if (e->fts_info != FTS_DNR && e->fts_info != FTS_ERR && e->fts_info != FTS_NS) return 0;
  fprintf(stderr, "tools_fts: %s: %s\n", e->fts_path, strerror(e->fts_errno));
  failed = 1;
  return 1;
}

int main(int argc, char **argv) {
  const enum tool_kind tool = argc == 3 ? tool_parse(argv[1]) : TOOL_NONE;
  if (tool == TOOL_NONE) {
    fputs("usage: tools_fts du|hash|find|rm DIR\n", stderr);
    return 2;
  }
  int options = FTS_PHYSICAL;
  if (tool == TOOL_DU) options |= FTS_XDEV;
  if (tool == TOOL_FIND || tool == TOOL_RM) options |= FTS_NOSTAT;
  char *roots[] = {argv[2], NULL};
  FTS *fts = fts_open(roots, options, tool == TOOL_HASH || tool == TOOL_FIND ? byName : NULL);
  if (fts == NULL) {
    perror("tools_fts: fts_open");
    return 1;
  }
  struct tool_inodes seen = {0};
  struct tool_hashes hashes = {0};
  hashes.sorted = 1;
  uint64_t bytes = 0;
  dev_t rootDev = 0;
  errno = 0;
  for (FTSENT *e; (e = fts_read(fts)) != NULL;) {
    const int bad = failure(e);
    switch (tool) {
      case TOOL_DU:
        /* Each entry once: a directory at its visit before (FTS_D). */
        if (e->fts_info == FTS_DP || e->fts_info == FTS_NS || e->fts_info == FTS_ERR) break;
        if (e->fts_level == 0) rootDev = e->fts_statp->st_dev;
        bytes += tool_du_bytes(&seen, e->fts_statp, rootDev);
        break;
      case TOOL_HASH:
        /* Each entry once: a directory at its visit after (FTS_DP). */
        if (e->fts_info == FTS_D || bad) break;
        tool_hash_visit(&hashes, (size_t)e->fts_level, e->fts_statp->st_mode, e->fts_name, e->fts_namelen,
                        (uint64_t)e->fts_statp->st_size);
        break;
      case TOOL_FIND:
        if (e->fts_info == FTS_DP || e->fts_info == FTS_NS) break;
        if (e->fts_info == FTS_D) {
          if (e->fts_level > 0 && tool_find_prunes(e->fts_name, e->fts_namelen)) {
            fts_set(fts, e, FTS_SKIP);
            break;
          }
          if (e->fts_level >= TOOL_FIND_DEPTH) fts_set(fts, e, FTS_SKIP);
        }
        tool_line(e->fts_path, e->fts_pathlen);
        break;
      default: /* TOOL_RM: a directory after its contents; one unread at once */
        if (e->fts_info == FTS_D || e->fts_info == FTS_NS) break;
        tool_rm_line(e->fts_info == FTS_DP || e->fts_info == FTS_DNR, e->fts_path, e->fts_pathlen);
        break;
    }
  }
  if (errno != 0) {
    perror("tools_fts: fts_read");
    failed = 1;
  }
  if (fts_close(fts) != 0) failed = 1;
  if (!failed && tool == TOOL_DU) tool_du_print(bytes, argv[2]);
  if (!failed && tool == TOOL_HASH) tool_hash_print(&hashes);
  return failed || fflush(stdout) != 0 ? 1 : 0;
}
