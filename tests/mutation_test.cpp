// The walk while another process keeps changing the tree: renaming,
// deleting and re-creating entries, and swapping directories with links to
// outside the tree (to a tree of canaries, and to "/"). Whatever it meets,
// every walk must keep its promises: no crash, every visit below the root
// and under a directory it walked, no link descended, no name from outside
// the tree, names of a directory in strictly ascending order, at most one
// handle open and every handle closed. The same walks on several threads
// hold these promises too, with one handle per thread at most; and so do
// walks that look entries up from their directory's handle, none of which
// opens a directory or takes an entry's metadata outside the root.
//
// The number of walks is WALK_MUTATION_RUNS (default 300) for each.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "sharedfs.hpp"
#include "stress.hpp"
#include "tree.hpp"

using testing_tree::Checker;
using testing_tree::CountingFs;
using testing_tree::SharedFs;
using testing_tree::Tree;

namespace {

// The tree's names. Every name the changer creates is one of them; the
// outside tree mirrors the directories' names and adds canaries.
constexpr int tops = 6, subs = 3, files = 4;
std::string top(int i) { return "d" + std::to_string(i); }
std::string topLink(int i) { return "l" + std::to_string(i); }
std::string sub(int i) { return "s" + std::to_string(i); }
std::string file(int i) { return "f" + std::to_string(i); }
std::string moved(int i) { return "m" + std::to_string(i); }
// Names that exist in "/", so that a link to it resolves below.
const char* const rootLike[] = {"etc", "usr", "proc"};

std::set<std::string> treeNames() {
  std::set<std::string> names;
  for (int i = 0; i < tops; ++i) names.insert({top(i), topLink(i)});
  for (int i = 0; i < subs; ++i) names.insert({sub(i), sub(i) + "l"});
  for (int i = 0; i < files; ++i) names.insert({file(i), moved(i)});
  for (const char* n : rootLike) names.insert(n);
  return names;
}

void mk(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }
void touch(const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }

// root/dI/sJ/fK, root/dI/sJ/etc/fK, root/dI/{etc,usr,proc}/fK, and links
// root/lI (to the outside dI, or to "/" for odd I) and root/dI/sJl (to the
// outside dI/sJ); the outside tree has the same directories, each with a
// canary.
void build(const Tree& t) {
  const std::string out = t.base() + "/outside";
  mk(out);
  touch(out + "/canary");
  for (int i = 0; i < tops; ++i) {
    const std::string d = t.path(top(i)), od = out + "/" + top(i);
    mk(d);
    mk(od);
    touch(od + "/canary");
    ASSERT_EQ(symlink(i % 2 == 1 ? "/" : od.c_str(), t.path(topLink(i)).c_str()), 0);
    std::vector<std::string> dirs;
    for (const char* n : rootLike) dirs.push_back(d + "/" + n);
    for (int j = 0; j < subs; ++j) {
      const std::string s = d + "/" + sub(j), os = od + "/" + sub(j);
      mk(os);
      touch(os + "/canary");
      ASSERT_EQ(symlink(os.c_str(), (s + "l").c_str()), 0);
      dirs.push_back(s);
      dirs.push_back(s + "/etc");
    }
    for (const std::string& p : dirs) {
      mk(p);
      for (int k = 0; k < files; ++k) touch(p + "/" + file(k));
    }
  }
}

// The changer: loops until killed, each round one random change. It
// reaches every directory from a handle on the root, refusing links, so
// that nothing outside the tree is ever changed, and names each entry by
// one component, which no call here follows. Errors (a name already gone
// or taken, a directory swapped out) are part of the game and ignored.
[[noreturn]] void change(const Tree& t) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int rootFd = open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto dirAt = [rootFd](const std::string& rel) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how));
  };
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(getpid());
  auto rnd = [&](int n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<int>(x % static_cast<std::uint64_t>(n));
  };
  for (;;) {
    const std::string d = top(rnd(tops)), s = sub(rnd(subs)), f = file(rnd(files)), m = moved(rnd(files));
    const int what = rnd(8);
    if (what == 0) {  // a top directory and a link trade places, and back later
      renameat2(rootFd, d.c_str(), rootFd, topLink(rnd(tops)).c_str(), RENAME_EXCHANGE);
      continue;
    }
    const int dfd = dirAt(d);
    if (dfd < 0) continue;
    if (what == 1) {  // the same one level down
      renameat2(dfd, s.c_str(), dfd, (sub(rnd(subs)) + "l").c_str(), RENAME_EXCHANGE);
    } else if (what == 2) {  // a subtree moves to another parent
      const int efd = dirAt(top(rnd(tops)));
      if (efd >= 0) {
        renameat(dfd, s.c_str(), efd, sub(rnd(subs)).c_str());
        close(efd);
      }
    } else if (const int sfd = dirAt(d + "/" + s); sfd >= 0) {
      if (what == 3) renameat(sfd, f.c_str(), sfd, m.c_str());
      if (what == 4) renameat(sfd, m.c_str(), sfd, f.c_str());
      if (what == 5) unlinkat(sfd, f.c_str(), 0);
      if (what == 6) mknodat(sfd, f.c_str(), S_IFREG | 0644, 0);
      if (what == 7 && unlinkat(sfd, "etc", AT_REMOVEDIR) != 0) {  // an empty directory comes and goes
        if (errno == ENOENT) {
          mkdirat(sfd, "etc", 0755);
        } else if (const int efd = dirAt(d + "/" + s + "/etc"); efd >= 0) {
          for (int k = 0; k < files; ++k) unlinkat(efd, file(k).c_str(), 0);
          close(efd);
        }
      }
      close(sfd);
    }
    close(dfd);
  }
}

