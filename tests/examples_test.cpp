// The example tools against the tools they claim to be, on fixtures that
// tell them apart from a near miss: walk-du against du -sxB1 byte for byte
// (hard links, sparse and odd-sized files, a mount point and a file mounted
// over one in a private mount namespace), walk-rmrf against the removals a
// traced rm -rf makes, position by position, and walk-finddepth against
// find with the expression it names, with .git as a directory, a file and a
// link at several depths.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "tree.hpp"

namespace {

using testing_tree::Tree;

const std::string du = WALK_EXAMPLE_DU;
const std::string rmrf = WALK_EXAMPLE_RMRF;
const std::string finddepth = WALK_EXAMPLE_FINDDEPTH;

// A shell word: the string in single quotes.
std::string quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

using testing_tree::Result;
using testing_tree::run;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Writes size bytes (not zeros) at offset into path, creating it; false on failure.
bool writeAt(const std::string& path, std::size_t size, off_t offset = 0) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string bytes(size, 'w');
  const bool ok = pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

// The du fixture's files below dir: one file of 10,000 bytes with three
// names (two of them in a subdirectory), a sparse file of 1 MiB with 5,000
// bytes in it, files of 3 and 0 bytes, a link, and two directories; false
// if any of it cannot be made.
bool duFiles(const std::string& dir) {
  return mkdir((dir + "/a").c_str(), 0755) == 0 && mkdir((dir + "/a/b").c_str(), 0755) == 0 &&
         writeAt(dir + "/a/f", 10000) && link((dir + "/a/f").c_str(), (dir + "/l1").c_str()) == 0 &&
         link((dir + "/a/f").c_str(), (dir + "/a/b/l2").c_str()) == 0 && writeAt(dir + "/sparse", 5000, 100000) &&
         truncate((dir + "/sparse").c_str(), 1 << 20) == 0 && writeAt(dir + "/odd", 3) && writeAt(dir + "/empty", 0) &&
         symlink("a/f", (dir + "/link").c_str()) == 0;
}

// The bytes of st_blocks of every entry below root, each name counted: the
// sum a du example that forgets hard links would print.
unsigned long long everyName(const std::string& root) {
  unsigned long long bytes = 0;
  walker::walkTree(root, [&](std::string_view, const walker::FileInfo* info, walker::Error) {
    if (info != nullptr) bytes += static_cast<unsigned long long>(info->st.st_blocks) * 512;
    return walker::Error();
  });
  return bytes;
}

// walk-du against du -sxB1 on one file system: each hard link's blocks
// once, a sparse file's blocks and not its size.
TEST(Du, HardLinksAndSparseFiles) {
  Tree t;
  ASSERT_TRUE(duFiles(t.root())) << std::strerror(errno);
  const Result want = run("du -sxB1 " + quote(t.root()) + " 2>&1");
  ASSERT_EQ(want.status, 0) << want.out;
  // The fixture tells a sum over names from du's.
  ASSERT_NE(want.out, std::to_string(everyName(t.root())) + "\t" + t.root() + "\n");
  const Result got = run(quote(du) + " " + quote(t.root()) + " 2>&1");
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.status, 0);
}

