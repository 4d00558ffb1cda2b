/* The rules the four bench tools share, whichever walker feeds them (C and
 * C++ alike), so that each rule is written once:
 *   du    bytes = the sum of st_blocks * 512 over the entries on the root's
 *         device, an inode of several links counted at its first name only
 *         (examples/du.cpp, du -sxB1)
 *   hash  examples/hash.cpp's tree hash: FNV-1a over each entry's type
 *         letter, name, NUL, permission bits and size (a directory: the hash
 *         of its entries' hashes in byte order of their names)
 *   find  the paths down to depth TOOL_FIND_DEPTH, a directory named .git
 *         left out and never read (examples/finddepth.cpp)
 *   rm    rm -rf's removals, post-order in directory order ("unlink PATH",
 *         "rmdir PATH"; examples/rmrf.cpp)
 * Output goes through stdio, one call a line, in every version. */
#ifndef WALK_BENCH_TOOLS_H
#define WALK_BENCH_TOOLS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

enum { TOOL_FIND_DEPTH = 3 };
enum tool_kind { TOOL_DU, TOOL_HASH, TOOL_FIND, TOOL_RM, TOOL_NONE };

static inline enum tool_kind tool_parse(const char *s) {
  if (strcmp(s, "du") == 0) return TOOL_DU;
  if (strcmp(s, "hash") == 0) return TOOL_HASH;
  if (strcmp(s, "find") == 0) return TOOL_FIND;
  if (strcmp(s, "rm") == 0) return TOOL_RM;
  return TOOL_NONE;
}

static inline void *tool_grow(void *p, size_t *cap, size_t need, size_t size) {
  if (need <= *cap) return p;
  size_t c = *cap ? *cap : 16;
  while (c < need) c *= 2;
  p = realloc(p, c * size);
  if (p == NULL) {
    fputs("tools: out of memory\n", stderr);
    exit(1);
  }
  *cap = c;
  return p;
}

/* --- du -------------------------------------------------------------------- */

/* The (st_dev, st_ino) of every multiply-linked file seen: an open-addressed
 * set, all bits set marking a free slot. */
struct tool_inode { uint64_t dev, ino; };
struct tool_inodes { struct tool_inode *slot; size_t mask, used; };

static inline size_t tool_inode_at(const struct tool_inodes *s, uint64_t dev, uint64_t ino) {
  uint64_t h = (ino ^ (dev * 0x9e3779b97f4a7c15u)) * 0xbf58476d1ce4e5b9u;
  size_t i = (size_t)(h >> 17) & s->mask;
  while (s->slot[i].dev != UINT64_MAX && (s->slot[i].dev != dev || s->slot[i].ino != ino)) i = (i + 1) & s->mask;
  return i;
}

/* 1 the first time (dev, ino) is given, 0 after. */
static inline int tool_inode_first(struct tool_inodes *s, uint64_t dev, uint64_t ino) {
  if (2 * (s->used + 1) > s->mask + 1 || s->slot == NULL) {
    struct tool_inodes t;
    t.mask = s->slot == NULL ? 1023 : 2 * s->mask + 1;
    t.used = 0;
    t.slot = (struct tool_inode *)malloc((t.mask + 1) * sizeof *t.slot);
    if (t.slot == NULL) {
      fputs("tools: out of memory\n", stderr);
      exit(1);
    }
    memset(t.slot, 0xff, (t.mask + 1) * sizeof *t.slot);
    for (size_t i = 0; s->slot != NULL && i <= s->mask; ++i)
      if (s->slot[i].dev != UINT64_MAX) t.slot[tool_inode_at(&t, s->slot[i].dev, s->slot[i].ino)] = s->slot[i];
    t.used = s->used;
    free(s->slot);
    *s = t;
  }
  size_t i = tool_inode_at(s, dev, ino);
  if (s->slot[i].dev != UINT64_MAX) return 0;
  s->slot[i].dev = dev, s->slot[i].ino = ino;
  ++s->used;
  return 1;
}

/* What one entry adds to du's sum: nothing on another device than the root
 * (a mount point included), nothing at a second name of the same inode (a
 * directory has none: no link is followed). */
static inline uint64_t tool_du_bytes(struct tool_inodes *seen, const struct stat *st, dev_t rootDev) {
  if (st->st_dev != rootDev) return 0;
  if (!S_ISDIR(st->st_mode) && st->st_nlink > 1 && !tool_inode_first(seen, (uint64_t)st->st_dev, (uint64_t)st->st_ino))
    return 0;
  return (uint64_t)st->st_blocks * 512;
}

static inline void tool_du_print(uint64_t bytes, const char *root) {
  printf("%llu\t%s\n", (unsigned long long)bytes, root);
}

/* --- hash ------------------------------------------------------------------ */

#define TOOL_FNV_BASIS UINT64_C(0xcbf29ce484222325)

