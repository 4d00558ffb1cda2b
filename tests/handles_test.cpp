// Entries looked up from their directory's handle (Lookup::handle): the
// walk by path's visits, depths, metadata and failures wherever that walk
// can go; a tree deeper than any path the kernel takes walked whole, as
// find walks it; the handles held bounded, those given up opened again,
// and a shortage of descriptors met by closing them; the same on several
// threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakefs.hpp"
#include "sharedfs.hpp"
#include "stress.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::SharedFs;
using testing_tree::Tree;
using Lines = std::vector<std::string>;
using walker::Lookup;

namespace {

// A visit as a line: depth, path below the root, whether after, its
// failure, and its metadata (inode, mode, size, links) where it has one.
std::string line(const std::string& root, walker::Entry& e, bool ino = true) {
  std::string l = std::to_string(e.depth()) + " " + std::string(e.path().substr(root.size()));
  if (e.isPost()) l += " post";
  if (e.error()) l += " !" + std::to_string(static_cast<int>(e.error().op())) + ":" + std::to_string(e.error().errnum());
  if (const walker::FileInfo* i = e.info()) {
    l += " " + (ino ? std::to_string(i->st.st_ino) : std::string("-")) + " " + std::to_string(i->st.st_mode) + " " +
         std::to_string(i->st.st_size) + " " + std::to_string(i->st.st_nlink);
  }
  return l;
}

template <class Fs = walker::SystemFs>
Lines walked(const std::string& root, const walker::Options& o, Fs* fs = nullptr) {
  Lines out;
  auto visit = [&](walker::Entry& e) {
    out.push_back(line(root, e));
    return walker::Error();
  };
  const walker::Error r = fs != nullptr ? walker::walkTree(root, visit, o, *fs) : walker::walkTree(root, visit, o);
  if (r) out.push_back("walk failed: " + r.message());
  return out;
}

walker::Options byHandle(walker::Options o, std::size_t threads = 1, std::size_t handles = 64) {
  o.lookup = Lookup::handle;
  o.threads = threads;
  o.handles = handles;
  return o;
}

const Lines fixture = {"d a", "f a/x", "d a/b", "f a/b/y", "d a/b/c", "f a/b/c/z", "l a/b/up ../..", "d .git",
                       "f .git/HEAD", "f B", "f b", "d empty", "p fifo", "l link a", "l dangling nowhere",
                       "l self .", "d z", "d z/y", "f z/y/x", "f z/w"};

struct Case {
  const char* name;
  std::function<void(walker::Options&)> set;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const std::vector<Case> cases = {
    {"defaults", [](walker::Options&) {}},
    {"both", [](walker::Options& o) { o.dirVisit = walker::DirVisit::both; }},
    {"post_as_read", [](walker::Options& o) { o.dirVisit = walker::DirVisit::post; o.order = walker::Order::asRead; }},
    {"max_depth_2_min_1", [](walker::Options& o) { o.maxDepth = 2; o.minDepth = 1; }},
    {"lazy", [](walker::Options& o) { o.lazyStat = true; }},
    {"lazy_both", [](walker::Options& o) { o.lazyStat = true; o.dirVisit = walker::DirVisit::both; }},
    {"prune_git", [](walker::Options& o) {
       o.prune = [](walker::Entry& e) { return e.name() == ".git" ? walker::Prune::entry : walker::Prune::keep; };
     }},
    {"prune_name_a", [](walker::Options& o) {
       o.pruneName = [](std::string_view n) { return n == "a" ? walker::Prune::contents : walker::Prune::keep; };
     }},
    {"one_file_system", [](walker::Options& o) { o.oneFileSystem = true; }},
    {"follow", [](walker::Options& o) { o.followLinks = true; }},
    {"follow_both_lazy", [](walker::Options& o) {
       o.followLinks = true;
       o.dirVisit = walker::DirVisit::both;
       o.lazyStat = true;
     }},
};

class HandleLookup : public ::testing::TestWithParam<Case> {};

// Against the walk by path, on one thread and on four (workers engaged
// from the first name), and with three handles open at most, where every
// directory the walk returns to is opened again.
TEST_P(HandleLookup, SameAsByPath) {
  const Tree t(fixture);
  walker::Options o;
  GetParam().set(o);
  const Lines expected = walked(t.root(), o);
  EXPECT_EQ(walked(t.root(), byHandle(o)), expected);
  EXPECT_EQ(walked(t.root(), byHandle(o, 1, 3)), expected);
  FaultFs fs(t.root());
  EXPECT_EQ(walked(t.root(), byHandle(o, 1, 3), &fs), expected);
  EXPECT_LE(fs.openMost(), 3u);
  EXPECT_EQ(fs.openNow(), 0u);
  EXPECT_EQ(fs.pathLookups(), 1u);  // the root's alone
  // Metadata taken as each directory is read, its lookups still from handles.
  walker::Options asRead = byHandle(o, 1, 3);
  asRead.statAsRead = true;
  FaultFs read(t.root());
  EXPECT_EQ(walked(t.root(), asRead, &read), expected);
  EXPECT_LE(read.openMost(), 3u);
  EXPECT_EQ(read.openNow(), 0u);
  EXPECT_EQ(read.pathLookups(), 1u);
  for (std::size_t threads : {std::size_t{4}, std::size_t{15}}) {
    SharedFs shared(t.root());
    EXPECT_EQ(walked(t.root(), byHandle(o, threads), &shared), expected) << threads << " threads";
    EXPECT_EQ(shared.openNow(), 0u);
    EXPECT_EQ(shared.pathLookups(), 1);  // the root's alone, on every thread
    EXPECT_LE(shared.workerMost(), 1u) << threads << " threads";  // a worker's one at a time
  }
}

INSTANTIATE_TEST_SUITE_P(Options, HandleLookup, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A comb: at each of depth levels, a directory "d" between files "a" and
// "z", so that the walk comes back to every directory with a name left.
void comb(Tree& t, int depth) {
  std::string rel;
  for (int i = 0; i < depth; ++i) {
    const std::string at = rel.empty() ? "" : rel + "/";
    t.add("f " + at + "a");
    t.add("f " + at + "z");
    rel = at + "d";
    t.add("d " + rel);
  }
}

// The handles held stay within the bound, those given up are opened again
// one name at a time from the nearest held, and the visits stay the walk
// by path's.
TEST(HandleLookupBound, HeldWithinTheBoundAndOpenedAgain) {
  Tree t;
  comb(t, 40);
  const Lines expected = walked(t.root(), walker::Options{});
  for (std::size_t handles : {std::size_t{3}, std::size_t{4}, std::size_t{8}, std::size_t{64}}) {
    FaultFs fs(t.root());
    EXPECT_EQ(walked(t.root(), byHandle({}, 1, handles), &fs), expected) << handles;
    EXPECT_LE(fs.openMost(), handles) << handles;
    EXPECT_EQ(fs.openNow(), 0u);
    std::size_t opens = 0;
    for (const std::string& c : fs.log()) opens += c.rfind("open ", 0) == 0;
    // Each of the 41 directories is opened once, and again where its
    // handle was given up: never past one reopening per level per return.
    EXPECT_GE(opens, 41u);
    if (handles == 64) {
      EXPECT_EQ(opens, 41u);
    }
    EXPECT_LE(opens, 41u * 41u);
  }
}

// Leaving a directory whose parent's handle was given up, the walk opens
// the parent again by ".." and keeps it only where it is still the
// directory read: a directory moved elsewhere meanwhile leads its parent's
// later names nowhere else. The same visits as the walk by path under the
// same move, with metadata taken and without.
TEST(HandleLookupBound, OpenedAgainByItsChildOnlyIfTheSame) {
  for (bool lazy : {false, true}) {
    Lines got[2];
    for (int byHandle = 0; byHandle < 2; ++byHandle) {
      Tree t({"d a", "d a/b", "d a/b/c", "d a/b/c/d", "f a/b/c/d/x", "f a/b/z", "d other", "f other/z2"});
      bool moved = false;
      walker::Options o;
      o.lazyStat = lazy;
      if (byHandle == 1) o = walker::Options{.lazyStat = lazy, .lookup = Lookup::handle, .handles = 3};
      walker::walkTree(t.root(), [&](walker::Entry& e) {
        // Lazily, a directory's metadata is never asked for: its record's
        // inode is all the walk knows of it. Each file's is.
        if (lazy) {
          const bool failed = !e.isDir() && e.info() == nullptr;
          got[byHandle].push_back(std::to_string(e.depth()) + " " + std::string(e.path().substr(t.root().size())) +
                                  (failed ? " !" : ""));
        } else {
          got[byHandle].push_back(line(t.root(), e, false));  // two trees: their inodes differ
        }
        if (!moved && e.path().ends_with("/a/b/c/d/x")) {  // after its lookup: c moves elsewhere
          moved = true;
          EXPECT_EQ(rename(t.path("a/b/c").c_str(), t.path("other/c").c_str()), 0);
        }
        return walker::Error();
      }, o);
      EXPECT_TRUE(moved);
    }
    EXPECT_EQ(got[1], got[0]) << (lazy ? "lazy" : "with metadata");
  }
}

// A stop or a failure returned at a directory deep in a descent whose
// handles were given up, or a prune that throws there (Entries ends its
// walk): after it the walk makes no call but the closes of the handles it
// held, no directory opened again to go on from.
TEST(HandleLookupBound, NothingButClosesAfterAStop) {
  Tree t;
  comb(t, 20);
  const auto deep = [](walker::Entry& e) { return e.isDir() && e.depth() == 15; };
  const auto after = [](const std::vector<std::string>& log, std::size_t from) {
    std::vector<std::string> calls;
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].rfind("close ", 0) != 0) calls.push_back(log[i]);
    }
    return calls;
  };
  for (const bool stop : {true, false}) {
    FaultFs fs(t.root());
    std::size_t at = 0;
    walker::walkTree(t.root(), [&](walker::Entry& e) {
      if (!deep(e)) return walker::Error();
      at = fs.log().size();
      return stop ? walker::Error::stop() : walker::Error::system(walker::Op::none, EIO, "x");
    }, byHandle({}, 1, 3), fs);
    ASSERT_GT(at, 0u);
    EXPECT_EQ(after(fs.log(), at), std::vector<std::string>{}) << (stop ? "stop" : "a failure");
    EXPECT_EQ(fs.openNow(), 0u);
  }
  FaultFs fs(t.root());
  std::size_t at = 0;
  walker::Options o = byHandle({}, 1, 3);
  o.prune = [&](walker::Entry& e) {
    if (!deep(e)) return walker::Prune::keep;
    at = fs.log().size();
    throw std::runtime_error("pruned");
  };
  try {
    walker::Entries entries(t.root(), o, fs);
    for ([[maybe_unused]] walker::Entry& e : entries) {
    }
  } catch (const std::runtime_error&) {
  }
  ASSERT_GT(at, 0u);
  EXPECT_EQ(after(fs.log(), at), std::vector<std::string>{}) << "a prune that throws";
  EXPECT_EQ(fs.openNow(), 0u);
}

