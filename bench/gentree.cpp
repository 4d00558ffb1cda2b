// Makes the benchmark trees, the same on every run (fixed seed, and only the
// generator's raw output is used, never a library distribution).
//   gentree usr N DIR     a tree shaped like a system's /usr, N entries
//   gentree bigdir N DIR  one directory of N names of 8-40 bytes
//   gentree deep L DIR    the deepest chain of directories whose longest
//                         path, seen from a root of L bytes, stays under
//                         4,096 bytes, with a file at every level
//   gentree chain L DIR   a chain of L directories, a file at every level,
//                         whatever the length of its paths
// DIR must not exist. All creation is relative to a held directory handle,
// so paths longer than the kernel accepts are no obstacle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::mt19937_64 rng(20240601);

unsigned below(unsigned n) { return static_cast<unsigned>(rng() % n); }

long made = 0;
long target = 0;

void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

int makeDir(int at, const std::string& name) {
  if (mkdirat(at, name.c_str(), 0755) != 0) fail("mkdir " + name);
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open " + name);
  ++made;
  return fd;
}

void makeFile(int at, const std::string& name) {
  int fd = openat(at, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) fail("create " + name);
  close(fd);
  ++made;
}

void makeLink(int at, const std::string& name, const std::string& to) {
  if (symlinkat(to.c_str(), at, name.c_str()) != 0) fail("symlink " + name);
  ++made;
}

const char* const syllables[] = {"lib", "gtk", "x", "py", "core", "net", "ut", "il", "gl", "s", "data", "conf",
                                 "ma", "an", "to", "ol", "ker", "ne", "di", "sk", "re", "so", "ur", "ce",
                                 "qt", "5", "2", "3", "-", "_", "dev", "base", "z", "common", "in", "fo"};
const char* const suffixes[] = {"",    "",     "",    ".h",   ".so", ".so.1", ".py", ".pyc", ".gz",
                                ".mo", ".png", ".svg", ".txt", ".pm", ".conf", ".html", ".1.gz", ".3.gz"};

// A name like those of a system's tree: syllables, sometimes a version,
// sometimes a suffix; about 3 to 30 bytes, a few longer.
std::string name() {
  std::string n;
  const unsigned parts = 1 + below(4) + (below(8) == 0 ? 4 : 0);
  for (unsigned i = 0; i < parts; ++i) n += syllables[below(sizeof syllables / sizeof *syllables)];
  if (below(5) == 0) {
    n += '-';
    n += std::to_string(below(20));
    n += '.';
    n += std::to_string(below(30));
  }
  if (below(3) == 0) n.insert(n.begin(), static_cast<char>('A' + below(26)));
  return n + suffixes[below(sizeof suffixes / sizeof *suffixes)];
}

// count distinct names, in the order drawn.
std::vector<std::string> names(unsigned count) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  while (out.size() < count) {
    std::string n = name();
    if (seen.insert(n).second) out.push_back(n);
    else if (seen.insert(n += std::to_string(out.size())).second) out.push_back(n);
  }
  return out;
}

// Fills directory at with files (a tenth of them links) and, until the
// budget runs out, subdirectories that are filled the same way.
void fill(int at, int depth, unsigned files, unsigned dirs) {
  const std::vector<std::string> ns = names(files + dirs);
  for (unsigned i = 0; i < files && made < target; ++i) {
    if (below(10) == 0) makeLink(at, ns[i], below(2) ? "../" + ns[(i + 1) % ns.size()] : ns[0]);
    else makeFile(at, ns[i]);
  }
  for (unsigned i = files; i < files + dirs && made < target; ++i) {
    int fd = makeDir(at, ns[i]);
    // Fan-out: mostly small directories, now and then a wide one.
    const unsigned f = below(8) == 0 ? 20 + below(200) : below(16);
    const unsigned d = depth > 7 ? 0 : below(depth < 2 ? 12 : 5);
    fill(fd, depth + 1, f, d);
    close(fd);
  }
}

void usr(int root, long n) {
  target = n;
  // A few wide directories, as bin, lib and the manual sections are.
  const long wide = n / 1000;  // 150 at 150,000 entries
  struct {
    const char* path;
    long files;
  } big[] = {{"bin", 16 * wide}, {"lib", 25 * wide}, {"man3", 30 * wide}, {"include", 9 * wide}};
  for (const auto& b : big) {
    int fd = makeDir(root, b.path);
    fill(fd, 8, static_cast<unsigned>(b.files), 0);
    close(fd);
  }
  for (int top = 0; made < target; ++top) {
    int fd = makeDir(root, "share" + std::to_string(top));
    fill(fd, 1, 10, 40);
    close(fd);
  }
}

// Names of 8-40 bytes of letters, digits and a few marks, made in the order
// drawn, which bears no relation to their byte order.
void bigdir(int root, long n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+@";
  std::set<std::string> seen;
  while (static_cast<long>(seen.size()) < n) {
    std::string s;
    const unsigned len = 8 + below(33);
    for (unsigned k = 0; k < len; ++k) s += alphabet[below(sizeof alphabet - 1)];
    if (seen.insert(s).second) makeFile(root, s);
  }
}

// L levels of "d", each with its file "f"; the deepest path is 2 * L + 2
// bytes below the root, past what a path lookup takes when L > 2,047.
void chain(int root, long levels) {
  int at = dup(root);
  for (long i = 0; i < levels; ++i) {
    makeFile(at, "f");
    int fd = makeDir(at, "d");
    close(at);
    at = fd;
  }
  makeFile(at, "f");
  close(at);
}

// Each level adds "/d"; the file "f" at the deepest level makes the
// longest path rootLen + 2 * levels + 2 bytes, which must stay below 4,096.
void deep(int root, long rootLen) { chain(root, (4095 - rootLen - 2) / 2); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gentree usr|bigdir|deep|chain N DIR\n");
    return 2;
  }
  const std::string kind = argv[1];
  const long n = std::atol(argv[2]);
  if (mkdir(argv[3], 0755) != 0) fail(argv[3]);
  int root = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) fail(argv[3]);
  if (kind == "usr") usr(root, n);
  else if (kind == "bigdir") bigdir(root, n);
  else if (kind == "deep") deep(root, n);
  else if (kind == "chain") chain(root, n);
  else return 2;
  return 0;
}
