// walk-list -H (--follow-root) against GNU find -H: a root that is a link
// walked as what it points to, and no link below it; beside -L and the
// default, on roots where the three differ; the last of -H and -L counts,
// as in find; and the root's bytes in a format (%y, %Y, %l, %s, ...).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "listing.hpp"
#include "tree.hpp"

namespace {

using namespace listing;
using testing_tree::Tree;

// A root that is a link to a directory holding a link to another directory
// and a link back up (a loop under -L), a link to that link, a link to a
// file, a dangling link, and the directory itself.
std::unique_ptr<Tree> linkRoots() {
  return std::make_unique<Tree>(std::vector<std::string>{
      "d real", "f real/x", "d real/sub", "f real/sub/y", "l real/sub/up ..", "l real/other ../elsewhere",
      "d elsewhere", "f elsewhere/z", "l toDir real", "l toToDir toDir", "l toFile real/x", "l dangling nowhere"});
}
const std::vector<std::string>& rootNames() {
  static const std::vector<std::string> names = {"toDir", "toToDir", "toFile", "dangling", "real"};
  return names;
}

class FollowRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree = linkRoots().release(); }
  static void TearDownTestSuite() {
    delete tree;
    tree = nullptr;
  }
  static inline Tree* tree = nullptr;
};

std::string lines(const Listing& l) { return join(split(l.out, '\0'), '\n'); }

// Each spelling and mix of -H and -L against find with the same flags, on
// every root: the same lines in the walk's order, status and failures.
TEST_F(FollowRoot, MatchesFind) {
  struct Case {
    std::string walkArgs, findBefore, findExpr;
    bool post = false;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"-H", "-H", ""},
      {"--follow-root", "-H", ""},
      {"-L", "-L", ""},
      {"-H -L", "-H -L", ""},
      {"-L -H", "-L -H", ""},
      {"-HL", "-H -L", ""},
      {"-LH", "-L -H", ""},
      {"--follow --follow-root", "-L -H", ""},
      {"--follow-root -L", "-H -L", ""},
      {"-H --stat", "-H", ""},
      {"-H --threads 4", "-H", ""},
      {"-H --post", "-H", "-depth", true},
      {"-H --maxdepth 1 --exclude sub", "-H", "-maxdepth 1 -name sub -prune -o"},
      {"-H --mindepth 1 --xdev", "-H", "-mindepth 1 -xdev"},
  };
  for (const std::string& name : rootNames()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name + " " + c.walkArgs);
      const Listing want = findListing(tree->path(name), c.findBefore, c.findExpr, c.post);
      const Listing got = walkListing(tree->path(name), c.walkArgs);
      EXPECT_TRUE(lines(got) == lines(want) && got.status == want.status && got.errLines == want.errLines)
          << lines(got) << "status " << got.status << ", " << got.errLines << " failure lines; find:\n"
          << lines(want) << "status " << want.status << ", " << want.errLines << " failure lines";
    }
  }
}

// The fixture tells the three apart: through a link to a directory -H
// lists what the default does not, and not what -L does (the link below
// the root, the loop); a link to a file is a file; a dangling link stays a
// link.
TEST_F(FollowRoot, DiffersFromDefaultAndFollow) {
  const std::string R = tree->path("toDir");
  const std::string plain = lines(walkListing(R, ""));
  const std::string h = lines(walkListing(R, "-H"));
  const std::string l = lines(walkListing(R, "-L"));
  EXPECT_EQ(plain, "0 l " + R + "\n");
  EXPECT_NE(h.find("0 d " + R + "\n"), std::string::npos);
  EXPECT_NE(h.find("1 l " + R + "/other\n"), std::string::npos);
  EXPECT_NE(h.find("2 l " + R + "/sub/up\n"), std::string::npos);
  EXPECT_EQ(h.find(R + "/other/z"), std::string::npos);
  EXPECT_NE(l.find("2 f " + R + "/other/z\n"), std::string::npos);
  const Result loop = run(quote(program) + " -L " + quote(R) + " >/dev/null");
  EXPECT_EQ(loop.status, 1);
  const Result noLoop = run(quote(program) + " -H " + quote(R) + " >/dev/null");
  EXPECT_EQ(noLoop.err, "");
  EXPECT_EQ(noLoop.status, 0);
  EXPECT_EQ(lines(walkListing(tree->path("toFile"), "-H")), "0 f " + tree->path("toFile") + "\n");
  EXPECT_EQ(lines(walkListing(tree->path("dangling"), "-H")), "0 l " + tree->path("dangling") + "\n");
}

// Several roots on one command line, each followed alone.
TEST_F(FollowRoot, SeveralRoots) {
  std::string roots;
  for (const std::string& name : rootNames()) roots += " " + quote(tree->path(name));
  const Result got = run(quote(program) + " -H" + roots);
  std::string want;
  for (const std::string& name : rootNames()) want += lines(walkListing(tree->path(name), "-H"));
  EXPECT_EQ(got.out, want);
  EXPECT_EQ(got.status, 0);
}

// The root's bytes in a format as find -H prints them: the type and
// metadata of what it points to, no link target; the links below it as
// links. Each entry's record holds its path, so the two are compared as
// sets (the order is MatchesFind's).
TEST_F(FollowRoot, PrintfIsFinds) {
  const std::string format = "%d %y %Y [%l] %p|%P|%H|%f|%h %s %i %m %n";
  for (const std::string& name : rootNames()) {
    const std::string root = tree->path(name);
    for (const auto& [walkArgs, findBefore] : std::vector<std::pair<std::string, std::string>>{
             {"-H", "-H"}, {"-L -H", "-L -H"}, {"-H -L", "-H -L"}, {"-H --threads 4", "-H"}}) {
      SCOPED_TRACE(name + " " + walkArgs);
      const Result want = run("LC_ALL=C find " + findBefore + " " + quote(root) + " -printf " + quote(format + "\\0"));
      const Result got =
          run(quote(program) + " " + walkArgs + " --printf " + quote(format + "\\0") + " " + quote(root));
      std::vector<std::string> a = split(got.out, '\0');
      std::vector<std::string> b = split(want.out, '\0');
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b);
      EXPECT_EQ(got.status, want.status);
    }
  }
  // The root itself: a directory, not a link.
  const std::string R = tree->path("toDir");
  const Result root = run(quote(program) + " -H --maxdepth 0 --printf '%y %Y [%l]\\n' " + quote(R));
  EXPECT_EQ(root.out, "d d []\n");
}

}  // namespace
