// The walk under tight limits, each in a child process: one descriptor to
// spare, an address space too small for one directory's names, and the
// program with its standard output closed, full or unwritable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "tree.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define WALK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WALK_ASAN 1
#endif
#endif

using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

// Runs the walk of root in a child that holds only descriptors 0, 1 (a
// pipe back) and 2, after limit() has set its limits; returns its visits.
Lines visitsInChild(const std::string& root, const std::function<void()>& limit) {
  return testing_tree::visitsInChild(root, [&](int& fd) {
    if (dup2(fd, 1) != 1) _exit(3);
    fd = 1;
    close_range(3, ~0U, 0);
    for (int held : {0, 2})  // held, so that the limit leaves exactly what it says
      if (fcntl(held, F_GETFD) < 0 && open("/dev/null", O_RDWR) != held) _exit(3);
    limit();
  });
}

void setLimit(int resource, rlim_t value) {
  struct rlimit r = {value, value};
  if (setrlimit(resource, &r) != 0) _exit(5);
}

// A chain of directories "a", each also holding a file "b" and a link "c"
// to its sibling "a"; the fixture's lines and the visits expected.
void deepTree(int depth, const std::string& at, Lines& tree, Lines& expected) {
  if (depth == 0) return;
  const std::string p = at.empty() ? "" : at + "/";
  tree.insert(tree.end(), {"d " + p + "a", "f " + p + "b", "l " + p + "c a"});
  expected.push_back("R/" + p + "a d");
  deepTree(depth - 1, p + "a", tree, expected);
  expected.insert(expected.end(), {"R/" + p + "b f", "R/" + p + "c l"});
}

struct FilesCase {
  const char* name;
  rlim_t limit;  // RLIMIT_NOFILE: descriptors 0 to limit-1 may exist
  bool complete;  // the walk is the same as without the limit
  Lines expected;  // otherwise
  friend void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }
};

class FileLimit : public ::testing::TestWithParam<FilesCase> {};

