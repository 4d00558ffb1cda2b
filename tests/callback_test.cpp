// What the caller's callables may do beyond returning, at every number of
// threads: throw (a visitor, a prune, Order::custom's less), and fork (a
// visitor, a prune). A throw is compared with the walk on the calling
// thread alone: the same visits and prune calls before it, then the same
// exception at the caller, with no handle left open, no thread left and no
// call made once it is caught, in both forms (walkTree with an Entry
// visitor, the Entries range), and in the walk without options. A fork is
// followed by what the contract allows the child: exec or _exit while
// workers may run, the rest of the walk with one thread; every child is
// bounded by alarm() and waited for with a deadline.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sharedfs.hpp"
#include "tree.hpp"

using testing_tree::SharedFs;
using testing_tree::Tree;

namespace {

// The threads of /proc/self/task, counted once a thread has been started
// and joined: ThreadSanitizer starts one of its own, for good, with the first.
int tasks() {
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)started;
  return testing_tree::threadsNow();
}

// The threads once they are down to want or fewer: a thread joined may
// still be listed while the kernel ends it (so may one of an earlier walk
// when want was counted), a thread left running stays listed.
int tasksSettled(int want) {
  int n = tasks();
  for (int i = 0; i < 10000 && n > want; ++i) {  // up to 10 s on a loaded machine
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = tasks();
  }
  return n;
}

// Eight directories of eight, each of those with ten files; qN names one
// file each, where a less that throws for it meets it: q0 in the root, q1
// midway, q2 in the last directory walked.
std::vector<std::string> bushy() {
  std::vector<std::string> l{"f q0"};
  for (int d = 0; d < 8; ++d) {
    const std::string top = std::string("d") + std::to_string(d);
    l.push_back("d " + top);
    for (int s = 0; s < 8; ++s) {
      const std::string dir = top + "/s" + std::to_string(s);
      l.push_back("d " + dir);
      for (int f = 0; f < 10; ++f) l.push_back("f " + dir + "/f" + std::to_string(f));
    }
  }
  l.insert(l.end(), {"f d3/s4/q1", "f d7/s7/q2"});
  return l;
}

// What the callables throw.
struct Boom {
  std::string what;
};

enum class Thrower : unsigned char { visitor, prune, less };

struct ThrowCase {
  const char* name;
  Thrower who;
  int k;  // visitor, prune: the call that throws (1 the first); less: qk's directory
  walker::DirVisit dirVisit;
};

// One walk's record: each visit and prune call as a line, in order, then
// what was caught.
struct Record {
  std::vector<std::string> lines;
  std::string caught;  // "" where nothing was thrown
  bool threw = false;
};

std::string line(const char* what, walker::Entry& e) {
  return std::string(what) + " " + std::to_string(e.depth()) + (e.isPost() ? " post " : " ") + std::string(e.path());
}

class Callables {
 public:
  Callables(const ThrowCase& c, Record& r, bool arm) : c_(c), r_(r), arm_(arm) {}

  walker::Options options(std::size_t threads) {
    walker::Options o;
    o.dirVisit = c_.dirVisit;
    o.threads = threads;
    if (c_.who == Thrower::prune) o.prune = prune_;
    o.order = walker::Order::custom;
    o.less = less_;
    return o;
  }
  // The visitor's part: the line, then the throw at the k-th call.
  void visit(walker::Entry& e) {
    r_.lines.push_back(line("visit", e));
    if (arm_ && c_.who == Thrower::visitor && ++visits_ == c_.k) throw Boom{"visit " + std::string(e.path())};
  }

