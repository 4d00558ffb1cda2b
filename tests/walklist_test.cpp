// walk-list end to end: its listing against GNU find's -printf '%d %y %p'
// for the options both have, on fixture trees (one of them made like
// /usr/include) and on the machine's /etc, find's lines brought into the
// walk's order first; failures, exit statuses, usage
// errors and an output that cannot be written.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "listing.hpp"
#include "tree.hpp"

namespace {

using namespace listing;
using testing_tree::Tree;


struct Case {
  const char* name;
  std::string walkArgs;
  std::string findBefore;  // find's options before the root (-L)
  std::string findExpr;    // and after it
  bool post;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"plain", "", "", "", false},
      {"post", "--post", "", "-depth", true},
      {"maxdepth 0", "--maxdepth 0", "", "-maxdepth 0", false},
      {"maxdepth 1", "--maxdepth 1", "", "-maxdepth 1", false},
      {"maxdepth=2", "--maxdepth=2", "", "-maxdepth 2", false},
      {"mindepth 1", "--mindepth 1", "", "-mindepth 1", false},
      {"mindepth 2 maxdepth 3", "--mindepth 2 --maxdepth 3", "", "-mindepth 2 -maxdepth 3", false},
      {"mindepth 9", "--mindepth 9", "", "-mindepth 9", false},
      {"post maxdepth 1", "--post --maxdepth 1", "", "-depth -maxdepth 1", true},
      {"post mindepth 2", "--post --mindepth 2", "", "-depth -mindepth 2", true},
      {"follow", "--follow", "-L", "", false},
      {"follow post", "--follow --post", "-L", "-depth", true},
      {"follow maxdepth 2", "--follow --maxdepth 2", "-L", "-maxdepth 2", false},
      {"exclude a file pattern", "--exclude '*.o'", "", "-name '*.o' -prune -o", false},
      {"exclude a directory", "--exclude b", "", "-name b -prune -o", false},
      {"exclude two", "--exclude=deep --exclude 'a*'", "", "\\( -name deep -o -name 'a*' \\) -prune -o", false},
      {"exclude dot names", "--exclude '*.*'", "", "-name '*.*' -prune -o", false},
      {"exclude and maxdepth", "--maxdepth 1 --exclude '[ab]'", "", "-maxdepth 1 -name '[ab]' -prune -o", false},
      {"exclude the root", "--exclude root", "", "-name root -prune -o", false},
      {"exclude follow", "--follow --exclude er", "-L", "-name er -prune -o", false},
      // find ignores -prune under -depth: its pre-order lines, put after.
      {"exclude post", "--post --exclude b", "", "-name b -prune -o", true},
  };
  return c;
}

class Table : public KindsTreeTest {};

// Every case, typed from the records (the default) and with --stat,
// against find: the same lines in the walk's order, the same exit status,
// as many failure lines.
TEST_F(Table, MatchesFind) {
  const std::string& root = tree->root();
  for (const Case& c : cases()) {
    const Listing want = findListing(root, c.findBefore, c.findExpr, c.post);
    for (const std::string extra : {"", " --stat"}) {
      SCOPED_TRACE(std::string(c.name) + extra);
      const Listing got = walkListing(root, c.walkArgs + extra);
      EXPECT_EQ(join(split(got.out, '\0'), '\n'), join(split(want.out, '\0'), '\n'));
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.errLines, want.errLines);
    }
  }
}

// The lines with and without -0 differ in their terminators only.
TEST_F(Table, NewlinesOrNuls) {
  const Result nl = run(quote(program) + " " + quote(tree->root()));
  const Result nul = run(quote(program) + " -0 " + quote(tree->root()));
  std::string asNl = nul.out;
  std::replace(asNl.begin(), asNl.end(), '\0', '\n');
  EXPECT_EQ(nl.out, asNl);
  EXPECT_EQ(nl.out.find('\0'), std::string::npos);
  EXPECT_EQ(std::count(nul.out.begin(), nul.out.end(), '\0'), std::count(nl.out.begin(), nl.out.end(), '\n') - 1);
}