// walk-du against du -sxB1 with a tmpfs as the root, a directory of
// another file system bind-mounted in it, and a file mounted over one of
// its files: du -x counts neither the mount point nor the file mounted
// over, and reads nothing below the mount point. In a private mount
// namespace.
TEST(Du, MountPoints) {
  Tree t({"d top", "d src", "d src/dir", "d src/dir/deeper"});
  ASSERT_TRUE(writeAt(t.path("src/dir/inner"), 20000) && writeAt(t.path("src/dir/deeper/x"), 7000) &&
              writeAt(t.path("src/file"), 10000));
  const std::string top = t.path("top");
  auto mounted = [&] {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", top.c_str(), "tmpfs", 0, "size=4m") == 0 && duFiles(top) &&
           mkdir((top + "/mnt").c_str(), 0755) == 0 && writeAt(top + "/a/b/over", 0) &&
           mount(t.path("src/dir").c_str(), (top + "/mnt").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(t.path("src/file").c_str(), (top + "/a/b/over").c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  if (run("true", mounted).status == 125) {
    if (geteuid() != 0) WALK_SKIP("needs root, for a private mount namespace");
    FAIL() << "could not mount a tmpfs and bind mounts in a private mount namespace";
  }
  const std::string T = quote(top);
  const Result r = run("du -sxB1 " + T + " 2>&1; echo $?; du -sB1 " + T + "; du -slxB1 " + T + "; " + quote(du) +
                           " " + T + " 2>&1; echo $?",
                       mounted);
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 6U) << r.out;
  EXPECT_EQ(out[1], "0");
  // The fixture tells du -sx from a sum over every device and from one
  // over every name.
  EXPECT_NE(out[2], out[0]);
  EXPECT_NE(out[3], out[0]);
  EXPECT_EQ(out[4], out[0]);
  EXPECT_EQ(out[5], "0");
}

// The fixture for walk-rmrf: 340 entries below root, each directory's
// names made in a shuffled order (a fixed seed), upper and lower case, so
// that the order a directory gives them (the reverse of their making on
// tmpfs, a hash's on ext4) is far from byte order. Returns the count.
std::size_t rmrfFixture(Tree& t) {
  std::mt19937 rng(20261230);
  std::size_t made = 0;
  auto fill = [&](const std::string& dir, int files, int dirs, auto&& self, int depth) -> void {
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) names.push_back((i % 3 == 0 ? "F" : "f") + std::to_string(i));
    for (int i = 0; i < dirs; ++i) names.push_back((i % 2 == 0 ? "D" : "d") + std::to_string(i) + "/");
    std::shuffle(names.begin(), names.end(), rng);
    for (const std::string& n : names) {
      const std::string rel = dir.empty() ? n : dir + "/" + n;
      if (n.back() == '/') {
        t.add("d " + rel.substr(0, rel.size() - 1));
      } else {
        t.add("f " + rel);
      }
      ++made;
    }
    for (const std::string& n : names) {
      if (n.back() == '/' && depth < 2) self(dir.empty() ? n.substr(0, n.size() - 1) : dir + "/" + n.substr(0, n.size() - 1),
                                             depth == 0 ? 12 : 5, depth == 0 ? 2 : 0, self, depth + 1);
    }
  };
  fill("", 40, 12, fill, 0);  // 40 + 12 + 12 * (12 + 2 + 2 * 5) = 340, and the root
  return made + 1;
}

// The removals rm -rf root makes, traced: "unlink PATH" or "rmdir PATH", in
// the order made.
std::vector<std::string> rmTraced(const std::string& root, const std::string& trace) {
  const Result r = run("strace -qq -y -e trace=unlinkat,rmdir -o " + quote(trace) + " rm -rf " + quote(root) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // unlinkat(4</dir>, "name", 0) = 0; unlinkat(AT_FDCWD</cwd>, "/root", AT_REMOVEDIR) = 0; rmdir("/root") = 0
  const std::regex at(R"re(^unlinkat\((?:\d+|AT_FDCWD)<([^>]*)>, "([^"]*)", (0|AT_REMOVEDIR)\) = 0$)re");
  const std::regex dir(R"re(^rmdir\("([^"]*)"\) = 0$)re");
  std::vector<std::string> seen;
  std::ifstream in(trace);
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, at)) {
      const std::string name = m[2].str();
      seen.push_back((m[3].str() == "0" ? "unlink " : "rmdir ") + (name[0] == '/' ? name : m[1].str() + "/" + name));
    } else if (std::regex_match(l, m, dir)) {
      seen.push_back("rmdir " + m[1].str());
    } else {
      ADD_FAILURE() << "a traced line not understood: " << l;
    }
  }
  return seen;
}

// walk-rmrf lists the removals of rm -rf in rm's order, position by
// position: each directory's entries in the order it gives them, a
// directory after its contents. It removes nothing; rm, traced, then
// removes the same tree.
TEST(Rmrf, TracedOrder) {
  if (run("command -v strace >/dev/null").status != 0) WALK_SKIP("strace is not installed");
  Tree t;
  const std::size_t entries = rmrfFixture(t);
  char real[PATH_MAX];
  ASSERT_NE(realpath(t.root().c_str(), real), nullptr);
  const std::string root = real;  // as strace names the directories
  const Result dry = run(quote(rmrf) + " " + quote(root) + " 2>&1");
  EXPECT_EQ(dry.status, 0);
  const std::vector<std::string> listed = lines(dry.out);
  ASSERT_EQ(listed.size(), entries) << dry.out.substr(0, 2000);
  // In byte order the same removals would stand elsewhere: the fixture
  // tells the two orders apart.
  std::vector<std::string> byName;
  walker::Options o;
  o.dirVisit = walker::DirVisit::post;
  walker::walkTree(root, [&](std::string_view path, const walker::FileInfo* info, walker::Error) {
    byName.push_back(std::string(info != nullptr && info->isDir() ? "rmdir " : "unlink ").append(path));
    return walker::Error();
  }, o);
  ASSERT_EQ(sorted(byName), sorted(listed)) << "walk-rmrf listed other removals, or removed something";
  const std::vector<std::string> removed = rmTraced(root, t.base() + "/trace");
  ASSERT_EQ(removed.size(), entries);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < entries; ++i) differ += removed[i] != byName[i];
  ASSERT_GT(differ, entries / 2) << "directory order is byte order here: the fixture shows nothing";
  // Position by position; the first that differs is named.
  std::size_t wrong = 0;
  std::size_t first = entries;
  for (std::size_t i = 0; i < entries; ++i) {
    if (listed[i] == removed[i]) continue;
    ++wrong;
    first = std::min(first, i);
  }
  EXPECT_EQ(wrong, 0U) << wrong << " of " << entries << " positions differ; the first, " << first
                       << ": walk-rmrf lists " << listed[std::min(first, entries - 1)] << ", rm -rf made "
                       << removed[std::min(first, entries - 1)];
}