 private:
  const ThrowCase& c_;
  Record& r_;
  const bool arm_;
  int visits_ = 0;
  int prunes_ = 0;
  std::function<walker::Prune(walker::Entry&)> pruneFn_ = [this](walker::Entry& e) {
    r_.lines.push_back(line("prune", e));
    if (arm_ && ++prunes_ == c_.k) throw Boom{"prune " + std::string(e.path())};
    return walker::Prune::keep;
  };
  // Pure, as a strict weak order is: it throws for the pair it is given,
  // whichever thread calls it, so the walk's first such pair is the same
  // at every number of threads.
  std::function<bool(std::string_view, std::string_view)> lessFn_ = [this](std::string_view a, std::string_view b) {
    const std::string q = "q" + std::to_string(c_.k);
    if (arm_ && c_.who == Thrower::less && (a == q || b == q)) throw Boom{std::string(a) + "|" + std::string(b)};
    return a < b;
  };
  walker::Function<walker::Prune(walker::Entry&)> prune_ = pruneFn_;
  walker::Function<bool(std::string_view, std::string_view)> less_ = lessFn_;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class Throwing : public ::testing::TestWithParam<ThrowCase> {};

// The walk with form 0 (walkTree) or 1 (Entries), its callables throwing
// where armed; checks, once the exception is caught, that the walk left
// nothing behind.
Record walk(const Tree& t, const ThrowCase& c, std::size_t threads, int form, bool arm) {
  Record r;
  Callables cb(c, r, arm);
  SharedFs fs(t.root());
  const walker::Options o = cb.options(threads);
  const int before = tasks();
  const std::string where = std::string(form == 0 ? "walkTree" : "Entries") + ", threads " + std::to_string(threads);
  // Once the walk has ended: no handle open, no thread left, no call to come.
  auto ended = [&] {
    EXPECT_EQ(fs.openNow(), 0u) << where;
    EXPECT_LE(tasksSettled(before), before) << where;
    fs.end();
  };
  if (form == 0) {
    try {
      const walker::Error e = walker::walkTree(t.root(), [&](walker::Entry& en) {
        cb.visit(en);
        return walker::Error();
      }, o, fs);
      EXPECT_FALSE(e) << where;
    } catch (const Boom& b) {
      r.threw = true;
      r.caught = b.what;
    }
    ended();
  } else if (c.who == Thrower::visitor) {
    // The loop's own body throws: the range is left as by break, and the
    // walk ends with it.
    try {
      walker::Entries<SharedFs> es(t.root(), o, fs);
      for (walker::Entry& en : es) cb.visit(en);
    } catch (const Boom& b) {
      r.threw = true;
      r.caught = b.what;
    }
    ended();
  } else {
    // prune and less throw out of the range's own steps: the walk has
    // ended by the time the exception is caught, the range still alive,
    // and stays at its end.
    std::unique_ptr<walker::Entries<SharedFs>> es;
    try {
      es = std::make_unique<walker::Entries<SharedFs>>(t.root(), o, fs);
      for (walker::Entry& en : *es) cb.visit(en);
    } catch (const Boom& b) {
      r.threw = true;
      r.caught = b.what;
    }
    ended();
    if (es) {
      EXPECT_TRUE(es->begin() == es->end()) << where;
      for (walker::Entry& en : *es) cb.visit(en);  // nothing
    }
    EXPECT_EQ(fs.late(), 0) << where;
    es.reset();
  }
  EXPECT_EQ(fs.late(), 0) << where;
  EXPECT_EQ(fs.strays(), 0) << where;
  return r;
}

// The lines of the whole walk that come before the throw, by the
// documented meaning: through the k-th visit or prune call; for less,
// up to the visit of the directory whose names it sorts (read before it).
std::vector<std::string> expectedBefore(const std::vector<std::string>& all, const ThrowCase& c,
                                        const std::string& root) {
  std::vector<std::string> out;
  int n = 0;
  const std::string q = c.k == 0 ? "" : c.k == 1 ? "/d3/s4" : "/d7/s7";
  const std::string lessDir = std::string("visit ") + (c.k == 0 ? "0" : "2") + " " + root + q;
  for (const std::string& l : all) {
    if (c.who == Thrower::less && l == lessDir) return out;
    out.push_back(l);
    if (c.who == Thrower::visitor && l.rfind("visit ", 0) == 0 && ++n == c.k) return out;
    if (c.who == Thrower::prune && l.rfind("prune ", 0) == 0 && ++n == c.k) return out;
  }
  ADD_FAILURE() << "the throw lies past the walk's end";
  return out;
}

TEST_P(Throwing, SameVisitsThenTheSameExceptionAtEveryThreadCount) {
  const ThrowCase& c = GetParam();
  Tree t(bushy());
  const Record all = walk(t, c, 1, 0, false);
  ASSERT_FALSE(all.threw);
  const std::vector<std::string> want = expectedBefore(all.lines, c, t.root());
  // The one-thread walk's exception: for less, the pair it threw for, the
  // same sort of the same names whichever thread makes it.
  const Record one = walk(t, c, 1, 0, true);
  ASSERT_TRUE(one.threw);
  if (c.who == Thrower::less) {
    EXPECT_NE(one.caught.find("q" + std::to_string(c.k)), std::string::npos) << one.caught;
  } else {
    EXPECT_EQ(one.caught, std::string(c.who == Thrower::visitor ? "visit " : "prune ") +
                              want.back().substr(want.back().rfind(' ') + 1));
  }
  for (int form = 0; form < 2; ++form) {
    for (std::size_t threads : {1u, 2u, 15u}) {
      SCOPED_TRACE(std::string(form == 0 ? "walkTree" : "Entries") + ", threads " + std::to_string(threads));
      const Record r = walk(t, c, threads, form, true);
      EXPECT_TRUE(r.threw);
      EXPECT_EQ(r.lines, want);
      EXPECT_EQ(r.caught, one.caught);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Throwing,
    ::testing::Values(ThrowCase{"visitor_root", Thrower::visitor, 1, walker::DirVisit::pre},
                      ThrowCase{"visitor_early", Thrower::visitor, 3, walker::DirVisit::pre},
                      ThrowCase{"visitor_midway", Thrower::visitor, 300, walker::DirVisit::pre},
                      ThrowCase{"visitor_last", Thrower::visitor, 716, walker::DirVisit::pre},
                      ThrowCase{"visitor_post", Thrower::visitor, 400, walker::DirVisit::both},
                      ThrowCase{"prune_root", Thrower::prune, 1, walker::DirVisit::pre},
                      ThrowCase{"prune_early", Thrower::prune, 4, walker::DirVisit::pre},
                      ThrowCase{"prune_midway", Thrower::prune, 40, walker::DirVisit::pre},
                      ThrowCase{"prune_last", Thrower::prune, 73, walker::DirVisit::both},
                      ThrowCase{"less_root", Thrower::less, 0, walker::DirVisit::pre},
                      ThrowCase{"less_midway", Thrower::less, 1, walker::DirVisit::pre},
                      ThrowCase{"less_last", Thrower::less, 2, walker::DirVisit::both}),
    [](const auto& info) { return std::string(info.param.name); });

// The walk without options, its three-argument visitor throwing at the k-th
// visit: the visits before are the whole walk's first k, and nothing is left
// open or running.
TEST(ThrowingPlain, VisitorWithoutOptions) {
  Tree t(bushy());
  std::vector<std::string> all;
  walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo*, walker::Error) {
    all.emplace_back(p);
    return walker::Error();
  });
  ASSERT_EQ(all.size(), 716u);
  for (std::size_t k : {1u, 3u, 300u, 716u}) {
    SCOPED_TRACE("throw at visit " + std::to_string(k));
    SharedFs fs(t.root());
    std::vector<std::string> seen;
    std::string caught;
    try {
      walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo*, walker::Error) {
        seen.emplace_back(p);
        if (seen.size() == k) throw Boom{std::string(p)};
        return walker::Error();
      }, fs);
    } catch (const Boom& b) {
      caught = b.what;
    }
    fs.end();
    EXPECT_EQ(seen, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k)));
    EXPECT_EQ(caught, all[k - 1]);
    EXPECT_EQ(fs.openNow(), 0u);
    EXPECT_EQ(fs.late(), 0);
  }
}

