/* The C library's fts as a lister: "fts_list ROOT [MAXDEPTH]" prints
 * "DEPTH TYPE PATH" for every entry, as find ROOT -printf '%d %y %p\n' does,
 * in byte order (strcmp) with FTS_PHYSICAL|FTS_NOCHDIR, through stdio.
 * A directory at MAXDEPTH is printed but not read (FTS_SKIP).
 * Built as fts_list_nostat with FTS_NOSTAT: fts then takes no metadata of
 * an entry whose directory record says it is no directory, and reports it
 * as FTS_NSOK without its type, which is printed as U (unknown). */
#include <fts.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#ifdef LIST_NOSTAT
enum { options = FTS_PHYSICAL | FTS_NOCHDIR | FTS_NOSTAT };
#else
enum { options = FTS_PHYSICAL | FTS_NOCHDIR };
#endif

static int byName(const FTSENT **a, const FTSENT **b) { return strcmp((*a)->fts_name, (*b)->fts_name); }

/* find's %y letter from fts's own classification, and the mode for the
 * kinds fts lumps together as FTS_DEFAULT. */
static char typeLetter(const FTSENT *e) {
  switch (e->fts_info) {
    case FTS_D: case FTS_DC: case FTS_DNR: case FTS_DOT: return 'd';
    case FTS_F: return 'f';
    case FTS_SL: case FTS_SLNONE: return 'l';
    case FTS_DEFAULT:
      switch (e->fts_statp->st_mode & S_IFMT) {
        case S_IFIFO: return 'p';
        case S_IFSOCK: return 's';
        case S_IFCHR: return 'c';
        case S_IFBLK: return 'b';
        default: return 'U';
      }
    default: return 'U'; /* FTS_NSOK, FTS_NS, FTS_ERR */
  }
}

int main(int argc, char **argv) {
  char *roots[] = {argc > 1 ? argv[1] : "/etc", NULL};
  const long maxDepth = argc > 2 ? strtol(argv[2], NULL, 10) : -1;
  FTS *fts = fts_open(roots, options, byName);
  if (fts == NULL) return 1;
  for (FTSENT *e; (e = fts_read(fts)) != NULL;) {
    if (e->fts_info == FTS_DP) continue; /* the second visit of a directory */
    printf("%d %c %s\n", (int)e->fts_level, typeLetter(e), e->fts_path);
    if (e->fts_info == FTS_D && maxDepth >= 0 && e->fts_level >= maxDepth) fts_set(fts, e, FTS_SKIP);
  }
  return fts_close(fts) == 0 ? 0 : 1;
}
