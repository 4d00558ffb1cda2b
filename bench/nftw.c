/* The C library's nftw over a tree, links not followed (FTW_PHYS). */
#define _XOPEN_SOURCE 700
#include <ftw.h>

static int visit(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)path, (void)st, (void)type, (void)ftw;
  return 0;
}

int main(int argc, char **argv) { return nftw(argc > 1 ? argv[1] : "/etc", visit, 64, FTW_PHYS) == 0 ? 0 : 1; }