// Each type letter, and a loop reported as a failure with its path.
TEST_F(Table, LettersAndLoops) {
  const Result r = run(quote(program) + " " + quote(tree->root()));
  const std::string& R = tree->root();
  EXPECT_NE(r.out.find("1 s " + R + "/sock\n"), std::string::npos);
  EXPECT_NE(r.out.find("1 p " + R + "/fifo\n"), std::string::npos);
  EXPECT_NE(r.out.find("1 l " + R + "/link\n"), std::string::npos);
  EXPECT_NE(r.out.find("3 l " + R + "/a/deep/up\n"), std::string::npos);
  if (geteuid() == 0) {
    EXPECT_NE(r.out.find("1 c " + R + "/null\n"), std::string::npos);
    EXPECT_NE(r.out.find("1 b " + R + "/loop\n"), std::string::npos);
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  const Result f = run(quote(program) + " --follow " + quote(R));
  // Reached twice, through a and through link: two loops.
  EXPECT_EQ(f.err, "walk-list: loop " + R + "/a/deep/up: too many levels of symbolic links\n" + "walk-list: loop " +
                       R + "/link/deep/up: too many levels of symbolic links\n");
  EXPECT_EQ(f.out.find(R + "/a/deep/up\n"), std::string::npos);
  EXPECT_NE(f.out.find("1 d " + R + "/link\n"), std::string::npos);
  EXPECT_NE(f.out.find("1 f " + R + "/flink\n"), std::string::npos);
  EXPECT_NE(f.out.find("1 l " + R + "/dangling\n"), std::string::npos);
  EXPECT_EQ(f.status, 1);
}

// The order of the directory gives the same lines, in some order.
TEST_F(Table, OrderDirSameLines) {
  const Tree big(includeLikeTree());
  for (const std::string& root : {tree->root(), big.root()}) {
    SCOPED_TRACE(root);
    const Result bytes = run(quote(program) + " " + quote(root));
    const Result dir = run(quote(program) + " --order dir " + quote(root));
    const Result dirEq = run(quote(program) + " --order=dir --post " + quote(root));
    std::vector<std::string> a = split(bytes.out, '\n');
    std::vector<std::string> b = split(dir.out, '\n');
    std::vector<std::string> c = split(dirEq.out, '\n');
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::sort(c.begin(), c.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(bytes.status, dir.status);
  }
}

// On a small tree, the order of the directory is find's: both take names
// as the directory hands them over (find sorts only very large ones).
TEST_F(Table, OrderDirIsFindsOrder) {
  const std::string R = quote(tree->root());
  const Result find = run("find " + R + " -printf '%d %y %p\\n'");
  const Result dir = run(quote(program) + " --order dir " + R);
  EXPECT_EQ(dir.out, find.out);
  const Result findPost = run("find " + R + " -depth -printf '%d %y %p\\n'");
  const Result dirPost = run(quote(program) + " --order=dir --post " + R);
  EXPECT_EQ(dirPost.out, findPost.out);
  const Result bytes = run(quote(program) + " " + R);
  if (bytes.out == dir.out) std::printf("note: this file system hands over the names sorted; --order dir unchecked\n");
}

// --threads: the output with any number of threads is the output with
// one, byte for byte, each failure in its place among the lines (2>&1), with
// the same exit status; for every option alone and in combinations, on a
// fixture, a tree made like /usr/include, and /etc. As root, each run is made as nobody
// (so that a directory cannot be read, the entries of another cannot be
// lstat'ed, and /etc has failures of its own) in a private mount namespace
// with a tmpfs mounted inside the fixture, which --xdev does not read.
TEST(Threads, SameOutput) {
  std::vector<std::string> extra = {"d locked", "f locked/hidden", "d noexec", "f noexec/x", "f noexec/y", "d mnt",
                                    "d wide"};
  // Enough directories, some wide and some deep, for the threads to share.
  for (int i = 0; i < 12; ++i) {
    const std::string d = "wide/d" + std::to_string(i);
    extra.push_back("d " + d);
    for (int j = 0; j < 3 * i; ++j) extra.push_back("f " + d + "/f" + std::to_string(j));
    extra.push_back("d " + d + "/sub");
    extra.push_back("f " + d + "/sub/" + std::string(i + 1, 'x'));
    if (i % 4 == 0) extra.push_back("d " + d + "/sub/more");
  }
  extra.insert(extra.end(), {"dm locked 0000", "dm noexec 0644"});
  const std::unique_ptr<Tree> t = kindsTree(extra);
  const std::string mnt = t->path("mnt");
  std::string prog = program;
  std::function<bool()> prepare;
  if (geteuid() == 0) {
    prog = t->base() + "/walk-list";  // where nobody can run it
    ASSERT_EQ(run("cp " + quote(program) + " " + quote(prog)).status, 0);
    prepare = [&] {
      return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") == 0 && mkdir((mnt + "/in").c_str(), 0755) == 0 &&
             close(open((mnt + "/in/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0 && becomeNobody();
    };
    ASSERT_NE(run("true", prepare).status, 125) << "could not mount a tmpfs in a private mount namespace as nobody";
  } else {
    std::printf("note: not root: no mount point for --xdev to pass over, and no failures but the loops\n");
  }
  const std::vector<std::string> combos = {
      "",
      "--post",
      "--maxdepth 2",
      "--mindepth 2",
      "--mindepth 1 --maxdepth 3 --post",
      "--xdev",
      "--xdev --post --mindepth 1",
      "--exclude b --exclude '*.o'",
      "--exclude 'd1*' --exclude sub --post",
      "--order dir",
      "--order dir --post --maxdepth 3",
      "--stat",
      "--stat --post --mindepth 1 --exclude deep",
      "--follow",
      "--follow --post --stat",
      "--follow --xdev --maxdepth 4",
      "-0",
      "-0 --post --maxdepth 5 --mindepth 1 --xdev --exclude '*.c' --order dir --stat --follow",
      "--print0 --post",
  };
  const std::vector<std::string> threads = {"2", "7", "15", "0", "=3"};
  const Tree big(includeLikeTree());
  for (const std::string& root : {t->root(), big.root(), std::string("/etc")}) {
    for (const std::string& c : combos) {
      const std::string tail = " " + c + " " + quote(root) + " 2>&1";
      const Result one = run(quote(prog) + " --threads 1" + tail, prepare);
      ASSERT_NE(one.status, 125);
      if (root == t->root() && c.empty() && geteuid() == 0) {
        ASSERT_NE(one.out.find("walk-list: open " + root + "/locked: permission denied\n"), std::string::npos);
        ASSERT_EQ(one.status, 1);
      }
      for (const std::string& n : threads) {
        SCOPED_TRACE(root + " --threads" + (n[0] == '=' ? "" : " ") + n + " " + c);
        const Result r = run(quote(prog) + " --threads" + (n[0] == '=' ? "" : " ") + n + tail, prepare);
        EXPECT_EQ(r.status, one.status);
        if (r.out != one.out) {
          const std::size_t at = std::mismatch(r.out.begin(), r.out.end(), one.out.begin(), one.out.end()).first -
                                 r.out.begin();
          const std::size_t from = one.out.rfind(c.rfind("-0", 0) == 0 ? '\0' : '\n', at == 0 ? 0 : at - 1);
          const std::size_t line = from == std::string::npos ? 0 : from + 1;
          ADD_FAILURE() << r.out.size() << " bytes for " << one.out.size() << "; from byte " << line << ":\n"
                        << r.out.substr(line, 200) << "\n-- for --threads 1:\n"
                        << one.out.substr(line, 200);
        }
      }
      const Result dflt = run(quote(prog) + tail, prepare);
      EXPECT_TRUE(dflt.out == one.out && dflt.status == one.status) << root << " " << c << ": without --threads";
    }
  }
}


// Under strace: with threads, walk-list makes the calls it makes without
// them, each as many times (in another order, from other threads), so no
// directory excluded, at the maximum depth or on another file system is
// opened, and typed from the records no more lstats are made; and with more than
// one thread it starts threads, with one it does not.
TEST(Threads, SameCalls) {
  if (run("command -v strace").status != 0) WALK_SKIP("strace is not installed");
  std::vector<std::string> lines = {"d wide"};
  for (int i = 0; i < 24; ++i) {
    const std::string d = "wide/d" + std::to_string(i);
    lines.insert(lines.end(), {"d " + d, "f " + d + "/f", "d " + d + "/skip", "f " + d + "/skip/x", "d " + d + "/keep",
                               "d " + d + "/keep/deep", "f " + d + "/keep/deep/y"});
  }
  Tree t(lines);
  const std::string R = quote(t.root());
  for (const std::string c : {"", "--exclude skip", "--exclude 'd1*' --post", "--maxdepth 2", "--maxdepth 3 --stat",
                              "--mindepth 2 --post", "--stat", "--stat --exclude keep", "--order dir",
                              "--xdev --stat", "--xdev"}) {
    SCOPED_TRACE(c);
    const std::string calls = "openat,openat2,newfstatat,lstat,stat";
    std::vector<std::string> one = traced(calls, "--threads 1 " + c + " " + R, t.base(), t.root());
    std::sort(one.begin(), one.end());
    ASSERT_FALSE(one.empty());
    for (const std::string n : {"2", "7", "0"}) {
      std::vector<std::string> more = traced(calls, "--threads " + n + " " + c + " " + R, t.base(), t.root());
      std::sort(more.begin(), more.end());
      if (more != one) {
        std::vector<std::string> extra, missing;
        std::set_difference(more.begin(), more.end(), one.begin(), one.end(), std::back_inserter(extra));
        std::set_difference(one.begin(), one.end(), more.begin(), more.end(), std::back_inserter(missing));
        ADD_FAILURE() << "--threads " << n << ": " << extra.size() << " calls more, " << missing.size()
                      << " fewer; more: " << testing::PrintToString(extra)
                      << "; fewer: " << testing::PrintToString(missing);
      }
    }
  }
  // Threads start only past namesBeforeThreads names: on a large tree.
  const Tree big(includeLikeTree());
  auto threadStarts = [&](const std::string& n) {
    const std::vector<std::string> calls =
        traced("clone,clone3", "--threads " + n + " " + quote(big.root()), big.base());
    return calls.size();
  };
  EXPECT_EQ(threadStarts("1"), 0U);
  EXPECT_GT(threadStarts("4"), 0U);
}

// Roots of every form: as given, one separator before each name, never two.
TEST(Roots, AsGiven) {
  Tree t({"d a", "f a/x", "d b", "f c", "l l a"});
  struct RootCase {
    std::string root;
    std::string cd;
    std::string walkArgs;
    std::string findBefore;
  };
  const std::vector<RootCase> roots = {
      {t.root(), "", "", ""},
      {t.root() + "/", "", "", ""},
      {t.root() + "//", "", "", ""},
      {".", t.root(), "", ""},
      {"./", t.root(), "", ""},
      {"a", t.root(), "", ""},
      {"../root/a", t.root() + "/b", "", ""},
      {t.path("c"), "", "", ""},
      {t.path("l"), "", "", ""},
      {t.path("l"), "", "--follow", "-L"},
      {t.path("l") + "/", "", "", ""},
      {"/", "", "--maxdepth 1", ""},
  };
  for (const RootCase& r : roots) {
    SCOPED_TRACE(r.root + " in " + r.cd + " " + r.walkArgs);
    const std::string findExpr = r.walkArgs.empty() ? "" : r.root == "/" ? "-maxdepth 1" : "";
    const Listing want = findListing(r.root, r.findBefore, findExpr, false, r.cd);
    const Listing got = walkListing(r.root, r.walkArgs, r.cd);
    EXPECT_EQ(join(split(got.out, '\0'), '\n'), join(split(want.out, '\0'), '\n'));
    EXPECT_EQ(got.status, want.status);
  }
}

// Several roots: each walked in turn; no root: the current directory.
TEST(Roots, SeveralAndNone) {
  Tree t({"d a", "f a/x", "d b", "f b/y"});
  const Result two = run(quote(program) + " " + quote(t.path("b")) + " " + quote(t.path("a")));
  EXPECT_EQ(two.out, "0 d " + t.path("b") + "\n1 f " + t.path("b/y") + "\n0 d " + t.path("a") + "\n1 f " +
                         t.path("a/x") + "\n");
  const Result none = run("cd " + quote(t.path("a")) + " && " + quote(program));
  EXPECT_EQ(none.out, "0 d .\n1 f ./x\n");
  const Result dashes = run("cd " + quote(t.path("a")) + " && " + quote(program) + " -- x --post");
  EXPECT_EQ(dashes.out, "0 f x\n");
  EXPECT_EQ(dashes.err, "walk-list: lstat --post: no such file or directory\n");
  EXPECT_EQ(dashes.status, 1);
  const Result missing = run(quote(program) + " " + quote(t.path("nothing")) + " " + quote(t.path("a")));
  EXPECT_EQ(missing.out, "0 d " + t.path("a") + "\n1 f " + t.path("a/x") + "\n");
  EXPECT_EQ(missing.err, "walk-list: lstat " + t.path("nothing") + ": no such file or directory\n");
  EXPECT_EQ(missing.status, 1);
}

// Large trees, the output many blocks long: one made like /usr/include, and
// the machine's /etc, whatever it holds.
TEST(RealTrees, MatchFind) {
  const Tree big(includeLikeTree());
  struct RealCase {
    std::string root;
    std::string walkArgs;
    std::string findExpr;
    bool post;
  };
  const std::string& inc = big.root();
  const std::vector<RealCase> real = {
      {inc, "", "", false},
      {inc, "--post", "-depth", true},
      {inc, "--no-stat --mindepth 1 --maxdepth 2", "-mindepth 1 -maxdepth 2", false},
      {inc, "--exclude '*.h' --exclude linux", "\\( -name '*.h' -o -name linux \\) -prune -o", false},
      {inc, "--threads 8 --exclude '*.h' --exclude linux", "\\( -name '*.h' -o -name linux \\) -prune -o", false},
      {inc, "--threads 8 --no-stat --exclude '[a-d]*' --exclude sys", "\\( -name '[a-d]*' -o -name sys \\) -prune -o",
       false},
      {inc, "--threads 8 --maxdepth 3 --exclude 'x*'", "-maxdepth 3 -name 'x*' -prune -o", false},
      {"/etc", "", "", false},
      {"/etc", "--post --no-stat", "-depth", true},
  };
  for (const RealCase& c : real) {
    SCOPED_TRACE(c.root + " " + c.walkArgs);
    const Listing want = findListing(c.root, "", c.findExpr, c.post);
    const Listing got = walkListing(c.root, c.walkArgs);
    if (c.root == inc && c.walkArgs.empty()) {
      EXPECT_GT(got.out.size(), std::size_t{1} << 16);
    }
    EXPECT_TRUE(got.out == want.out) << "lines: " << split(got.out, '\0').size() << " for find's "
                                     << split(want.out, '\0').size();
    EXPECT_EQ(got.status, want.status);
  }
}

// Failures, as nobody: an unreadable directory is listed and reported, an
// entry that cannot be lstat'ed only reported; exit status 1.
TEST(Failures, AsNobody) {
  if (geteuid() != 0) WALK_SKIP("needs root, to change to the user nobody");
  Tree t({"d locked", "f locked/hidden", "d noexec", "f noexec/x", "f noexec/y", "f m", "dm locked 0000",
          "dm noexec 0644"});
  const std::string prog = t.base() + "/walk-list";  // where nobody can run it
  ASSERT_EQ(run("cp " + quote(program) + " " + quote(prog)).status, 0);
  const std::string R = t.root();
  const std::string locked = "walk-list: open " + R + "/locked: permission denied\n";
  const std::string lstats = "walk-list: lstat " + R + "/noexec/x: permission denied\n" + "walk-list: lstat " + R +
                             "/noexec/y: permission denied\n";

  // With --stat, the entries of noexec, whose metadata cannot be taken,
  // are reported and not listed.
  const Result r = run(quote(prog) + " --stat " + quote(R), becomeNobody);
  EXPECT_EQ(r.out, "0 d " + R + "\n1 d " + R + "/locked\n1 f " + R + "/m\n1 d " + R + "/noexec\n");
  EXPECT_EQ(r.err, locked + lstats);
  EXPECT_EQ(r.status, 1);

  // Typed from the records (the default), they are listed as find lists them.
  const Result lazy = run(quote(prog) + " -0 " + quote(R), becomeNobody);
  const Result find = run("find " + quote(R) + " -printf '%d %y %p\\0'", becomeNobody);
  EXPECT_EQ(lazy.out, join(walkOrder(R, split(find.out, '\0'), false), '\0'));
  EXPECT_EQ(lazy.err, locked);
  EXPECT_EQ(lazy.status, 1);
  EXPECT_EQ(find.status, 1);

  // Above the minimum depth the lines go, the failures stay.
  const Result deep = run(quote(prog) + " --mindepth 1 " + quote(R + "/locked"), becomeNobody);
  EXPECT_EQ(deep.out, "");
  EXPECT_EQ(deep.err, locked);
  EXPECT_EQ(deep.status, 1);

  // In order when both go to one file: the failure after the lines before it.
  const Result both = run(quote(prog) + " --stat " + quote(R) + " 2>&1", becomeNobody);
  EXPECT_EQ(both.out, "0 d " + R + "\n1 d " + R + "/locked\n" + locked + "1 f " + R + "/m\n1 d " + R + "/noexec\n" +
                          lstats);

  // --post: the unreadable directory still listed once, with its failure.
  const Result post = run(quote(prog) + " --stat --post " + quote(R), becomeNobody);
  EXPECT_EQ(post.out, "1 d " + R + "/locked\n1 f " + R + "/m\n1 d " + R + "/noexec\n0 d " + R + "\n");
  EXPECT_EQ(post.err, locked + lstats);
}

// A failure's line whole, however long its path: six names of 200 bytes.
TEST(Failures, LongPathWhole) {
  if (geteuid() != 0) WALK_SKIP("needs root, to change to the user nobody");
  std::string rel;
  std::vector<std::string> lines;
  for (char c = 'a'; c < 'g'; ++c) {
    rel += (rel.empty() ? "" : "/") + std::string(200, c);
    lines.push_back("d " + rel);
  }
  lines.push_back("dm " + rel + " 0000");
  Tree t(lines);
  const std::string prog = t.base() + "/walk-list";
  ASSERT_EQ(run("cp " + quote(program) + " " + quote(prog)).status, 0);
  const Result r = run(quote(prog) + " --mindepth 7 " + quote(t.root()), becomeNobody);
  EXPECT_EQ(r.err, "walk-list: open " + t.path(rel) + ": permission denied\n");
  EXPECT_EQ(r.status, 1);
}

// --xdev: a mount point is listed, not read; without it, it is read. In a
// private mount namespace with a tmpfs mounted in the fixture.
TEST(Xdev, MountPoint) {
  Tree t({"d a", "f a/x", "d mnt", "d z"});
  const std::string mnt = t.path("mnt");
  auto mountTmpfs = [&] {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") == 0 && mkdir((mnt + "/in").c_str(), 0755) == 0 &&
           close(open((mnt + "/in/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
  };
  const std::string R = quote(t.root());
  const Result probe = run("true", mountTmpfs);
  if (probe.status == 125) {
    if (geteuid() != 0) WALK_SKIP("needs root, for a private mount namespace");
    FAIL() << "could not mount a tmpfs in a private mount namespace";
  }
  const std::string cmds = "LC_ALL=C find " + R + " -xdev -printf '%d %y %p\\n'; echo; " + quote(program) +
                           " --xdev " + R + "; echo $?; " + quote(program) + " " + R + "; echo $?";
  const Result r = run(cmds, mountTmpfs);
  const std::string base = t.root();
  const std::string want = "0 d " + base + "\n1 d " + base + "/a\n2 f " + base + "/a/x\n1 d " + base + "/mnt\n1 d " +
                           base + "/z\n";
  const std::vector<std::string> parts = split(r.out, '\n');
  const std::size_t blank = std::find(parts.begin(), parts.end(), "") - parts.begin();
  ASSERT_LT(blank, parts.size());
  std::vector<std::string> found(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(blank));
  EXPECT_EQ(join(walkOrder(base, found, false), '\n'), want);
  EXPECT_EQ(r.out.substr(r.out.find("\n\n") + 2),
            want + "0\n" + "0 d " + base + "\n1 d " + base + "/a\n2 f " + base + "/a/x\n1 d " + base + "/mnt\n2 d " +
                base + "/mnt/in\n3 f " + base + "/mnt/in/f\n1 d " + base + "/z\n0\n");
  EXPECT_EQ(r.err, "");
}

// Usage errors: status 2, the reason, the usage line and where to read
// more, nothing walked.
TEST(Usage, Errors) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"--bogus", "walk-list: unknown option '--bogus'"},
      {"-q", "walk-list: unknown option '-q'"},
      {"-x0q", "walk-list: unknown option '-q'"},
      {"-d", "walk-list: option '-d' needs a number"},
      {"-dx", "walk-list: option '-d': not a number: 'x'"},
      {"-xd -2", "walk-list: option '-d': a negative number: '-2'"},
      {"--max-depth=1x", "walk-list: option '--max-depth': not a number: '1x'"},
      {"--min-depth", "walk-list: option '--min-depth' needs a number"},
      {"-j 1025", "walk-list: option '-j': more than 1024: '1025'"},
      {"-E", "walk-list: option '-E' needs a pattern"},
      {"--printf", "walk-list: option '--printf' needs a format"},
      {"--print0=1", "walk-list: option '--print0' takes no value"},
      {"-0 --print0", "walk-list: option '-0' ends the default lines only: --print0 and --printf end their own"},
      {"--printf '%p' -0", "walk-list: option '-0' ends the default lines only: --print0 and --printf end their own"},
      {"--one-file-system=yes", "walk-list: option '--one-file-system' takes no value"},
      {"--maxdepth", "walk-list: option '--maxdepth' needs a number"},
      {"--maxdepth x", "walk-list: option '--maxdepth': not a number: 'x'"},
      {"--maxdepth=-1", "walk-list: option '--maxdepth': a negative number: '-1'"},
      {"--maxdepth -", "walk-list: option '--maxdepth': not a number: '-'"},
      {"--mindepth 1x", "walk-list: option '--mindepth': not a number: '1x'"},
      {"--mindepth=", "walk-list: option '--mindepth': not a number: ''"},
      {"--maxdepth 18446744073709551616", "walk-list: option '--maxdepth': too large: '18446744073709551616'"},
      {"--threads", "walk-list: option '--threads' needs a number"},
      {"--threads x", "walk-list: option '--threads': not a number: 'x'"},
      {"--threads=-1", "walk-list: option '--threads': a negative number: '-1'"},
      {"--threads 2x", "walk-list: option '--threads': not a number: '2x'"},
      {"--threads=", "walk-list: option '--threads': not a number: ''"},
      {"--threads ' 2'", "walk-list: option '--threads': not a number: ' 2'"},
      {"--threads 1025", "walk-list: option '--threads': more than 1024: '1025'"},
      {"--threads=18446744073709551616", "walk-list: option '--threads': more than 1024: '18446744073709551616'"},
      {"--order name", "walk-list: option '--order': not bytes or dir: 'name'"},
      {"--order", "walk-list: option '--order' needs bytes or dir"},
      {"--exclude", "walk-list: option '--exclude' needs a pattern"},
      {"--post=1", "walk-list: option '--post' takes no value"},
      {"/ --follow=yes", "walk-list: option '--follow' takes no value"},
      {"--follow-root=yes /", "walk-list: option '--follow-root' takes no value"},
      {"-Hq", "walk-list: unknown option '-q'"},
  };
  for (const auto& [args, first] : bad) {
    SCOPED_TRACE(args);
    const Result r = run(quote(program) + " " + args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(split(r.err, '\n').at(0), first);
    EXPECT_EQ(r.err, first + "\nusage: walk-list [OPTION]... [--] [ROOT]...\n"
                             "Try 'walk-list --help' for more information.\n");
  }
  const Result big = run(quote(program) + " --maxdepth 18446744073709551615 --mindepth 0 /nonexistent");
  EXPECT_EQ(big.status, 1);
  for (const std::string n : {"0", "1", "1024", "=0", "=0001024"}) {
    const Result threads = run(quote(program) + " --threads" + (n[0] == '=' ? "" : " ") + n + " /nonexistent");
    EXPECT_EQ(threads.status, 1) << n;
    EXPECT_EQ(threads.err, "walk-list: lstat /nonexistent: no such file or directory\n") << n;
  }
}

TEST(Usage, HelpAndVersion) {
  const Result h = run(quote(program) + " --help");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("usage: walk-list", 0), 0U);
  EXPECT_EQ(h.err, "");
  const Result v = run(quote(program) + " --version");
  EXPECT_EQ(v.out, "walk-list " WALKER_VERSION "\n");
  EXPECT_EQ(v.status, 0);
}

// An output that cannot be written: closed, full, or a pipe whose reader
// has gone, early.
TEST(Output, CannotBeWritten) {
  Tree t({"d a", "f a/x"});
  const std::string cmd = quote(program) + " " + quote(t.root());
  const Result closed = run(cmd + " >&-");
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "walk-list: standard output: bad file descriptor\n");
  const Result full = run(cmd + " >/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "walk-list: standard output: no space left on device\n");
  const Result help = run(quote(program) + " --help >/dev/full");
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, "walk-list: standard output: no space left on device\n");
}

// A non-blocking pipe of one page as standard output: the output waits
// for room as with a blocking one, and all of it arrives.
TEST(Output, NonBlockingPipe) {
  const Tree big(includeLikeTree());
  const Result blocking = run(quote(program) + " " + quote(big.root()));
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    execl(program.c_str(), program.c_str(), big.root().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[512];  // read in small pieces, so that the pipe fills
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(out == blocking.out) << out.size() << " bytes for " << blocking.out.size();
}

// walk-list ROOT | head -1: the first line, then the pipe closed; the walk
// ends at its next write, quietly, with status 1 (the shell's status of
// the pipeline's first command, written to a file). ROOT: a tree of 4,000
// files, some 400 KB of lines, then (run as nobody) a directory it cannot
// read, whose failure shows a walk that went on after the pipe closed;
// and /, whose walk may meet failures of its own (under /proc), reported
// as such, but nothing of the output.
TEST(Output, PipeClosedEarly) {
  Tree t({"d many", "d zz", "dm zz 0000"});
  for (int i = 0; i < 4000; ++i) {
    const std::string p = t.path("many/" + std::string(60, 'n') + std::to_string(i));
    ASSERT_EQ(close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
  }
  const std::string status = t.base() + "/status";
  std::function<bool()> asNobody;
  std::string prog = program;
  if (geteuid() == 0) {
    prog = t.base() + "/walk-list";
    ASSERT_EQ(run("cp " + quote(program) + " " + quote(prog) + " && chmod 777 " + quote(t.base())).status, 0);
    asNobody = becomeNobody;
  }
  auto readStatus = [&] {
    std::ifstream in(status);
    std::string s;
    std::getline(in, s);
    return s;
  };
  const Result r =
      run("{ " + quote(prog) + " " + quote(t.root()) + "; echo $? >" + quote(status) + "; } | head -1", asNobody);
  EXPECT_EQ(r.out, "0 d " + t.root() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readStatus(), "1");
  // SIGPIPE left at its default by the parent is ignored all the same.
  const Result dflt = run("trap - PIPE; { " + quote(prog) + " " + quote(t.root()) + "; echo $? >" + quote(status) +
                              "; } | head -c 1",
                          asNobody);
  EXPECT_EQ(dflt.out, "0");
  EXPECT_EQ(dflt.err, "");
  EXPECT_EQ(readStatus(), "1");

  const Result slash = run("{ " + quote(program) + " /; echo $? >" + quote(status) + "; } | head -1");
  EXPECT_EQ(slash.out, "0 d /\n");
  for (const std::string& l : split(slash.err, '\n')) {
    EXPECT_TRUE(l.rfind("walk-list: open ", 0) == 0 || l.rfind("walk-list: read ", 0) == 0 ||
                l.rfind("walk-list: lstat ", 0) == 0)
        << l;
  }
  EXPECT_EQ(readStatus(), "1");
}

// --follow against find -L on links back up the descent at depths 1 to 4:
// for each maximum depth, the loops at it, above it and below it, with a
// minimum depth and after contents too. A loop at the maximum depth is one
// (find -L reports it, and exits 1); one below it is never reached.
TEST(Loops, AsFindAtAboveAndBelowTheMaximumDepth) {
  Tree t({"l self .", "d a", "l a/up ..", "d a/b", "l a/b/up ..", "d a/b/c", "l a/b/c/up ../..", "f a/b/c/f"});
  const std::string& root = t.root();
  struct {
    std::string walkArgs, findExpr;
    bool post;
  } cases[] = {
      {"", "", false},
      {"--maxdepth 0", "-maxdepth 0", false},
      {"--maxdepth 1", "-maxdepth 1", false},
      {"--maxdepth 2", "-maxdepth 2", false},
      {"--maxdepth 3", "-maxdepth 3", false},
      {"--maxdepth 4", "-maxdepth 4", false},
      {"--mindepth 3 --maxdepth 3", "-mindepth 3 -maxdepth 3", false},
      {"--mindepth 2 --maxdepth 2", "-mindepth 2 -maxdepth 2", false},
      {"--post --maxdepth 3", "-depth -maxdepth 3", true},
      {"--post --maxdepth 1", "-depth -maxdepth 1", true},
      {"--xdev --maxdepth 2", "-xdev -maxdepth 2", false},
  };
  // The paths of the loops each reports, sorted.
  const auto loops = [](const std::string& err, const std::regex& line) {
    std::vector<std::string> paths;
    std::smatch m;
    for (const std::string& l : split(err, '\n')) paths.push_back(std::regex_match(l, m, line) ? m[1].str() : "? " + l);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::regex findLoop("find: File system loop detected; '(.*)' is part of the same file system loop as .*");
  const std::regex walkLoop("walk-list: loop (.*): too many levels of symbolic links");
  for (const auto& c : cases) {
    const Listing want = findListing(root, "-L", c.findExpr, c.post);
    const Result findErr = run("LC_ALL=C find -L " + quote(root) + " " + c.findExpr + " -printf ''");
    for (const std::string extra : {"", " --stat", " --threads 4"}) {
      SCOPED_TRACE(c.walkArgs + extra);
      const Listing got = walkListing(root, "--follow " + c.walkArgs + extra);
      EXPECT_EQ(join(split(got.out, '\0'), '\n'), join(split(want.out, '\0'), '\n'));
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.errLines, want.errLines);
      const Result walkErr = run(quote(program) + " --follow " + c.walkArgs + extra + " " + quote(root) + " >/dev/null");
      EXPECT_EQ(loops(walkErr.err, walkLoop), loops(findErr.err, findLoop));
    }
  }
}

// The threads that opened a directory under root in a run of walk-list ARGS
// ROOT under strace -f; the trace is written in dir.
std::size_t openingThreads(const std::string& args, const std::string& root, const std::string& dir) {
  const std::string trace = dir + "/trace";
  const Result r = run("ASAN_OPTIONS=detect_leaks=0 strace -qq -f -e trace=openat,openat2 -o " + quote(trace) + " " +
                       quote(program) + " " + args + " " + quote(root) + " >/dev/null 2>&1");
  EXPECT_NE(r.status, 127);
  std::ifstream in(trace);
  std::set<std::string> threads;
  for (std::string l; std::getline(in, l);) {
    if (l.find("\"" + root) != std::string::npos && l.find("<... ") == std::string::npos)
      threads.insert(l.substr(0, l.find(' ')));
  }
  std::remove(trace.c_str());
  return threads.size();
}

// The calls sorted, each open once: a worker taking a large directory's
// names from a chunk after the first opens it again for its own handle.
std::vector<std::string> lookups(std::vector<std::string> calls) {
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end(),
                          [](const std::string& a, const std::string& b) { return a == b && a.starts_with("open"); }),
              calls.end());
  return calls;
}

// --exclude on a tree large enough for the workers to start: with threads,
// the same calls as with one, each lookup as many times and the same
// directories opened, so no excluded directory is opened or read ahead,
// and no more lstats are made; and the directories are read ahead, by
// more than the one thread.
TEST(Threads, ExcludeSameCallsOnALargeTree) {
  if (run("command -v strace").status != 0) WALK_SKIP("strace is not installed");
  const Tree t(includeLikeTree());
  const std::string R = quote(t.root());
  const std::string calls = "openat,openat2,newfstatat,lstat,stat";
  for (const std::string c : {"--exclude linux --exclude 'x*'", "--no-stat --exclude '[a-d]*' --exclude sys"}) {
    SCOPED_TRACE(c);
    std::vector<std::string> one = lookups(traced(calls, "--threads 1 " + c + " " + R, t.base(), t.root() + "/"));
    ASSERT_GT(one.size(), 100U);
    std::vector<std::string> more = lookups(traced(calls, "--threads 8 " + c + " " + R, t.base(), t.root() + "/"));
    EXPECT_TRUE(more == one) << more.size() << " calls with 8 threads, " << one.size() << " with one";
    EXPECT_GT(openingThreads("--threads 8 " + c, t.root(), t.base()), 1U);
  }
}

}  // namespace