// find's visits of root: depth, type and path below it, sorted.
Lines findLines(const std::string& root) {
  Lines out;
  const std::string cmd = "find '" + root + "' -mindepth 1 -printf '%d %y %P\\n'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {"popen failed"};
  std::string cur;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  if (pclose(p) != 0) out.push_back("find failed");
  std::sort(out.begin(), out.end());
  return out;
}

Lines ourLines(const std::string& root, const walker::Options& o) {
  Lines out;
  const walker::Error r = walker::walkTree(root, [&](walker::Entry& e) {
    if (e.error()) out.push_back("failed: " + e.error().message().substr(0, 80));
    if (e.depth() == 0) return walker::Error();
    const char type = e.isDir() ? 'd' : e.type() == S_IFREG ? 'f' : '?';
    out.push_back(std::to_string(e.depth()) + " " + type + " " + std::string(e.path().substr(root.size() + 1)));
    return walker::Error();
  }, o);
  if (r) out.push_back("walk failed");
  std::sort(out.begin(), out.end());
  return out;
}

// Deeper than any path the kernel takes: 3,000 levels, and names of 255
// bytes 30 levels deep (with a sibling file at each): listed whole, as find
// lists them, on one thread and on several. The walk by path cannot.
TEST(HandleLookupDeep, ListedWholeAsFindListsThem) {
  Tree t;
  const std::string longDir(255, 'd'), longFile(255, 'f');
  ASSERT_EQ(mkdir(t.path("chain").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(t.path("wide").c_str(), 0755), 0);
  ASSERT_TRUE(testing_tree::makeChain(t.path("chain"), 3000, "dir", "bottom"));
  {
    int fd = open(t.path("wide").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 30 && fd >= 0; ++i) {
      close(openat(fd, longFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_EQ(mkdirat(fd, longDir.c_str(), 0755), 0);
      const int next = openat(fd, longDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
    }
    close(fd);
  }
  const Lines expected = findLines(t.root());
  ASSERT_EQ(expected.size(), 2u + 3001u + 60u);
  const Lines byPath = ourLines(t.root(), walker::Options{});
  EXPECT_NE(byPath, expected);  // the walk by path fails past 4,096 bytes
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    for (std::size_t handles : {std::size_t{3}, std::size_t{64}}) {
      EXPECT_EQ(ourLines(t.root(), byHandle({}, threads, handles)), expected) << threads << " threads, " << handles;
    }
  }
  walker::Options asRead = byHandle({}, 1, 3);
  asRead.statAsRead = true;
  EXPECT_EQ(ourLines(t.root(), asRead), expected) << "metadata as read";
  walker::Options post = byHandle({}, 4);
  post.dirVisit = walker::DirVisit::post;
  post.order = walker::Order::asRead;
  EXPECT_EQ(ourLines(t.root(), post), expected);
}

// On several threads, a directory more than 64 levels down is the caller's
// to open, by one name from its handle, where a worker would walk its whole
// path: the same visits, every open that deep on the caller's thread, and
// the shallow ones shared with the workers.
TEST(HandleLookupThreads, DeepDirectoriesOpenedByTheCaller) {
  Tree t;
  comb(t, 300);
  for (int i = 0; i < 20; ++i) {  // work for the workers up top
    t.add("d w" + std::to_string(i));
    t.add("f w" + std::to_string(i) + "/x");
  }
  const Lines expected = walked(t.root(), walker::Options{});
  SharedFs fs(t.root());
  fs.cut();  // every call kept, with its thread
  EXPECT_EQ(walked(t.root(), byHandle({}, 4), &fs), expected);
  const std::thread::id caller = std::this_thread::get_id();
  long deep = 0, shared = 0;
  for (const SharedFs::Made& m : fs.sinceCut()) {
    if (m.op != testing_tree::Call::open) continue;
    const auto levels = std::count(m.path.begin(), m.path.end(), '/');
    if (levels > 64) {
      ++deep;
      EXPECT_EQ(m.thread, caller) << m.path.size() << " bytes, " << levels << " levels";
    } else if (m.thread != caller) {
      ++shared;
    }
  }
  EXPECT_GE(deep, 236);
  EXPECT_GT(shared, 0);
}

// With few descriptors to spare, the walk gives up the handles it holds
// rather than fail an entry: the same visits as with many, on one thread
// and on several.
TEST(HandleLookupDescriptors, FewDescriptorsTheSameVisits) {
  Tree t;
  comb(t, 60);
  const Lines expected = walked(t.root(), walker::Options{});
  for (const auto& [threads, asRead] : {std::pair{std::size_t{1}, false}, {std::size_t{4}, false}, {std::size_t{1}, true}}) {
    const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) {
      const int spare = 6;
      const struct rlimit lim = {static_cast<rlim_t>(testing_tree::openDescriptors() + spare),
                                 static_cast<rlim_t>(testing_tree::openDescriptors() + spare)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit failed");
      walker::Options o = byHandle({}, threads, 1000);
      o.statAsRead = asRead;
      const Lines got = walked(t.root(), o);
      return got == expected ? std::string("same") : std::string("differ: ") + std::to_string(got.size());
    });
    EXPECT_EQ(r.out, "same") << threads << " threads" << (asRead ? ", metadata as read" : "");
  }
}

}  // namespace
