// walk-rmrf DIR: what rm -rf DIR would remove, and in which order, without
// removing anything: "unlink PATH" for each entry that is not a directory,
// "rmdir PATH" for each directory, after everything in it (the visit after
// its contents). Links are removed, never followed. A directory that cannot
// be read is named on standard error (rm -rf could not empty it) and still
// listed; exit status 1 then.
//
// The order is rm's: rm -rf removes a directory's entries in the order the
// directory gives them (readdir's), not sorted by name, so the walk takes
// them as read (Order::asRead); the default byte order would list the same
// removals in another order. One exception, seen with GNU rm on ext4 (not
// on tmpfs): a directory of more than 10,000 entries is emptied in the
// order of its entries' inode numbers, which this does not follow.
#include <walk/walker.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk-rmrf DIR\n");
    return 2;
  }
  bool failed = false;
  walker::Options o;
  o.dirVisit = walker::DirVisit::post;
  o.order = walker::Order::asRead;  // rm's order: the directory's own, unsorted
  walker::Error err = walker::walkTree(argv[1],
      [&](std::string_view path, const walker::FileInfo* info, walker::Error walkErr) {
        if (walkErr) {
          std::fprintf(stderr, "walk-rmrf: %s\n", walkErr.message().c_str());
          failed = true;
        }
        if (info != nullptr)
          std::printf("%s %.*s\n", info->isDir() ? "rmdir" : "unlink", int(path.size()), path.data());
        return walker::Error();
      }, o);
  return err || failed ? 1 : 0;
}