static inline uint64_t tool_fnv_bytes(uint64_t h, const void *p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ ((const unsigned char *)p)[i]) * UINT64_C(0x100000001b3);
  return h;
}

/* v's low `size` bytes, little-endian. */
static inline uint64_t tool_fnv_number(uint64_t h, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) h = (h ^ (unsigned char)(v >> (8 * i))) * UINT64_C(0x100000001b3);
  return h;
}

/* find's %y letter. */
static inline char tool_type_letter(mode_t m) {
  return S_ISREG(m) ? 'f' : S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'l' : S_ISFIFO(m) ? 'p' : S_ISSOCK(m) ? 's'
       : S_ISCHR(m) ? 'c' : 'b';
}

/* One depth's pending entries: their hashes folded as they come (a walk in
 * byte order) or kept with their names to be sorted first (any other). */
struct tool_kid { size_t off, len; uint64_t h; };
struct tool_level {
  uint64_t acc;
  struct tool_kid *kids;
  size_t n, cap;
  char *names;
  size_t used, room;
};
struct tool_hashes {
  struct tool_level *lv;
  size_t depths;
  int sorted; /* entries arrive in byte order of names */
  uint64_t tree;
};

static inline int tool_kid_cmp(const void *a, const void *b, void *names) {
  const struct tool_kid *x = (const struct tool_kid *)a, *y = (const struct tool_kid *)b;
  const size_t n = x->len < y->len ? x->len : y->len;
  const int c = memcmp((const char *)names + x->off, (const char *)names + y->off, n);
  return c != 0 ? c : (x->len > y->len) - (x->len < y->len);
}

/* The contents hash of depth d's entries, which are then cleared. */
static inline uint64_t tool_hash_take(struct tool_level *l) {
  uint64_t h = l->acc;
  if (l->n > 0) {
    qsort_r(l->kids, l->n, sizeof *l->kids, tool_kid_cmp, l->names);
    for (size_t i = 0; i < l->n; ++i) h = tool_fnv_number(h, l->kids[i].h, 8);
  }
  l->acc = TOOL_FNV_BASIS, l->n = 0, l->used = 0;
  return h;
}

/* The visit of one entry at depth d: any entry but a directory, or a
 * directory after its contents (every entry below it already visited).
 * The root's (d == 0) hash is the tree's. */
static inline void tool_hash_visit(struct tool_hashes *s, size_t d, mode_t mode, const char *name, size_t len,
                                   uint64_t size) {
  if (s->depths < d + 2) {
    size_t cap = s->depths;
    s->lv = (struct tool_level *)tool_grow(s->lv, &cap, d + 2, sizeof *s->lv);
    for (size_t i = s->depths; i < cap; ++i) {
      memset(&s->lv[i], 0, sizeof s->lv[i]);
      s->lv[i].acc = TOOL_FNV_BASIS;
    }
    s->depths = cap;
  }
  const char type = tool_type_letter(mode);
  uint64_t h = tool_fnv_bytes(TOOL_FNV_BASIS, &type, 1);
  if (d > 0) h = tool_fnv_bytes(h, name, len);
  h = tool_fnv_bytes(h, "", 1);
  h = tool_fnv_number(h, (uint64_t)(mode & 07777), 4);
  if (S_ISDIR(mode))
    h = tool_fnv_number(h, tool_hash_take(&s->lv[d + 1]), 8);
  else if (S_ISREG(mode) || S_ISLNK(mode))
    h = tool_fnv_number(h, size, 8);
  if (d == 0) {
    s->tree = h;
    return;
  }
  struct tool_level *l = &s->lv[d];
  if (s->sorted) {
    l->acc = tool_fnv_number(l->acc, h, 8);
    return;
  }
  l->kids = (struct tool_kid *)tool_grow(l->kids, &l->cap, l->n + 1, sizeof *l->kids);
  l->names = (char *)tool_grow(l->names, &l->room, l->used + len, 1);
  memcpy(l->names + l->used, name, len);
  l->kids[l->n].off = l->used, l->kids[l->n].len = len, l->kids[l->n].h = h;
  l->used += len, ++l->n;
}

static inline void tool_hash_print(const struct tool_hashes *s) {
  printf("%016llx\n", (unsigned long long)s->tree);
}

/* --- find and rm ----------------------------------------------------------- */

/* Whether find prunes a directory of this name (asked of directories only:
 * a .git file is listed). */
static inline int tool_find_prunes(const char *name, size_t len) { return len == 4 && memcmp(name, ".git", 4) == 0; }

static inline void tool_line(const char *path, size_t len) {
  fwrite_unlocked(path, 1, len, stdout);
  putchar_unlocked('\n');
}

static inline void tool_rm_line(int dir, const char *path, size_t len) {
  fputs_unlocked(dir ? "rmdir " : "unlink ", stdout);
  tool_line(path, len);
}

#endif
