// walk-hash DIR: a 64-bit hash of the tree under DIR, as 16 hex digits; two
// trees with the same names, types, permission bits and sizes hash alike,
// wherever they lie and whatever order their file systems keep names in.
// Only metadata is read, never a file's contents, so two files of the same
// size hash alike whatever they hold.
//
// Each entry's hash is FNV-1a (64-bit) over its type letter (f d l p s c b),
// its name and a NUL, its permission bits (st_mode & 07777, 4 bytes) and,
// for a regular file or link, its size (8 bytes), for a directory the hash of
// its contents: FNV-1a over its entries' hashes (8 bytes each) in ascending
// byte order of their names. Numbers go in little-endian. The root's name is
// left out; its hash is the tree's. Times, owners and link counts are not
// hashed. The visit after a directory's contents folds them in: by then
// every entry below it has been hashed.
// Failures are named on standard error; no hash is printed, exit status 1.
#include <walk/walker.hpp>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::uint64_t fnvBasis = 0xcbf29ce484222325;

struct Fnv {
  std::uint64_t h = fnvBasis;
  void bytes(const void* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 0x100000001b3;
  }
  void number(std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) {
      const unsigned char b = static_cast<unsigned char>(v >> (8 * i));
      bytes(&b, 1);
    }
  }
};

char typeLetter(mode_t m) {
  return S_ISREG(m) ? 'f' : S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'l' : S_ISFIFO(m) ? 'p' : S_ISSOCK(m) ? 's'
       : S_ISCHR(m) ? 'c' : 'b';
}

// The visitor: hashes each entry, a directory in its visit after its
// contents, when contents[depth + 1] holds them.
struct Hasher {
  std::vector<std::uint64_t> contents;  // [d]: the entries at depth d so far, of the directory there
  std::uint64_t tree = 0;
  bool failed = false;

  walker::Error operator()(walker::Entry& e) {
    if (e.error()) {
      std::fprintf(stderr, "walk-hash: %s\n", e.error().message().c_str());
      failed = true;
    }
    const walker::FileInfo* info = e.info();
    if (info == nullptr) return walker::Error();
    const std::size_t d = e.depth();
    if (contents.size() < d + 2) contents.resize(d + 2, fnvBasis);
    Fnv f;
    const char type = typeLetter(info->mode());
    f.bytes(&type, 1);
    if (d > 0) f.bytes(e.name().data(), e.name().size());
    f.bytes("", 1);
    f.number(info->mode() & 07777, 4);
    if (info->isDir()) {
      f.number(contents[d + 1], 8);
      contents[d + 1] = fnvBasis;  // ready for the next directory at this depth
    } else if (S_ISREG(info->mode()) || info->isSymlink()) {
      f.number(static_cast<std::uint64_t>(info->size()), 8);
    }
    if (d == 0) {
      tree = f.h;
    } else {
      Fnv c{contents[d]};
      c.number(f.h, 8);
      contents[d] = c.h;
    }
    return walker::Error();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk-hash DIR\n");
    return 2;
  }
  walker::Options o;
  o.dirVisit = walker::DirVisit::post;
  Hasher h;
  walker::Error err = walker::walkTree(argv[1], h, o);
  if (err || h.failed) return 1;
  std::printf("%016" PRIx64 "\n", h.tree);
  return 0;
}