// The changer process, killed and reaped when the test leaves, on every
// path: a failed ASSERT returns at once, and the changer must not go on
// changing the fixture while it is removed.
class Changer {
 public:
  explicit Changer(const Tree& t) : pid_(fork()) {
    if (pid_ == 0) change(t);
  }
  Changer(const Changer&) = delete;
  Changer& operator=(const Changer&) = delete;
  ~Changer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

long runs() {
  const char* v = std::getenv("WALK_MUTATION_RUNS");
  return v != nullptr ? std::atol(v) : 300;
}

// What every walk of a test met, in all.
struct Totals {
  long visits = 0, loops = 0, failures = 0;
};

// One walk of the changing tree, checked visit by visit; walk(visitor)
// runs it. Fails the test at the first broken promise.
template <class Walk>
void walkChecked(const Tree& t, const std::set<std::string>& names, long run, Totals& totals, Walk walk) {
  Checker check(t.root());
  std::string bad;
  walker::Error err = walk([&](std::string_view p, const walker::FileInfo* info, walker::Error walkErr) {
    totals.failures += static_cast<bool>(walkErr);
    if (!check.visit(p, info, walkErr)) return walker::Error::stop();
    const std::string_view name = info != nullptr ? info->name : p.substr(p.rfind('/') + 1);
    if (p != t.root() && names.count(std::string(name)) == 0) {
      bad = "a name from outside the tree: " + std::string(p);
      return walker::Error::stop();
    }
    return walker::Error();
  });
  totals.visits += check.visits;
  ASSERT_FALSE(err) << "run " << run;
  ASSERT_EQ(check.problem, "") << "run " << run;
  ASSERT_EQ(bad, "") << "run " << run;
}

TEST(Mutation, EveryWalkKeepsItsPromises) {
  Tree t;
  build(t);
  if (HasFatalFailure()) return;
  const std::set<std::string> names = treeNames();
  const int fdsBefore = testing_tree::openDescriptors();

  const Changer changer(t);  // after the tree: stopped before it is removed
  ASSERT_TRUE(changer.started());

  const long n = runs();
  Totals totals;
  for (long run = 0; run < n; ++run) {
    CountingFs fs;
    walkChecked(t, names, run, totals, [&](auto visit) { return walker::walkTree(t.root(), visit, fs); });
    if (HasFatalFailure()) return;
    totals.loops += fs.loops;
    ASSERT_LE(fs.openMost, 1) << "run " << run;
    ASSERT_EQ(fs.openNow, 0) << "run " << run;
    ASSERT_EQ(testing_tree::openDescriptors(), fdsBefore) << "run " << run;
  }

  std::printf("%ld walks, %ld visits, %ld failures met, %ld opens refused a link\n", n, totals.visits,
              totals.failures, totals.loops);
}

// The same on several threads: workers read directories ahead while the
// tree changes. Every promise above holds, every directory any thread
// opened lies in the tree, each thread holds one handle at most, no more
// are open at once than threads, and none is left, nor any call made, once
// the walk has returned.
// One walk after another of the changing tree on threads threads,
// looking entries up by lookup (with asRead, metadata as each directory is
// read), each checked as above.
void mutateWith(std::size_t threads, walker::Lookup lookup, bool asRead = false) {
  Tree t;
  build(t);
  if (::testing::Test::HasFatalFailure()) return;
  const std::set<std::string> names = treeNames();
  const int fdsBefore = testing_tree::openDescriptors();
  char real[PATH_MAX];
  ASSERT_NE(realpath(t.root().c_str(), real), nullptr);

  const Changer changer(t);
  ASSERT_TRUE(changer.started());

  walker::Options o;
  o.threads = threads;
  o.lookup = lookup;
  o.handles = 3;  // the fewest: handles given up and opened again as the tree changes
  o.statAsRead = asRead;
  // By path, a thread holds one handle at most; by handle, the caller
  // holds up to o.handles, and one more while it takes a chunk ahead.
  const std::size_t perThread = lookup == walker::Lookup::path ? 1 : o.handles + 1;
  const long n = runs();
  Totals totals;
  long offCaller = 0;
  std::vector<std::unique_ptr<SharedFs>> spent;  // kept: a late call is counted, not a crash
  for (long run = 0; run < n; ++run) {
    spent.push_back(std::make_unique<SharedFs>(real));
    SharedFs& fs = *spent.back();
    fs.checkInside = true;
    walkChecked(t, names, run, totals, [&](auto visit) { return walker::walkTree(t.root(), visit, o, fs); });
    fs.end();
    if (::testing::Test::HasFatalFailure()) return;
    totals.loops += fs.loops();
    offCaller += fs.offCaller();
    ASSERT_EQ(fs.escapes(), 0) << "run " << run << ": " << fs.lastEscape();
    ASSERT_LE(fs.openMost(), threads - 1 + perThread) << "run " << run;
    ASSERT_LE(fs.perThreadMost(), perThread) << "run " << run;
    ASSERT_LE(fs.workerMost(), 1u) << "run " << run;  // a worker's one: the directory or chunk it takes
    ASSERT_EQ(fs.openNow(), 0u) << "run " << run;
    ASSERT_EQ(fs.strays(), 0) << "run " << run;
    ASSERT_EQ(testing_tree::openDescriptors(), fdsBefore) << "run " << run;
  }
  long late = 0;
  for (const auto& fs : spent) late += fs->late();
  EXPECT_EQ(late, 0);

  std::printf("%ld walks on %zu threads, %ld visits, %ld failures met, %ld opens refused a link, %ld calls off the caller's thread\n",
              n, threads, totals.visits, totals.failures, totals.loops, offCaller);
}

class MutationParallel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MutationParallel, EveryWalkKeepsItsPromises) { mutateWith(GetParam(), walker::Lookup::path); }

// Looking entries up from their directory's handle, on one thread and on
// several: the same promises, and no directory opened and no entry's
// metadata taken in a directory outside the root.
class MutationHandles : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MutationHandles, EveryWalkKeepsItsPromises) { mutateWith(GetParam(), walker::Lookup::handle); }

INSTANTIATE_TEST_SUITE_P(Threads, MutationHandles, ::testing::Values(1, 4, 15),
                         [](const auto& info) { return std::to_string(info.param); });

// The same, each read's names looked up right after it (one thread: the
// workers take metadata ahead on their own).
TEST(MutationAsRead, EveryWalkKeepsItsPromises) { mutateWith(1, walker::Lookup::handle, true); }

INSTANTIATE_TEST_SUITE_P(Threads, MutationParallel, ::testing::Values(2, 4, 15),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
