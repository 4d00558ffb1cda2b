// walk-find DIR PATTERN: prints the path of the first entry under DIR, in the
// walk's order, whose name matches the shell pattern PATTERN (fnmatch(3)),
// and ends the walk there. Exit status 0 if one was found, 1 if none.
#include <walk/walker.hpp>

#include <fnmatch.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: walk-find DIR PATTERN\n");
    return 2;
  }
  const char* pattern = argv[2];
  std::string name;   // fnmatch wants a terminated copy; reused across entries
  std::string found;  // the path views the walk's buffer: keep a copy
  bool any = false;
  walker::Error err = walker::walkTree(argv[1],
      [&](std::string_view path, const walker::FileInfo* info, walker::Error) {
        if (info == nullptr) return walker::Error();
        name.assign(info->name);
        if (fnmatch(pattern, name.c_str(), 0) != 0) return walker::Error();
        found.assign(path);
        any = true;
        return walker::Error::stop();  // walkTree returns none, no further call made
      });
  if (err) return 1;
  if (any) std::printf("%s\n", found.c_str());
  return any ? 0 : 1;
}