// A child's wait status, waited for until the deadline: killed then, and
// -1. Every child also bounds itself with alarm().
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

std::vector<std::string> visitsOf(const Tree& t, std::size_t threads) {
  std::vector<std::string> lines;
  walker::Options o;
  o.threads = threads;
  walker::walkTree(t.root(), [&](walker::Entry& e) {
    lines.push_back(line("visit", e));
    return walker::Error();
  }, o);
  return lines;
}

// With threads, a child forked from the visitor, or from prune, while the
// workers run does what a child of a multithreaded process may: exec (a
// shell that exits 7) or _exit(42), at once. Neither hangs or crashes, 24
// or 37 times a walk, and the parent's walk goes on unchanged, leaving no
// thread or handle behind. A directory of 400 names comes first: workers
// take its metadata in chunks, with a prune too.
TEST(Fork, WithThreadsTheChildExecsOrExits) {
  std::vector<std::string> l = bushy();
  l.emplace_back("d a");
  for (int i = 0; i < 400; ++i) l.push_back("f a/w" + std::to_string(i));
  Tree t(l);
  const std::vector<std::string> want = visitsOf(t, 1);
  ASSERT_EQ(want.size(), 1117u);
  char sh[] = "/bin/sh", dashC[] = "-c", cmd[] = "exit 7";
  char* const argv[] = {sh, dashC, cmd, nullptr};
  char* const envp[] = {nullptr};
  for (bool fromPrune : {false, true}) {
    for (std::size_t threads : {2u, 15u, 0u}) {
      SCOPED_TRACE(std::string(fromPrune ? "prune" : "visitor") + ", threads " + std::to_string(threads));
      SharedFs fs(t.root());
      std::vector<std::string> lines;
      std::vector<std::pair<pid_t, int>> kids;  // each child and the status it is to exit with
      const int before = tasks();
      int most = 0;  // threads at a fork
      auto forkChild = [&] {
        const bool exec = kids.size() % 2 == 0;
        most = std::max(most, tasks());
        const pid_t pid = fork();
        if (pid == 0) {  // async-signal-safe calls only
          alarm(20);
          if (exec) execve(sh, argv, envp);
          _exit(exec ? 43 : 42);
        }
        if (pid > 0) kids.emplace_back(pid, exec ? 7 : 42);
      };
      int prunes = 0;
      auto prune = [&](walker::Entry&) {
        if (++prunes % 3 == 0) forkChild();
        return walker::Prune::keep;
      };
      walker::Options o;
      o.threads = threads;
      if (fromPrune) o.prune = prune;
      walker::walkTree(t.root(), [&](walker::Entry& e) {
        lines.push_back(line("visit", e));
        if (!fromPrune && lines.size() % 30 == 0) forkChild();
        return walker::Error();
      }, o, fs);
      EXPECT_EQ(lines, want);
      EXPECT_EQ(fs.openNow(), 0u);
      EXPECT_LE(tasksSettled(before), before);
      EXPECT_EQ(kids.size(), fromPrune ? 74u / 3 : 1117u / 30);
      EXPECT_GT(most, before);  // the workers ran as the children were forked
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (const auto& [pid, code] : kids) {
        const int status = reap(pid, deadline);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code)
            << "child " << pid << ": status " << status << ", to exit " << code;
      }
    }
  }
}