TEST_P(FileLimit, DeepTree) {
  Lines tree, expected = {"R d"};
  deepTree(40, "", tree, expected);
  Tree t(tree);
  ASSERT_EQ(testing_tree::visits(t.root()), expected);
  const FilesCase& c = GetParam();
  EXPECT_EQ(visitsInChild(t.root(), [&] { setLimit(RLIMIT_NOFILE, c.limit); }), c.complete ? expected : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FileLimit,
    ::testing::Values(FilesCase{"one_descriptor_to_spare", 4, true, {}},
                      FilesCase{"no_descriptor_to_spare", 3, false, {"R d !open:EMFILE"}}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef WALK_ASAN
// The child's address space now, from /proc/self/status.
rlim_t addressSpace() {
  std::ifstream in("/proc/self/status");
  std::string key;
  for (rlim_t kb; in >> key;) {
    if (key == "VmSize:" && in >> kb) return kb * 1024;
  }
  return 0;
}
#endif

// root/a/x, root/huge, root/z on tmpfs where there is one (names are made
// and removed fastest there), removed with all it holds.
class TmpfsTree {
 public:
  TmpfsTree() {
    try {
      base_ = testing_tree::scratchFolder(true);
    } catch (const std::runtime_error&) {
      return;
    }
    ok_ = mkdir(root().c_str(), 0755) == 0 && mkdir((root() + "/a").c_str(), 0755) == 0 &&
          mknod((root() + "/a/x").c_str(), S_IFREG | 0644, 0) == 0 && mkdir((root() + "/huge").c_str(), 0755) == 0 &&
          mknod((root() + "/z").c_str(), S_IFREG | 0644, 0) == 0;
  }
  TmpfsTree(const TmpfsTree&) = delete;
  TmpfsTree& operator=(const TmpfsTree&) = delete;
  ~TmpfsTree() {
    if (base_.empty()) return;
    testing_tree::removeFolder(base_);
  }
  bool ok() const { return ok_; }
  std::string root() const { return base_ + "/root"; }

 private:
  std::string base_;
  bool ok_ = false;
};

// A directory of 100,000 names of 200 bytes: 22 MB of records where the
// child has 16 MB to spare, while every other directory needs 64 KB. It is
// visited with ENOMEM from its read, and the walk goes on after it.
TEST(MemoryLimit, DirectoryTooBigForTheNamesIsAFailure) {
#ifdef WALK_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit that would bite";
#else
  TmpfsTree t;
  ASSERT_TRUE(t.ok());
  const int dir = open((t.root() + "/huge").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char name[256];
  const std::string pad(190, 'p');
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(name, sizeof name, "%s%07d", pad.c_str(), i);
    ASSERT_EQ(mknodat(dir, name, S_IFREG | 0644, 0), 0);
  }
  close(dir);
  EXPECT_EQ(visitsInChild(t.root(), [] { setLimit(RLIMIT_AS, addressSpace() + (16 << 20)); }),
            (Lines{"R d", "R/a d", "R/a/x f", "R/huge d !read:ENOMEM", "R/z f"}));
#endif
}

#ifdef WALK_PROGRAM
// The program's standard output in each way a write to it would fail or
// hang. The program writes nothing when its walk succeeds, so it exits 0
// and nothing reaches the output; were it to write, a blocking full pipe
// would hold it until the alarm and a pipe without reader would raise
// SIGPIPE, both of them ends other than exit status 0.
enum class Out { closed, fullNonBlocking, fullBlocking, noReader, devFull };

struct OutCase {
  const char* name;
  Out out;
  friend void PrintTo(const OutCase& c, std::ostream* os) { *os << c.name; }
};

class ProgramOutput : public ::testing::TestWithParam<OutCase> {};

// Fills a pipe through its non-blocking write end; returns the bytes in it.
std::size_t fill(int w) {
  fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK);
  static const char chunk[4096] = {};
  std::size_t total = 0;
  for (ssize_t n; (n = write(w, chunk, sizeof chunk)) > 0;) total += static_cast<std::size_t>(n);
  for (ssize_t n; (n = write(w, chunk, 1)) > 0;) total += static_cast<std::size_t>(n);
  return total;
}

TEST_P(ProgramOutput, ExitsZeroAndWritesNothing) {
  const Out out = GetParam().out;
  int p[2] = {-1, -1};
  std::size_t filled = 0;
  if (out == Out::fullNonBlocking || out == Out::fullBlocking || out == Out::noReader) {
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    if (out != Out::noReader) filled = fill(p[1]);
    if (out == Out::fullBlocking) fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) & ~O_NONBLOCK);
    if (out == Out::noReader) close(p[0]);
  }
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (out == Out::closed) close(1);
    if (p[1] >= 0 && dup2(p[1], 1) != 1) _exit(3);
    if (out == Out::devFull) {
      int f = open("/dev/full", O_WRONLY);
      if (f < 0 || dup2(f, 1) != 1) _exit(3);
    }
    alarm(30);
    execl(WALK_PROGRAM, WALK_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (out == Out::fullNonBlocking || out == Out::fullBlocking) {
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::size_t held = 0;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) held += static_cast<std::size_t>(n);
    EXPECT_EQ(held, filled);  // nothing beyond what filled it
  }
  if (p[0] >= 0 && out != Out::noReader) close(p[0]);
  if (p[1] >= 0) close(p[1]);
}

INSTANTIATE_TEST_SUITE_P(Limits, ProgramOutput,
                         ::testing::Values(OutCase{"stdout_closed", Out::closed},
                                           OutCase{"stdout_a_full_non_blocking_pipe", Out::fullNonBlocking},
                                           OutCase{"stdout_a_full_blocking_pipe", Out::fullBlocking},
                                           OutCase{"stdout_a_pipe_without_reader", Out::noReader},
                                           OutCase{"stdout_dev_full", Out::devFull}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
