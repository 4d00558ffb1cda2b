// Metadata taken as each directory is read (Options::statAsRead, with
// Lookup::handle): each name looked up from its directory's handle right
// after the getdents64 that returned it, in the order of its records; the
// visits, metadata and failures of the walk that looks each up before its
// visit; a directory returned to whose names left all have theirs not
// opened again; on several threads, no name looked up twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fakefs.hpp"
#include "sharedfs.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

// A visit as a line: depth, path below the root, its failure, and its
// metadata (inode, mode, size) where it has one.
std::string line(const std::string& root, walker::Entry& e) {
  std::string l = std::to_string(e.depth()) + " " + std::string(e.path().substr(root.size()));
  if (e.isPost()) l += " post";
  if (e.error()) l += " !" + std::to_string(static_cast<int>(e.error().op())) + ":" + std::to_string(e.error().errnum());
  if (const walker::FileInfo* i = e.info()) {
    l += " " + std::to_string(i->st.st_ino) + " " + std::to_string(i->st.st_mode) + " " + std::to_string(i->st.st_size);
  }
  return l;
}

template <class Fs>
Lines walked(const std::string& root, const walker::Options& o, Fs& fs) {
  Lines out;
  walker::walkTree(root, [&](walker::Entry& e) {
    out.push_back(line(root, e));
    return walker::Error();
  }, o, fs);
  return out;
}

walker::Options byHandle(bool asRead, std::size_t handles = 64, std::size_t threads = 1) {
  walker::Options o{.threads = threads, .lookup = walker::Lookup::handle, .handles = handles};
  o.statAsRead = asRead;
  return o;
}

// The names of the directory at path as getdents64 returns them to reads
// of bytes each, one list per read.
std::vector<Lines> readsOf(const std::string& path, std::size_t bytes) {
  std::vector<Lines> reads;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<char> buf(bytes);
  for (long n; fd >= 0 && (n = syscall(SYS_getdents64, fd, buf.data(), buf.size())) > 0;) {
    Lines names;
    for (long at = 0; at < n;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf.data() + at + 16, sizeof reclen);
      const std::string name(buf.data() + at + 19);
      if (name != "." && name != "..") names.push_back(name);
      at += reclen;
    }
    reads.push_back(names);
  }
  if (fd >= 0) close(fd);
  return reads;
}

// The calls of log from the first that begins with prefix to the last.
Lines span(const Lines& log, const std::string& prefix) {
  std::size_t first = log.size(), last = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind(prefix, 0) != 0) continue;
    if (first == log.size()) first = i;
    last = i;
  }
  return first == log.size() ? Lines{} : Lines(log.begin() + static_cast<long>(first), log.begin() + static_cast<long>(last) + 1);
}

// A directory too large for one read of 32 KiB: each read of it is
// followed by the lookups of the names it returned, in the order of their
// records, and the read after them; the visits stay in byte order, each
// with the metadata the walk by path gives it.
TEST(StatAsRead, EachNameLookedUpRightAfterTheReadThatReturnedIt) {
  Tree t({"d w"});
  for (int i = 0; i < 1500; ++i) t.add("f w/name-of-some-length-" + std::to_string(i * 7919 % 1500));
  const std::vector<Lines> reads = readsOf(t.path("w"), 32 * 1024);
  ASSERT_GE(reads.size(), 3u);  // several reads, each of many names
  Lines expected;
  for (const Lines& names : reads) {
    expected.push_back("read R/w");
    for (const std::string& n : names) expected.push_back("lstat R/w/" + n);
  }
  expected.push_back("read R/w");  // the end of the directory
  FaultFs fs(t.root());
  const Lines visits = walked(t.root(), byHandle(true), fs);
  const Lines calls = span(fs.log(), "read R/w");
  EXPECT_EQ(calls, expected);
  int lookups = 0;  // and none besides: not again before a visit
  for (const std::string& c : fs.log()) lookups += c.rfind("lstat R/w/", 0) == 0;
  EXPECT_EQ(lookups, 1500);
  walker::SystemFs sys;
  EXPECT_EQ(visits, walked(t.root(), walker::Options{}, sys));
}

