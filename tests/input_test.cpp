// What a caller hands the walk and gets back: roots of every form, failure
// values once moved, and the types that can stand for the file system.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakefs.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

std::string text(const walker::Error& e) {
  std::string s(e.format(nullptr, 0), '\0');
  e.format(s.data(), s.size());
  return s;
}

}  // namespace

// A root that is empty or holds a NUL names no file. It is visited once with
// EINVAL and no call is made: the kernel would take the path cut at its NUL,
// and every child's path would resolve to the root again, without end.
TEST(HostileRoot, IsVisitedOnceWithEinvalAndNoCall) {
  Tree t({"d a", "f a/x"});
  const std::vector<std::string> roots = {"", std::string(1, '\0'), t.root() + std::string(1, '\0') + "x",
                                          t.root() + std::string(1, '\0'), std::string("\0/", 2) + t.root()};
  for (const std::string& root : roots) {
    FaultFs fs(t.root());
    std::vector<std::string> texts;
    int n = 0;
    walker::Error err = walker::walkTree(root, [&](std::string_view p, const walker::FileInfo* info, walker::Error e) {
      EXPECT_EQ(p, root);
      EXPECT_EQ(p.data()[p.size()], '\0');
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(e.op(), walker::Op::lstat);
      EXPECT_EQ(e.errnum(), EINVAL);
      EXPECT_EQ(e.path(), root);
      texts.push_back(text(e));
      return ++n < 50 ? walker::Error() : walker::Error::stop();  // a walk that would never end, ended
    }, fs);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fs.log(), Lines{});
    if (root.empty()) {
      EXPECT_EQ(texts, Lines{"lstat \"\": invalid argument"});
    }
  }
}

// The root's name has every entry's guarantees: the last component, no
// separators, a NUL after it, valid during the visit; never a view into the
// caller's argument that runs on past the name.
TEST(RootName, IsTheLastComponentTerminated) {
  Tree t({"d a", "d a/b", "f a/b/x"});
  struct Case {
    std::string root;
    std::string name;
  } cases[] = {
      {t.root(), "root"},
      {t.root() + "/", "root"},
      {t.path("a/b//"), "b"},
      {t.path("a/b///"), "b"},
      {t.path("a/b/x"), "x"},
      {"/", "/"},
      {"//", "/"},
  };
  for (const Case& c : cases) {
    std::string arg = c.root + "tail";  // the argument runs on past the root
    const std::string_view root(arg.data(), c.root.size());
    int seen = 0;
    walker::walkTree(root, [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
      if (p != root) return walker::Error();
      ++seen;
      EXPECT_NE(info, nullptr) << c.root;
      if (info == nullptr) return walker::Error::stop();
      EXPECT_EQ(info->name, c.name) << c.root;
      EXPECT_EQ(info->name.data()[info->name.size()], '\0') << c.root;
      EXPECT_EQ(fnmatch(c.name.c_str(), info->name.data(), 0), 0) << c.root;
      return c.root.size() <= 2 ? walker::Error::stop() : walker::Error();  // "/": the root alone
    });
    EXPECT_EQ(seen, 1) << c.root;
  }
}

// The name still holds after the walk has made room in its path for the
// root's children (the buffer may have moved), for the whole visit.
TEST(RootName, SurvivesTheRootsOwnRead) {
  Tree t;
  for (int i = 0; i < 40; ++i) t.add("f " + std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
  walker::walkTree(t.root() + "///", [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
    if (p == t.root() + "///") {
      EXPECT_EQ(std::string(info->name.data()), "root");
    }
    return walker::Error();
  });
}

// A moved-from Error is none in every respect, from either move.
TEST(Error, MovedFromReadsAsNone) {
  auto check = [](const walker::Error& e) {
    EXPECT_TRUE(e.isNone());
    EXPECT_FALSE(e);
    EXPECT_EQ(e.op(), walker::Op::none);
    EXPECT_EQ(e.errnum(), 0);
    EXPECT_TRUE(e.path().empty());
    EXPECT_EQ(text(e), "none");
  };
  walker::Error a = walker::Error::system(walker::Op::open, EACCES, "/etc/x");
  walker::Error b(std::move(a));
  check(a);  // NOLINT(bugprone-use-after-move): what a moved-from value reads is the point
  EXPECT_EQ(text(b), "open /etc/x: permission denied");
  walker::Error c;
  c = std::move(b);
  check(b);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.errnum(), EACCES);
  walker::Error m = walker::Error::message("stopped");
  walker::Error n = walker::Error::skipDir();
  n = std::move(m);
  check(m);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(n.path(), "stopped");
}

// What may stand for the file system: the six members, each noexcept and of
// exactly the walk's types.
namespace seams {
struct Good {
  int lstat(const char*, struct stat*) noexcept { return 0; }
  int openStrict(const char*) noexcept { return -1; }
  int openPlain(const char*) noexcept { return -1; }
  int probeStrict() noexcept { return -EINVAL; }
  long readDir(int, void*, std::size_t) noexcept { return 0; }
  int close(int) noexcept { return 0; }
};
struct Throwing : Good {
  long readDir(int, void*, std::size_t) { return 0; }
};
struct NoProbe {
  int lstat(const char*, struct stat*) noexcept { return 0; }
  int openStrict(const char*) noexcept { return -1; }
  int openPlain(const char*) noexcept { return -1; }
  long readDir(int, void*, std::size_t) noexcept { return 0; }
  int close(int) noexcept { return 0; }
};
struct WideRead : Good {
  long long readDir(int, void*, std::size_t) noexcept { return 0; }
};
struct ShortOpen : Good {
  short openPlain(const char*) noexcept { return -1; }
};
}  // namespace seams

static_assert(walker::FileSystem<walker::SystemFs>);
static_assert(walker::FileSystem<seams::Good>);
static_assert(walker::FileSystem<FaultFs>);
static_assert(!walker::FileSystem<seams::Throwing>);
static_assert(!walker::FileSystem<seams::NoProbe>);
static_assert(!walker::FileSystem<seams::WideRead>);
static_assert(!walker::FileSystem<seams::ShortOpen>);
