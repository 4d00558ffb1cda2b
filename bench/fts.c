/* The C library's fts over a tree, taking every entry's metadata without
 * following links (FTS_PHYSICAL). "fts_bytes ROOT" is built with
 * FTS_BYTE_ORDER: names in byte order (strcmp) and no chdir, the one peer
 * that produces the walk's own order by the same full-path calls. */
#include <fts.h>
#include <string.h>

#ifdef FTS_BYTE_ORDER
static int byName(const FTSENT **a, const FTSENT **b) { return strcmp((*a)->fts_name, (*b)->fts_name); }
enum { options = FTS_PHYSICAL | FTS_NOCHDIR };
#define COMPARE byName
#else
enum { options = FTS_PHYSICAL };
#define COMPARE NULL
#endif

int main(int argc, char **argv) {
  char *roots[] = {argc > 1 ? argv[1] : "/etc", NULL};
  FTS *fts = fts_open(roots, options, COMPARE);
  if (fts == NULL) return 1;
  while (fts_read(fts) != NULL) {
  }
  return fts_close(fts) == 0 ? 0 : 1;
}
