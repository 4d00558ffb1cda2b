// walk-count DIR: counts the entries under DIR by kind and sums the sizes of
// its regular files. Entries that could not be read are counted as failures
// and named on standard error.
#include <walk/walker.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk-count DIR\n");
    return 2;
  }
  long dirs = 0, files = 0, links = 0, other = 0, failures = 0;
  long long bytes = 0;
  walker::Error err = walker::walkTree(argv[1],
      [&](std::string_view, const walker::FileInfo* info, walker::Error walkErr) {
        if (walkErr) {
          char text[512];
          std::size_t n = walkErr.format(text, sizeof text);
          std::fprintf(stderr, "walk-count: %.*s\n", int(n < sizeof text ? n : sizeof text), text);
          ++failures;
        }
        if (info == nullptr) return walker::Error();  // nothing is known of it
        if (info->isDir()) ++dirs;
        else if (info->isSymlink()) ++links;
        else if (S_ISREG(info->mode())) ++files, bytes += info->size();
        else ++other;
        return walker::Error();
      });
  std::printf("directories %ld\nfiles %ld\nsymlinks %ld\nother %ld\nfailures %ld\nbytes %lld\n",
              dirs, files, links, other, failures, bytes);
  return err ? 1 : 0;
}
