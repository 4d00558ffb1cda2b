// treecount-run DIR: prints the entries and the regular files under DIR.
#include "treecount.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: treecount-run DIR\n");
    return 2;
  }
  long entries = countEntries(argv[1]);
  long files = countFiles(argv[1]);
  std::printf("entries %ld\nfiles %ld\n", entries, files);
  return entries < 0 || files < 0 ? 1 : 0;
}
