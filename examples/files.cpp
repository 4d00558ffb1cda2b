/*
 * Prints how many regular files lie under the given directory, or the current one; entries with an
 * error are named and left out.
 */
#include "walker.hpp"
#include <cstdio>

int main(int argc, char** argv) {
  long files = 0;
  walker::Error err = walker::walkTree(argc > 1 ? argv[1] : ".",
      [&](std::string_view path, const walker::FileInfo* info, walker::Error walkErr) {
        if (walkErr) std::fprintf(stderr, "%.*s: skipped\n", int(path.size()), path.data());
        else if (S_ISREG(info->mode())) ++files;
        return walker::Error();
      });
  std::printf("%ld files\n", files);
  return err ? 1 : 0;
}
