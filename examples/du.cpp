// walk-du DIR: the disk space used under DIR, on DIR's file system only, as
// du -sxB1 DIR prints it: "BYTES<tab>DIR". Each entry counts st_blocks * 512
// bytes, once: a file with several hard links is counted at its first.
// Entries on another device than DIR (a mount point, a file mounted over
// one) are not counted, and a mount point is not read. Failures are named
// on standard error; exit status 1 then.
#include <walk/walker.hpp>

#include <cstdio>
#include <set>
#include <utility>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk-du DIR\n");
    return 2;
  }
  unsigned long long bytes = 0;
  bool failed = false;
  bool first = true;
  dev_t rootDev = 0;
  // du counts an inode's blocks once, however many names it has: each
  // (st_dev, st_ino) with more than one link is remembered at its first
  // name and passed over at the others. A directory has no other name (the
  // walk follows no link), so only the rest need remembering.
  std::set<std::pair<dev_t, ino_t>> linked;
  walker::Options o;
  o.oneFileSystem = true;  // a directory on another device is visited, not opened
  walker::Error err = walker::walkTree(argv[1],
      [&](std::string_view, const walker::FileInfo* info, walker::Error walkErr) {
        if (walkErr) {
          std::fprintf(stderr, "walk-du: %s\n", walkErr.message().c_str());
          failed = true;
        }
        if (info == nullptr) return walker::Error();
        const struct stat& st = info->st;
        if (first) rootDev = st.st_dev, first = false;
        // du -x counts nothing on another device, not even the mount point
        // itself, whose metadata is the mounted file system's root's.
        if (st.st_dev != rootDev) return walker::Error();
        if (!info->isDir() && st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) return walker::Error();
        bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
        return walker::Error();
      }, o);
  if (err) return 1;
  std::printf("%llu\t%s\n", bytes, argv[1]);
  return failed ? 1 : 0;
}
