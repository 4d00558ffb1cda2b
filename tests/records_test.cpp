// What a directory record tells without a stat: Entry::inode() (the
// record's d_ino, the root's st_ino), equal to each entry's lstat where the
// file system gives the same number, with no lstat made by the walk; and
// Order::custom's comparison of records (name, type, inode): directories
// first, and by inode, as the records give them; a generic comparison is one
// of names. Each on one thread and on several, at each visit of
// DirVisit::both.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sharedfs.hpp"
#include "tree.hpp"

using testing_tree::SharedFs;
using testing_tree::Tree;

namespace {

const std::vector<std::string> lines = {"d b", "f b/x", "d b/y", "f a", "l c b", "f B", "d Z", "p p", "f zz", "d A"};

std::uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::size_t lstats(const SharedFs& fs) {
  std::size_t n = 0;
  for (const auto& [call, times] : fs.calls()) n += call.rfind("lstat ", 0) == 0 ? std::size_t(times) : 0;
  return n;
}

TEST(Records, InodeWithoutAStat) {
  const Tree t(lines);
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SharedFs fs(t.root());  // safe on several threads; workers from the first name on
    fs.keepCalls = true;
    std::size_t visits = 0;
    walker::Options o{.dirVisit = walker::DirVisit::both, .lazyStat = true, .threads = threads};
    walker::walkTree(t.root(), [&](walker::Entry& e) {
      ++visits;
      EXPECT_EQ(e.inode(), inodeOf(std::string(e.path()))) << e.path() << (e.isPost() ? " after" : "");
      return walker::Error();
    }, o, fs);
    EXPECT_EQ(visits, 2u + 2 * 4 + 6);  // root and four directories twice, six other entries once
    EXPECT_EQ(lstats(fs), 1u) << "the root's alone";
  }
}

// The names of each directory in the walk's order, by directory.
std::map<std::string, std::vector<std::string>> byDir(const Tree& t, const walker::Options& o) {
  std::map<std::string, std::vector<std::string>> out;
  for (walker::Entry& e : walker::Entries(t.root(), o)) {
    if (e.depth() == 0) continue;
    const std::string p(e.path());
    out[p.substr(0, p.rfind('/'))].push_back(p.substr(p.rfind('/') + 1));
  }
  return out;
}

TEST(Records, DirectoriesFirstThenNames) {
  const Tree t(lines);
  const auto dirsFirst = [](const walker::Record& a, const walker::Record& b) {
    if ((a.type == S_IFDIR) != (b.type == S_IFDIR)) return a.type == S_IFDIR;
    return a.name < b.name;
  };
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    const auto got = byDir(t, walker::Options{.less = dirsFirst, .threads = threads});
    // The meaning: each directory's names, the directories among them (by
    // lstat) first, each group in byte order.
    for (const auto& [dir, names] : got) {
      std::vector<std::string> want = names;
      std::sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) {
        struct stat sa {}, sb {};
        lstat((dir + "/" + a).c_str(), &sa);
        lstat((dir + "/" + b).c_str(), &sb);
        if (S_ISDIR(sa.st_mode) != S_ISDIR(sb.st_mode)) return S_ISDIR(sa.st_mode);
        return a < b;
      });
      EXPECT_EQ(names, want) << dir << ", " << threads << " threads";
    }
    EXPECT_EQ(got.at(t.root()).front(), "A");
    EXPECT_EQ(got.at(t.root()).back(), "zz");
  }
}

TEST(Records, ByInode) {
  const Tree t(lines);
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    walker::Options o{.less = [](const walker::Record& a, const walker::Record& b) { return a.inode < b.inode; },
                      .threads = threads};
    for (const auto& [dir, names] : byDir(t, o)) {
      std::vector<std::uint64_t> inodes;
      for (const std::string& n : names) inodes.push_back(inodeOf(dir + "/" + n));
      EXPECT_TRUE(std::is_sorted(inodes.begin(), inodes.end())) << dir;
    }
  }
}

// A comparison that takes either form is one of names; a null function
// pointer is none.
TEST(Records, GenericComparisonIsOfNames) {
  const Tree t(lines);
  const auto got = byDir(t, walker::Options{.less = [](auto a, auto b) { return b < a; }});
  const std::vector<std::string> want = {"zz", "p", "c", "b", "a", "Z", "B", "A"};
  EXPECT_EQ(got.at(t.root()), want);
  bool (*none)(std::string_view, std::string_view) = nullptr;
  const walker::Less empty = none;
  EXPECT_FALSE(empty);
}

}  // namespace