// A comb: at each of depth levels, a directory "d" between files "a" and
// "z", and where later is a level, a directory "e" after "d" there too.
void comb(Tree& t, int depth, int later = -1) {
  std::string rel;
  for (int i = 0; i < depth; ++i) {
    const std::string at = rel.empty() ? "" : rel + "/";
    t.add("f " + at + "a");
    t.add("f " + at + "z");
    if (i == later) t.add("d " + at + "e");
    rel = at + "d";
    t.add("d " + rel);
  }
}

struct Opens {
  int byName = 0;  // a directory opened by its name (the root by its path)
  int up = 0;      // a parent opened again by ".." from its child's
};
Opens opensOf(const Lines& log) {
  Opens o;
  for (const std::string& c : log) {
    if (c.rfind("open ", 0) != 0) continue;
    if (c.ends_with("/..")) ++o.up;
    else ++o.byName;
  }
  return o;
}

// Three handles at most, the comb 40 deep: the walk holds the root's and
// the two deepest, and without the option opens each of levels 1 to 38
// again by ".." on its way back up, for its "z". With the names left above
// all taken as read, it opens none again. Where one of them is a directory
// (an "e" at level later), the levels from it down to 38 are still opened
// again by "..", and none above it; every directory is opened by its name
// once, and the visits are the same.
TEST(StatAsRead, DirectoriesReturnedToOpenedAgainOnlyForWhatIsLeft) {
  for (const int later : {-1, 5, 38}) {
    Tree t;
    comb(t, 40, later);
    walker::SystemFs sys;
    const Lines expected = walked(t.root(), walker::Options{}, sys);
    FaultFs before(t.root()), after(t.root());
    EXPECT_EQ(walked(t.root(), byHandle(false, 3), before), expected);
    EXPECT_EQ(walked(t.root(), byHandle(true, 3), after), expected) << later;
    EXPECT_LE(after.openMost(), 3u);
    EXPECT_EQ(after.openNow(), 0u);
    const Opens without = opensOf(before.log()), with = opensOf(after.log());
    ASSERT_EQ(without.up, 38);
    EXPECT_EQ(with.up, later < 0 ? 0 : 39 - later) << later;
    EXPECT_EQ(with.byName, 41 + (later >= 0 ? 1 : 0)) << later << ": each directory opened once, the root too";
  }
}

// A failure met as the names are read or looked up is the entry's, as the
// walk that looks each name up before its visit reports it; a read that
// fails drops what the directory's names had taken.
TEST(StatAsRead, FailuresAsTheWalkReportsThemOtherwise) {
  const Tree t({"d a", "f a/x", "f a/y", "d a/b", "f a/b/z", "f c"});
  const struct {
    const char* call;
    int err;
  } faults[] = {{"lstat R/a/x", EACCES}, {"lstat R/a/b", ENOENT}, {"read R/a", EIO},
                {"open R/a/b", EACCES},  {"lstat R/c", ELOOP}};
  for (const auto& f : faults) {
    Lines got[2];
    for (const bool asRead : {false, true}) {
      FaultFs fs(t.root());
      fs.fault = [&](const std::string& call) { return call == f.call ? f.err : 0; };
      got[asRead] = walked(t.root(), byHandle(asRead), fs);
      EXPECT_EQ(fs.openNow(), 0u);
    }
    EXPECT_EQ(got[1], got[0]) << f.call;
    FaultFs clean(t.root());
    EXPECT_NE(got[1], walked(t.root(), byHandle(false), clean)) << f.call << " was met";
  }
}

// With threads the workers take the metadata ahead: the option leaves the
// walk as it is, each name looked up once, on a tree large enough for the
// workers to engage.
TEST(StatAsRead, OnThreadsEachNameLookedUpOnce) {
  Tree t;
  for (int d = 0; d < 30; ++d) {
    t.add("d d" + std::to_string(d));
    for (int f = 0; f < 100; ++f) t.add("f d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  walker::SystemFs sys;
  const Lines expected = walked(t.root(), walker::Options{}, sys);
  testing_tree::SharedFs fs(t.root());
  fs.keepCalls = true;
  EXPECT_EQ(walked(t.root(), byHandle(true, 64, 4), fs), expected);
  int lstats = 0;
  for (const auto& [call, n] : fs.calls()) {
    if (call.rfind("lstat ", 0) != 0) continue;
    lstats += n;
    EXPECT_EQ(n, 1) << call;
  }
  EXPECT_EQ(lstats, 1 + 30 * 101);  // the root's too
  EXPECT_GT(fs.threads(), 1u);
}

}  // namespace