// With one thread, a child forked from the visitor goes on with its own copy
// of the walk to its end: its visits, the parent's before the fork and its
// own after, are the whole walk, and it leaves no handle open. In each
// form: walkTree with an Entry visitor and options, with a three-argument
// visitor and none, the Entries range, and a fork from prune.
TEST(Fork, WithOneThreadTheChildGoesOnWalking) {
  Tree t(bushy());
  const std::vector<std::string> want = visitsOf(t, 1);
  const pid_t parent = getpid();
  for (int form = 0; form < 4; ++form) {
    SCOPED_TRACE("form " + std::to_string(form));
    SharedFs fs(t.root());
    std::vector<std::string> lines;
    std::vector<pid_t> kids;
    bool child = false;
    auto forkChild = [&] {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(20);
        child = true;
      } else if (pid > 0) {
        kids.push_back(pid);
      }
    };
    auto visit = [&](std::string l) {
      lines.push_back(std::move(l));
      if (!child && form != 3 && lines.size() % 35 == 0) forkChild();
    };
    if (form == 0) {
      walker::walkTree(t.root(), [&](walker::Entry& e) {
        visit(line("visit", e));
        return walker::Error();
      }, walker::Options{}, fs);
    } else if (form == 1) {
      const auto slashes = [](std::string_view p) { return std::count(p.begin(), p.end(), '/'); };
      walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo*, walker::Error) {
        visit("visit " + std::to_string(slashes(p) - slashes(t.root())) + " " + std::string(p));
        return walker::Error();
      }, fs);
    } else if (form == 2) {
      for (walker::Entry& e : walker::Entries<SharedFs>(t.root(), walker::Options{}, fs)) visit(line("visit", e));
    } else {
      int prunes = 0;
      auto prune = [&](walker::Entry&) {
        if (!child && ++prunes % 4 == 0) forkChild();
        return walker::Prune::keep;
      };
      walker::walkTree(t.root(), [&](walker::Entry& e) {
        visit(line("visit", e));
        return walker::Error();
      }, walker::Options{.prune = prune}, fs);
    }
    if (getpid() != parent) _exit(lines == want && fs.openNow() == 0 && fs.strays() == 0 ? 0 : 1);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(kids.size(), form == 3 ? 18u : 20u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (pid_t pid : kids) {
      const int status = reap(pid, deadline);
      EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "child " << pid << ": status " << status;
    }
  }
}

}  // namespace