// walk-finddepth DIR N prints the lines of find DIR -maxdepth N -type d
// -name .git -prune -o -print, for each N: a .git directory left out (at
// the maximum depth too) and never opened, a .git file or link listed.
TEST(FindDepth, AgainstFind) {
  Tree t({"d .git", "d .git/objects", "f .git/HEAD", "f README", "d src", "f src/a.c", "l src/.git ../.git",
          "d sub", "f sub/.git", "f sub/x", "d deep", "d deep/a", "f deep/a/.git", "d deep/a/b", "d deep/a/b/.git",
          "f deep/a/b/.git/config", "d deep/a/b/c", "d deep/a/b/c/.git", "f deep/a/b/c/y", "d deep/.gitx",
          "f deep/.gitx/z"});
  const std::string R = quote(t.root());
  // The fixture tells the expression from the one without -type d.
  ASSERT_NE(run("find " + R + " -type d -name .git -prune -o -print").out,
            run("find " + R + " -name .git -prune -o -print").out);
  for (int n = 0; n <= 6; ++n) {
    SCOPED_TRACE("depth " + std::to_string(n));
    const Result want = run("find " + R + " -maxdepth " + std::to_string(n) + " -type d -name .git -prune -o -print 2>&1");
    ASSERT_EQ(want.status, 0) << want.out;
    const Result got = run(quote(finddepth) + " " + R + " " + std::to_string(n) + " 2>&1");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(sorted(lines(got.out)), sorted(lines(want.out)));
  }
}

}  // namespace
