// Hostile trees: names of every byte value and of the longest length, a
// directory of a great many names, and pieces of /proc and /sys, whose
// files lie about their size and whose directories change while read.
//
// The great directory holds WALK_HUGE_NAMES names (default 100000).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "stress.hpp"
#include "tree.hpp"

using testing_tree::Checker;
using testing_tree::CountingFs;
using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

// Every byte a name may hold: 1 to 255 but "/".
std::string nameBytes() {
  std::string s;
  for (int b = 1; b < 256; ++b)
    if (b != '/') s += static_cast<char>(b);
  return s;
}

struct NamesCase {
  const char* name;
  std::vector<std::string> (*names)();
  friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }
};

class Names : public ::testing::TestWithParam<NamesCase> {};

// Each name in the order it is created; every third is a directory that
// holds one file, so that paths are built on these names too. The
// expected visits are the names in std::string order, which is byte order.
TEST_P(Names, VisitedOnceInByteOrder) {
  const std::vector<std::string> names = GetParam().names();
  Tree t;
  const int root = open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::pair<std::string, bool>> sorted;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool dir = i % 3 == 0;
    const char* n = names[i].c_str();
    if (dir) {
      ASSERT_EQ(mkdirat(root, n, 0755), 0) << i;
      const int d = openat(root, n, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(mknodat(d, "x", S_IFREG | 0644, 0), 0);
      close(d);
    } else {
      ASSERT_EQ(mknodat(root, n, S_IFREG | 0644, 0), 0) << i;
    }
    sorted.emplace_back(names[i], dir);
  }
  close(root);
  std::sort(sorted.begin(), sorted.end());
  Lines expected = {"R d"};
  for (const auto& [n, dir] : sorted) {
    expected.push_back("R/" + n + (dir ? " d" : " f"));
    if (dir) expected.push_back("R/" + n + "/x f");
  }
  EXPECT_EQ(testing_tree::visits(t.root()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Names,
    ::testing::Values(
        NamesCase{"every_byte_as_a_one_byte_name",
                  [] {
                    std::vector<std::string> v;
                    for (char b : nameBytes())
                      if (b != '.') v.emplace_back(1, b);  // "." is the directory itself
                    std::reverse(v.begin(), v.end());
                    return v;
                  }},
        NamesCase{"every_byte_in_every_name",  // each rotation of all 254 bytes
                  [] {
                    const std::string all = nameBytes();
                    std::vector<std::string> v;
                    for (std::size_t r = 0; r < all.size(); r += 3) v.push_back(all.substr(r) + all.substr(0, r));
                    return v;
                  }},
        NamesCase{"every_byte_last_in_a_name_of_255_bytes",
                  [] {
                    std::vector<std::string> v;
                    for (char b : nameBytes()) v.push_back(std::string(254, 'n') + b);
                    std::rotate(v.begin(), v.begin() + 100, v.end());
                    return v;
                  }},
        NamesCase{"names_of_255_bytes_differing_at_each_place",
                  [] {
                    std::vector<std::string> v;
                    for (std::size_t at = 0; at < 255; at += 2) {
                      v.emplace_back(255, 'n');
                      v.back()[at] = static_cast<char>(0x80 + at / 2);
                      v.emplace_back(255, 'n');
                      v.back()[at] = 'm';
                    }
                    return v;
                  }},
        NamesCase{"names_of_each_length_up_to_255",
                  [] {
                    std::vector<std::string> v;
                    for (std::size_t len = 255; len > 0; --len) v.emplace_back(len, static_cast<char>(len % 2 ? 'a' : '\xfe'));
                    return v;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A new temporary folder on tmpfs where there is one (names are made and
// removed fastest there); "" if none could be made.
std::string tmpfsFolder() {
  try {
    return testing_tree::scratchFolder(true);
  } catch (const std::runtime_error&) {
    return "";
  }
}

long hugeNames() {
  const char* v = std::getenv("WALK_HUGE_NAMES");
  return v != nullptr ? std::atol(v) : 100000;
}

// "entry-0000042": thirteen bytes, so that most names share their first
// eight bytes and the sort compares beyond them.
void hugeName(char (&buf)[32], long i) { std::snprintf(buf, sizeof buf, "entry-%07ld", i); }

// base/a, base/huge/entry-*, base/z; the names made in a scattered order,
// relative to a handle on the directory, and removed the same way.
class HugeDir {
 public:
  explicit HugeDir(long n) : n_(n), base_(tmpfsFolder()) {
    if (base_.empty()) return;
    const int b = open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    mknodat(b, "a", S_IFREG | 0644, 0);
    mknodat(b, "z", S_IFREG | 0644, 0);
    mkdirat(b, "huge", 0755);
    fd_ = openat(b, "huge", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(b);
    char name[32];
    for (long k = 0; k < n_; ++k) {
      hugeName(name, (k * 7919) % n_);  // n is not a multiple of the prime 7919
      if (mknodat(fd_, name, S_IFREG | 0644, 0) != 0) return;
      made_ = k + 1;
    }
  }
  HugeDir(const HugeDir&) = delete;
  HugeDir& operator=(const HugeDir&) = delete;
  ~HugeDir() {
    char name[32];
    for (long k = 0; k < made_; ++k) {
      hugeName(name, (k * 7919) % n_);
      unlinkat(fd_, name, 0);
    }
    if (fd_ >= 0) close(fd_);
    for (const char* p : {"/huge", "/a", "/z"}) remove((base_ + p).c_str());
    rmdir(base_.c_str());
  }
  bool ok() const { return !base_.empty() && made_ == n_; }
  const std::string& root() const { return base_; }

 private:
  long n_;
  std::string base_;
  int fd_ = -1;
  long made_ = 0;
};

// Checks the visits of a HugeDir one by one, holding no list of them.
struct HugeVisits {
  std::string root;
  long n;
  long at = 0;  // visits so far
  std::string problem;
  bool visit(std::string_view p, const walker::FileInfo* info, const walker::Error& err) {
    char want[32 + 256];
    if (at == 0) std::snprintf(want, sizeof want, "%s", root.c_str());
    else if (at == 1) std::snprintf(want, sizeof want, "%s/a", root.c_str());
    else if (at == 2) std::snprintf(want, sizeof want, "%s/huge", root.c_str());
    else if (at < n + 3) std::snprintf(want, sizeof want, "%s/huge/entry-%07ld", root.c_str(), at - 3);
    else if (at == n + 3) std::snprintf(want, sizeof want, "%s/z", root.c_str());
    else want[0] = '\0';
    ++at;
    if (p == want && info != nullptr && !err) return true;
    problem = "visit " + std::to_string(at - 1) + " is " + std::string(p) + (err ? " with a failure" : "") +
              ", not " + want;
    return false;
  }
};

TEST(HugeDirectory, EveryNameOnceInByteOrder) {
  const long n = hugeNames();
  HugeDir tree(n);
  ASSERT_TRUE(tree.ok()) << "could not make " << n << " names";
  HugeVisits check{tree.root(), n, 0, {}};
  CountingFs fs;
  walker::Error err = walker::walkTree(
      tree.root(),
      [&](std::string_view p, const walker::FileInfo* info, walker::Error walkErr) {
        return check.visit(p, info, walkErr) ? walker::Error() : walker::Error::stop();
      },
      fs);
  EXPECT_FALSE(err);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.at, n + 4);
  EXPECT_LE(fs.openMost, 1);
  EXPECT_EQ(fs.openNow, 0);
}

// Pieces of /proc and /sys bind-mounted into a fixture inside a private
// mount namespace: /proc/self (the walking process's own entries, whose
// fd and fdinfo directories change as the walk opens and closes), and
// /proc/sys/kernel (files that report size 0 and hold text), and
// /sys/class/net (links). The walk runs in a child that made the namespace;
// it reports the broken promise, if any, then the visits worth naming.
testing_tree::ChildRun walkProcInChild(const Tree& t) {
  return testing_tree::runInChild([&](int&) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("/proc/self", t.path("self").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount("/proc/sys/kernel", t.path("kernel").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount("/sys/class/net", t.path("net").c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(78);
    const int walkFd = open("/", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor: each open gets it
    close(walkFd);
    const std::string fd = "/" + std::to_string(walkFd), self = "R/self", task = self + "/task/" + std::to_string(getpid());
    const Lines named = {self + "/fd" + fd, self + "/fdinfo" + fd, task + "/fd" + fd, task + "/fdinfo" + fd,
                         self + "/cwd", self + "/root", self + "/exe", "R/kernel/hostname", "R/net/lo"};
    Checker check(t.root());
    CountingFs fs;
    std::string out;
    walker::walkTree(
        t.root(),
        [&](std::string_view path, const walker::FileInfo* info, walker::Error walkErr) {
          if (!check.visit(path, info, walkErr)) return walker::Error::stop();
          const std::string rel = "R" + std::string(path.substr(t.root().size()));
          if (std::find(named.begin(), named.end(), rel) != named.end()) {
            std::string line = testing_tree::describe(t.root(), path, info, walkErr);
            if (rel == "R/kernel/hostname" && info != nullptr && info->size() == 0) line += " size 0";
            out += line + "\n";
          }
          return walker::Error();
        },
        fs);
    out = check.problem + "\n" + std::to_string(fs.openMost) + " " + std::to_string(fs.openNow) + " " +
          std::to_string(walkFd) + "\n" + out;
    return out;
  });
}

TEST(ProcEntries, WalkedWithoutFollowingOrLeaking) {
  if (geteuid() != 0) WALK_SKIP("needs root for a private mount namespace");
  Tree t({"d self", "d kernel", "d net", "f z"});
  const testing_tree::ChildRun child = walkProcInChild(t);
  const std::string& got = child.out;
  const pid_t pid = child.pid;
  ASSERT_TRUE(WIFEXITED(child.status));
  if (WEXITSTATUS(child.status) == 77) WALK_SKIP("no private mount namespace here");
  ASSERT_EQ(WEXITSTATUS(child.status), 0) << got;
  // No broken promise, one handle at most and none left, then the named
  // visits: the walk's own descriptor, listed while its directory was
  // open, is gone by its lstat; links are links; a kernel file's size is 0.
  const std::size_t head = got.find('\n', got.find('\n') + 1);
  const std::string fd = got.substr(got.rfind(' ', head) + 1, head - got.rfind(' ', head) - 1);
  const std::string task = "R/self/task/" + std::to_string(pid) + "/";
  EXPECT_EQ(got, "\n1 0 " + fd + "\n" +
                     "R/kernel/hostname f size 0\n"
                     "R/net/lo l\n"
                     "R/self/cwd l\n"
                     "R/self/exe l\n"
                     "R/self/fd/" + fd + " - !lstat:ENOENT\n"
                     "R/self/fdinfo/" + fd + " - !lstat:ENOENT\n"
                     "R/self/root l\n" +
                     task + "fd/" + fd + " - !lstat:ENOENT\n" +
                     task + "fdinfo/" + fd + " - !lstat:ENOENT\n");
}

}  // namespace
