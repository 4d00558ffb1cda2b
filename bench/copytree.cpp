// Copies a tree's shape and names, not its contents: copytree SRC DIR makes
// DIR (which must not exist) with every directory, symbolic link (its target
// text kept) and FIFO of SRC at the same place under the same name, every
// other entry an empty regular file, each with SRC's permission bits and
// modification time. Run on the machine's own /usr, it gives the benchmarks
// a tree of real names and real shape in little space. Mount points below
// SRC are not crossed; what cannot be read is left out, with a word.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string src, dst;
long made = 0, skipped = 0;

// Directories get their modes after their contents are made (a directory
// without write permission would refuse them), so FTW_DEPTH: each directory
// is seen after its contents, and made, if need be, by its first child.
void ensureDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) {
    ++made;
  } else if (errno != EEXIST) {
    std::perror(("mkdir " + path).c_str());
    std::exit(1);
  }
}

void ensureParents(const std::string& path) {
  for (std::size_t at = dst.size(); (at = path.find('/', at)) != std::string::npos; ++at) {
    ensureDir(path.substr(0, at));
  }
}

void keepTimes(const std::string& path, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int copyOne(const char* path, const struct stat* st, int flag, struct FTW*) {
  const std::string to = dst + (path + src.size());
  if (flag == FTW_NS || flag == FTW_DNR) {
    std::fprintf(stderr, "copytree: cannot read %s\n", path);
    ++skipped;
    return 0;
  }
  ensureParents(to);
  const mode_t perm = st->st_mode & 07777;
  if (S_ISDIR(st->st_mode)) {
    ensureDir(to);
    chmod(to.c_str(), perm);
  } else if (S_ISLNK(st->st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0 || symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) != 0) {
      std::perror(("symlink " + to).c_str());
      std::exit(1);
    }
    ++made;
  } else {
    const int made1 = S_ISFIFO(st->st_mode) ? mkfifo(to.c_str(), perm)
                                            : close(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm));
    if (made1 != 0) {
      std::perror(("create " + to).c_str());
      std::exit(1);
    }
    chmod(to.c_str(), perm);
    ++made;
  }
  keepTimes(to, *st);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copytree SRC DIR\n");
    return 2;
  }
  src = argv[1];
  dst = argv[2];
  while (src.size() > 1 && src.back() == '/') src.pop_back();
  if (access(dst.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "copytree: %s exists\n", dst.c_str());
    return 1;
  }
  if (nftw(src.c_str(), copyOne, 64, FTW_PHYS | FTW_MOUNT | FTW_DEPTH) != 0) {
    std::perror(("walk " + src).c_str());
    return 1;
  }
  std::printf("copytree: %ld entries made from %s, %ld left out\n", made, src.c_str(), skipped);
  return 0;
}
