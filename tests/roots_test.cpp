// Several roots in one walk (walker::Roots), against their meaning: the
// walk of roots A, B, A is the walk of A, then of B, then of A again, each
// from depth 0; an empty name is that root's failure, as it is alone; a
// stop ends the walk for every root left, a skip at a root its contents
// only; each root's own device for oneFileSystem. The same through
// walkTree and Entries, on one thread and on several.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tree.hpp"

using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

const std::vector<std::string> treeA = {"d a", "f a/x", "f b", "l c a"};
const std::vector<std::string> treeB = {"d d", "d d/e", "f d/e/y"};

std::string line(const walker::Entry& e) {
  std::string l = std::to_string(e.depth()) + " " + std::string(e.path());
  if (e.error()) l += " !" + std::string(e.error().message());
  return l;
}

// Each root alone, one after the other: the reference.
Lines oneByOne(const std::vector<std::string>& roots, const walker::Options& o) {
  Lines out;
  for (const std::string& r : roots) {
    walker::walkTree(r, [&](walker::Entry& e) {
      out.push_back(line(e));
      return walker::Error();
    }, o);
  }
  return out;
}

Lines throughWalkTree(const walker::Roots& roots, const walker::Options& o) {
  Lines out;
  const walker::Error r = walker::walkTree(roots, [&](walker::Entry& e) {
    out.push_back(line(e));
    return walker::Error();
  }, o);
  EXPECT_FALSE(r) << r.message();
  return out;
}

Lines throughEntries(const walker::Roots& roots, const walker::Options& o) {
  Lines out;
  for (walker::Entry& e : walker::Entries(roots, o)) out.push_back(line(e));
  return out;
}

TEST(Roots, EachInTurnAsAlone) {
  const Tree a(treeA), b(treeB);
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    for (const walker::Options& o : {walker::Options{.threads = threads},
                                     walker::Options{.dirVisit = walker::DirVisit::both, .threads = threads},
                                     walker::Options{.maxDepth = 1, .threads = threads}}) {
      const std::vector<std::string> names = {a.root(), b.root(), a.root(), "", a.path("b")};
      const walker::Roots roots(names.begin(), names.end());
      const Lines want = oneByOne(names, o);
      ASSERT_GT(want.size(), 10u);
      EXPECT_EQ(throughWalkTree(roots, o), want) << threads;
      EXPECT_EQ(throughEntries(roots, o), want) << threads;
    }
  }
  EXPECT_TRUE(throughWalkTree(walker::Roots{}, {}).empty());
  EXPECT_TRUE(throughEntries(walker::Roots{}, {}).empty());
}

// The three-argument visitor takes several roots too.
TEST(Roots, ThreeArgumentVisitor) {
  const Tree a(treeA), b(treeB);
  Lines got;
  walker::walkTree(walker::Roots{a.root(), b.root()},
                   [&](std::string_view path, const walker::FileInfo*, walker::Error) {
                     got.emplace_back(path);
                     return walker::Error();
                   });
  Lines want;
  for (const std::string& l : oneByOne({a.root(), b.root()}, {})) want.push_back(l.substr(l.find(' ') + 1));
  EXPECT_EQ(got, want);
}

// A stop in the second root ends the walk; a skip at the first root's
// visit skips its contents only.
TEST(Roots, StopEndsEveryRootSkipOnlyItsOwn) {
  const Tree a(treeA), b(treeB);
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    const walker::Options o{.threads = threads};
    Lines got;
    walker::walkTree(walker::Roots{a.root(), b.root(), a.root()}, [&](walker::Entry& e) {
      got.push_back(line(e));
      if (e.depth() == 0 && e.path() == a.root() && got.size() == 1) return walker::Error::skipDir();
      if (e.path() == b.path("d")) return walker::Error::stop();
      return walker::Error();
    }, o);
    EXPECT_EQ(got, (Lines{"0 " + a.root(), "0 " + b.root(), "1 " + b.path("d")})) << threads;
  }
}

// oneFileSystem compares each root's entries with that root's device.
TEST(Roots, EachRootItsOwnDevice) {
  const Tree a(treeA);
  const std::string shm = testing_tree::scratchFolder(true);
  ASSERT_EQ(mkdir((shm + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((shm + "/d/e").c_str(), 0755), 0);
  struct stat sa {}, sb {};
  ASSERT_EQ(lstat(a.root().c_str(), &sa), 0);
  ASSERT_EQ(lstat(shm.c_str(), &sb), 0);
  if (sa.st_dev == sb.st_dev) {
    testing_tree::removeFolder(shm);
    WALK_SKIP("the scratch folders on tmpfs and off it are one file system here");
  }
  const walker::Options o{.oneFileSystem = true};
  const Lines want = oneByOne({a.root(), shm}, o);
  EXPECT_EQ(throughWalkTree(walker::Roots{a.root(), shm}, o), want);
  EXPECT_EQ(want.back(), "2 " + shm + "/d/e");
  testing_tree::removeFolder(shm);
}

}  // namespace
