// The walk's options, each against a plain reference walk written here:
// recursion, opendir and readdir, lstat and stat, std::sort of strings. A
// table of option sets over one fixture tree (links, a loop, dot-dirs, odd
// bytes), the same as an unprivileged user over unreadable and unsearchable
// directories, one file system over a tmpfs mounted in the fixture, the
// visitor's results in each mode, metadata on demand counted call by call,
// and a depth-limited walk traced with strace.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <ranges>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <utility>

#include "fakefs.hpp"
#include "sharedfs.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::Tree;
using walker::DirVisit;
using walker::Order;
using walker::Prune;
using Lines = std::vector<std::string>;

namespace {

constexpr uid_t nobody = 65534;

// The options as the reference reads them: the same knobs, plain types.
struct Knobs {
  DirVisit dirVisit = DirVisit::pre;
  std::size_t minDepth = 0;
  std::size_t maxDepth = SIZE_MAX;
  int prune = 0;  // 0 none, 1 ".git" not read, 2 ".git" not visited, 3 every directory at depth 2 not read,
                  // 4 "up" and "self" not read, 5 "up" and "self" not visited
  bool oneFileSystem = false;
  int order = 0;  // 0 byName, 1 asRead, 2 reverse byte order (a caller's comparison)
  bool lazyStat = false;
  bool followLinks = false;
};

Prune pruneOf(int how, std::string_view name, std::size_t depth) {
  if (how == 1 && name == ".git") return Prune::contents;
  if (how == 2 && name == ".git") return Prune::entry;
  if (how == 3 && depth == 2) return Prune::contents;
  if ((how == 4 || how == 5) && (name == "up" || name == "self")) return how == 4 ? Prune::contents : Prune::entry;
  return Prune::keep;
}

char kindOf(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFDIR: return 'd';
    case S_IFREG: return 'f';
    case S_IFLNK: return 'l';
    case S_IFIFO: return 'p';
    case 0: return '-';
    default: return '?';
  }
}

// One visit: "<depth> <kind> <path, root as R>[ post][ !op:ERRNO]".
std::string line(const std::string& root, std::size_t depth, char kind, std::string_view path, bool post,
                 const std::string& err) {
  std::string p(path);
  std::string l = std::to_string(depth) + " " + kind + " R" + p.substr(root.size());
  if (post) l += " post";
  if (!err.empty()) l += " !" + err;
  return l;
}

// The reference: the plain recursive walk the options describe.
class Reference {
 public:
  Reference(std::string root, Knobs k) : root_(std::move(root)), k_(k) {}

  Lines run() {
    entry(root_, root_.substr(root_.rfind('/') + 1), 0, DT_UNKNOWN);
    return out_;
  }

 private:
  void emit(std::size_t depth, char kind, const std::string& path, bool post, const std::string& err) {
    if (depth < k_.minDepth && err.empty()) return;
    out_.push_back(line(root_, depth, kind, path, post, err));
  }

  // dtype: the entry's d_type in its directory's records. Metadata on
  // demand types an entry from it alone, where it says something and no
  // option needs the entry's metadata.
  void entry(const std::string& path, const std::string& name, std::size_t depth, unsigned char dtype) {
    struct stat st = {};
    const bool fromRecord = k_.lazyStat && dtype != DT_UNKNOWN &&
                            !(dtype == DT_DIR && (k_.oneFileSystem || k_.followLinks)) &&
                            !(dtype == DT_LNK && k_.followLinks);
    if (fromRecord) {
      st.st_mode = DTTOIF(dtype);
    } else if (lstat(path.c_str(), &st) != 0) {
      emit(depth, '-', path, false, "lstat:" + testing_tree::errName(errno));
      return;
    }
    struct stat target;
    if (k_.followLinks && S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0) st = target;
    if (depth == 0) rootDev_ = st.st_dev;
    if (!S_ISDIR(st.st_mode)) {
      emit(depth, kindOf(st.st_mode), path, false, "");
      return;
    }
    // Each rule as its option states it, none asked only when another lets
    // it: a loop is a directory whose identity is on the descent, whatever
    // else keeps its contents out; Prune::entry alone leaves it unvisited.
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    const bool loop = k_.followLinks && std::find(descent_.begin(), descent_.end(), id) != descent_.end();
    const bool atMaxDepth = depth >= k_.maxDepth;
    const bool otherFs = k_.oneFileSystem && st.st_dev != rootDev_;
    const Prune p = pruneOf(k_.prune, name, depth);
    if (p == Prune::entry) return;
    std::string err = loop ? "loop:ELOOP" : "";
    bool descend = !loop && !atMaxDepth && !otherFs && p == Prune::keep;
    std::vector<std::pair<std::string, unsigned char>> names;
    if (descend) {
      if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
          const std::string n = e->d_name;
          if (n != "." && n != "..") names.emplace_back(n, e->d_type);
        }
        closedir(d);
      } else {
        err = "open:" + testing_tree::errName(errno);
        descend = false;
      }
    }
    const bool pre = k_.dirVisit != DirVisit::post, post = k_.dirVisit != DirVisit::pre;
    if (pre) emit(depth, 'd', path, false, err);
    if (descend) {
      if (k_.order == 0) std::sort(names.begin(), names.end());
      if (k_.order == 2) std::sort(names.begin(), names.end(), std::greater<>());
      descent_.push_back(id);
      for (const auto& [n, type] : names) entry(path + "/" + n, n, depth + 1, type);
      descent_.pop_back();
    }
    if (post) emit(depth, 'd', path, true, pre ? "" : err);
  }

  std::string root_;
  Knobs k_;
  dev_t rootDev_ = 0;
  std::vector<std::pair<dev_t, ino_t>> descent_;
  Lines out_;
};

// The walk with the same knobs, seen through an Entry visitor.
// The options set for a walk from the reference's knobs; the callables
// live in the returned holder.
struct Set {
  walker::Options o;
  std::function<Prune(walker::Entry&)> prune;
  bool (*reverse)(std::string_view, std::string_view) = [](std::string_view a, std::string_view b) { return a > b; };
  explicit Set(const Knobs& k) {
    prune = [h = k.prune](walker::Entry& e) { return pruneOf(h, e.name(), e.depth()); };
    o.dirVisit = k.dirVisit;
    o.minDepth = k.minDepth;
    o.maxDepth = k.maxDepth;
    if (k.prune != 0) o.prune = prune;
    o.oneFileSystem = k.oneFileSystem;
    o.order = k.order == 0 ? Order::byName : k.order == 1 ? Order::asRead : Order::custom;
    if (k.order == 2) o.less = reverse;
    o.lazyStat = k.lazyStat;
    o.followLinks = k.followLinks;
  }
  Set(const Set&) = delete;
};

template <class Fs = walker::SystemFs>
Lines walked(const std::string& root, const Knobs& k, Fs* fs = nullptr) {
  const Set set(k);
  const walker::Options& o = set.o;
  Lines out;
  auto visit = [&](walker::Entry& e) {
    std::string err;
    if (e.error()) {
      static const char* const ops[] = {"none", "lstat", "open", "read", "close", "message", "loop"};
      err = std::string(ops[static_cast<int>(e.error().op())]) + ":" + testing_tree::errName(e.error().errnum());
      EXPECT_EQ(e.error().depth(), e.depth()) << e.path();
      EXPECT_EQ(e.error().code(), std::error_code(e.error().errnum(), std::system_category()));
    }
    out.push_back(line(root, e.depth(), kindOf(e.type()), e.path(), e.isPost(), err));
    return walker::Error();
  };
  walker::Error r = fs != nullptr ? walker::walkTree(root, visit, o, *fs) : walker::walkTree(root, visit, o);
  if (r) out.push_back("walk failed");
  return out;
}

const std::string odd = "\xff\x01odd";

const Lines fixture = {
    "d a", "f a/x", "d a/b", "f a/b/y", "d a/b/c", "f a/b/c/z", "d a/b/c/d", "f a/b/c/d/w",
    "l a/b/up ../..",                        // back to the root: a loop when followed
    "d .git", "f .git/HEAD", "d a/.git", "f a/.git/config",
    "f B", "f b", "f " + odd, "f A b", "d empty", "p fifo",
    "l link a",                              // a directory elsewhere in the tree: walked again when followed
    "l dangling nowhere", "l self .",        // a dangling link stays a link; self is a loop
    "l tofile b"};

struct Combo {
  const char* name;
  Knobs k;
  friend void PrintTo(const Combo& c, std::ostream* os) { *os << c.name; }
};

Knobs knobs(std::function<void(Knobs&)> set) {
  Knobs k;
  set(k);
  return k;
}

const std::vector<Combo> combos = {
    {"defaults", {}},
    {"post", knobs([](Knobs& k) { k.dirVisit = DirVisit::post; })},
    {"both", knobs([](Knobs& k) { k.dirVisit = DirVisit::both; })},
    {"max_depth_0", knobs([](Knobs& k) { k.maxDepth = 0; })},
    {"max_depth_1", knobs([](Knobs& k) { k.maxDepth = 1; })},
    {"max_depth_3_post", knobs([](Knobs& k) { k.maxDepth = 3; k.dirVisit = DirVisit::post; })},
    {"min_depth_1", knobs([](Knobs& k) { k.minDepth = 1; })},
    {"min_2_max_3_both", knobs([](Knobs& k) { k.minDepth = 2; k.maxDepth = 3; k.dirVisit = DirVisit::both; })},
    {"min_above_max", knobs([](Knobs& k) { k.minDepth = 3; k.maxDepth = 1; })},
    {"prune_git_contents", knobs([](Knobs& k) { k.prune = 1; })},
    {"prune_git_entry", knobs([](Knobs& k) { k.prune = 2; })},
    {"prune_depth_2_post", knobs([](Knobs& k) { k.prune = 3; k.dirVisit = DirVisit::post; })},
    {"prune_git_max_3_lazy", knobs([](Knobs& k) { k.prune = 2; k.maxDepth = 3; k.lazyStat = true; })},
    {"as_read", knobs([](Knobs& k) { k.order = 1; })},
    {"reverse", knobs([](Knobs& k) { k.order = 2; })},
    {"reverse_both", knobs([](Knobs& k) { k.order = 2; k.dirVisit = DirVisit::both; })},
    {"lazy", knobs([](Knobs& k) { k.lazyStat = true; })},
    {"lazy_post_as_read", knobs([](Knobs& k) { k.lazyStat = true; k.dirVisit = DirVisit::post; k.order = 1; })},
    {"one_file_system", knobs([](Knobs& k) { k.oneFileSystem = true; })},
    {"follow", knobs([](Knobs& k) { k.followLinks = true; })},
    {"follow_both_lazy", knobs([](Knobs& k) { k.followLinks = true; k.dirVisit = DirVisit::both; k.lazyStat = true; })},
    {"follow_max_2_min_1", knobs([](Knobs& k) { k.followLinks = true; k.maxDepth = 2; k.minDepth = 1; })},
};

class Options : public ::testing::TestWithParam<Combo> {};

TEST_P(Options, MatchTheReferenceWalk) {
  Tree t(fixture);
  const Knobs& k = GetParam().k;
  const Lines expected = Reference(t.root(), k).run();
  EXPECT_EQ(walked(t.root(), k), expected);
  // The same through the seam: at most one handle, none left.
  FaultFs fs(t.root());
  EXPECT_EQ(walked(t.root(), k, &fs), expected);
  EXPECT_LE(fs.openMost(), 1u);
  EXPECT_EQ(fs.openNow(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Combos, Options, ::testing::ValuesIn(combos),
                         [](const auto& info) { return std::string(info.param.name); });

static_assert(std::input_iterator<walker::Entries<>::iterator>);
static_assert(std::sentinel_for<std::default_sentinel_t, walker::Entries<>::iterator>);
static_assert(std::ranges::input_range<walker::Entries<>>);

std::string entryLine(const std::string& root, walker::Entry& e) {
  std::string err;
  if (e.error()) err = testing_tree::errName(e.error().errnum());
  return line(root, e.depth(), kindOf(e.type()), e.path(), e.isPost(), err);
}

// The iterator against the visitor form, option set by option set, through
// the seam: the same entries and the same calls.
TEST_P(Options, IteratorMatchesTheVisitor) {
  Tree t(fixture);
  const Set set(GetParam().k);
  FaultFs byVisitor(t.root()), byIterator(t.root());
  Lines visited, iterated;
  walker::walkTree(t.root(), [&](walker::Entry& e) {
    visited.push_back(entryLine(t.root(), e));
    return walker::Error();
  }, set.o, byVisitor);
  for (walker::Entry& e : walker::Entries(t.root(), set.o, byIterator)) iterated.push_back(entryLine(t.root(), e));
  EXPECT_EQ(iterated, visited);
  EXPECT_EQ(byIterator.log(), byVisitor.log());
  EXPECT_EQ(byIterator.openNow(), 0u);
}

// skipDir() and stop() from the loop do what the visitor's results do; a
// loop that breaks leaves nothing open.
TEST(OptionsIterator, SkipAndStopFromTheLoop) {
  Tree t({"d a", "f a/x", "f a/y", "d a/z", "f B", "f b"});
  struct {
    const char* at;
    int result;  // 1 skipDir, 2 stop
  } cases[] = {{"1 d R/a", 1}, {"2 f R/a/x", 1}, {"2 d R/a/z post", 1}, {"2 f R/a/y", 2}, {"0 d R", 2}};
  for (DirVisit dv : {DirVisit::pre, DirVisit::both}) {
    for (const auto& c : cases) {
      walker::Options o;
      o.dirVisit = dv;
      Lines visited, iterated;
      FaultFs byVisitor(t.root()), byIterator(t.root());
      walker::walkTree(t.root(), [&](walker::Entry& e) {
        visited.push_back(entryLine(t.root(), e));
        if (visited.back() != c.at) return walker::Error();
        return c.result == 1 ? walker::Error::skipDir() : walker::Error::stop();
      }, o, byVisitor);
      walker::Entries entries(t.root(), o, byIterator);
      for (walker::Entry& e : entries) {
        iterated.push_back(entryLine(t.root(), e));
        if (iterated.back() != c.at) continue;
        if (c.result == 1) entries.skipDir();
        else entries.stop();
      }
      EXPECT_EQ(iterated, visited) << c.at;
      EXPECT_EQ(byIterator.log(), byVisitor.log()) << c.at;
    }
  }
  FaultFs fs(t.root());
  for (walker::Entry& e : walker::Entries(t.root(), walker::Options(), fs)) {
    if (e.name() == "a") break;
  }
  EXPECT_EQ(fs.openNow(), 0u);
}

// With std::ranges algorithms, the system's own calls, the root's cases.
TEST(OptionsIterator, RangesAlgorithmsAndRoots) {
  Tree t({"d a", "f a/x", "f a/y", "l l a", "f z"});
  walker::Entries files(t.root());
  EXPECT_EQ(std::ranges::count_if(files, [](walker::Entry& e) { return e.type() == S_IFREG; }), 3);
  walker::Options o;
  o.lazyStat = true;
  walker::Entries named(t.root(), o);
  auto it = std::ranges::find_if(named, [](walker::Entry& e) { return e.name() == "y"; });
  ASSERT_NE(it, named.end());
  EXPECT_EQ((*it).path(), t.path("a/y"));
  ASSERT_NE((*it).info(), nullptr);  // on demand, from the loop too
  EXPECT_TRUE(S_ISREG((*it).info()->mode()));
  Lines roots;
  for (walker::Entry& e : walker::Entries(t.path("missing"))) roots.push_back(entryLine(t.root(), e));
  for (walker::Entry& e : walker::Entries("")) roots.push_back(std::string(e.path()) + " " + testing_tree::errName(e.error().errnum()));
  EXPECT_EQ(roots, (Lines{"0 - R/missing !ENOENT", " EINVAL"}));
}

// The name of each visit after contents is the path's last component, the
// root's too when trailing separators follow it and its children's longer
// names have since filled the buffer past its path.
TEST(OptionsSpelledOut, NameOfTheVisitAfterContents) {
  const std::string longName(200, 'n');
  Tree t({"d " + longName, "f " + longName + "/x", "f y"});
  for (const std::string& root : {t.root(), t.root() + "//"}) {
    walker::Options o;
    o.dirVisit = DirVisit::both;
    Lines wrong;
    walker::walkTree(root, [&](walker::Entry& e) {
      std::string_view p = e.path();
      while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
      if (e.name() != p.substr(p.rfind('/') + 1) || e.name().data()[e.name().size()] != '\0')
        wrong.push_back(std::string(e.path()) + " named " + std::string(e.name()));
      return walker::Error();
    }, o);
    EXPECT_EQ(wrong, Lines{}) << root;
  }
}

// A few whole walks spelled out, so that the reference itself is checked.
TEST(OptionsSpelledOut, DepthPostAndLimits) {
  Tree t({"d a", "f a/x", "d a/b", "f a/b/y", "f c"});
  EXPECT_EQ(walked(t.root(), knobs([](Knobs& k) { k.dirVisit = DirVisit::post; })),
            (Lines{"3 f R/a/b/y", "2 d R/a/b post", "2 f R/a/x", "1 d R/a post", "1 f R/c", "0 d R post"}));
  EXPECT_EQ(walked(t.root(), knobs([](Knobs& k) { k.dirVisit = DirVisit::both; k.maxDepth = 1; })),
            (Lines{"0 d R", "1 d R/a", "1 d R/a post", "1 f R/c", "0 d R post"}));
  EXPECT_EQ(walked(t.root(), knobs([](Knobs& k) { k.minDepth = 2; })), (Lines{"2 d R/a/b", "3 f R/a/b/y", "2 f R/a/x"}));
}

// The depth, the kind and the visits of the three-argument visitor, run with
// options: the same entries, and its fileInfo always there.
TEST(OptionsSpelledOut, ThreeArgumentVisitorTakesOptionsToo) {
  Tree t({"d a", "f a/x", "f c"});
  walker::Options o;
  o.dirVisit = DirVisit::post;
  Lines seen;
  walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
    seen.push_back(testing_tree::describe(t.root(), p, info, walker::Error()));
    return walker::Error();
  }, o);
  EXPECT_EQ(seen, (Lines{"R/a/x f", "R/a d", "R/c f", "R d"}));
}

// As an unprivileged user: a directory that cannot be read, one that cannot
// be searched, in every mode; walk and reference both run as nobody.
TEST(OptionsAsNobody, UnreadableAndUnsearchable) {
  if (geteuid() != 0) WALK_SKIP("needs root to change to an unprivileged user");
  Tree t({"d noread", "f noread/x", "dm noread 0311", "d nosearch", "f nosearch/y", "dm nosearch 0644", "d ok",
          "f ok/z", "f zz"});
  for (const Combo& c : combos) {
    const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) {
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
      const Lines expected = Reference(t.root(), c.k).run(), got = walked(t.root(), c.k);
      std::string out;
      for (const std::string& l : got) out += l + "\n";
      if (got != expected) {
        out += "-- expected\n";
        for (const std::string& l : expected) out += l + "\n";
      }
      return out;
    });
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out.find("-- expected"), std::string::npos) << c.name << "\n" << r.out;
    if (c.k.maxDepth > 1 && c.k.minDepth < 2 && c.k.prune == 0) {
      EXPECT_NE(r.out.find("!open:EACCES"), std::string::npos) << c.name << "\n" << r.out;
    }
    if (!c.k.lazyStat && c.k.maxDepth > 1) {
      EXPECT_NE(r.out.find("2 - R/nosearch/y !lstat:EACCES"), std::string::npos) << c.name << "\n" << r.out;
    }
  }
}

// Failures as values of the ecosystem: the code, the operation, the path,
// the depth and the text.
TEST(OptionsFailures, CodeOperationPathDepthAndText) {
  Tree t({"d a", "d a/b", "f a/b/x"});
  FaultFs fs(t.root());
  fs.fault = [](const std::string& call) { return call == "open R/a/b" ? EACCES : 0; };
  std::vector<std::pair<std::string, std::size_t>> seen;
  walker::walkTree(t.root(), [&](walker::Entry& e) {
    if (!e.error()) return walker::Error();
    const walker::Error& err = e.error();
    EXPECT_EQ(err.code(), std::errc::permission_denied);
    EXPECT_EQ(err.op(), walker::Op::open);
    EXPECT_EQ(err.path(), t.path("a/b"));
    seen.emplace_back(err.message(), err.depth());
    return walker::Error();
  }, walker::Options{}, fs);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"open " + t.path("a/b") + ": permission denied", 2}}));
  // The three-argument form's failures carry the depth too.
  std::size_t depth = 99;
  walker::walkTree(t.root(), [&](std::string_view, const walker::FileInfo*, const walker::Error& walkErr) {
    if (walkErr) depth = walkErr.depth();
    return walker::Error();
  }, fs);
  EXPECT_EQ(depth, 2u);
  EXPECT_FALSE(walker::Error().code());
  EXPECT_FALSE(walker::Error::skipDir().code());
  EXPECT_EQ(walker::Error::stop().message(), "stop");
}

// What the visitor returns, in each mode of directory visits.
struct ResultCase {
  const char* name;
  DirVisit dirVisit;
  const char* at;
  int result;  // 0 failure, 1 skipDir, 2 stop
  Lines expected;
  friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }
};

class OptionsResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(OptionsResult, DecidesWhatComesNext) {
  const ResultCase& c = GetParam();
  Tree t({"d a", "f a/x", "f a/y", "d a/z", "f B", "f b"});
  FaultFs fs(t.root());
  walker::Options o;
  o.dirVisit = c.dirVisit;
  Lines seen;
  walker::Error err = walker::walkTree(t.root(), [&](walker::Entry& e) {
    seen.push_back(line(t.root(), e.depth(), kindOf(e.type()), e.path(), e.isPost(), ""));
    if (seen.back() != c.at) return walker::Error();
    if (c.result == 0) return walker::Error::message("visitor says no");
    return c.result == 1 ? walker::Error::skipDir() : walker::Error::stop();
  }, o, fs);
  EXPECT_EQ(seen, c.expected);
  EXPECT_EQ(static_cast<bool>(err), c.result == 0);
  if (c.result == 0) {
    EXPECT_EQ(err.path(), "visitor says no");  // the visitor's own failure, unchanged
  } else {
    EXPECT_TRUE(err.isNone());  // the signals never come back
  }
  EXPECT_EQ(fs.openNow(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Results, OptionsResult,
    ::testing::Values(
        ResultCase{"post_skip_at_file_skips_rest_but_parent_post_comes", DirVisit::post, "2 f R/a/x", 1,
                   {"1 f R/B", "2 f R/a/x", "1 d R/a post", "1 f R/b", "0 d R post"}},
        ResultCase{"post_skip_at_directory_post_skips_rest_of_parent", DirVisit::post, "2 d R/a/z post", 1,
                   {"1 f R/B", "2 f R/a/x", "2 f R/a/y", "2 d R/a/z post", "1 d R/a post", "1 f R/b", "0 d R post"}},
        ResultCase{"both_skip_at_pre_skips_contents_and_post", DirVisit::both, "1 d R/a", 1,
                   {"0 d R", "1 f R/B", "1 d R/a", "1 f R/b", "0 d R post"}},
        ResultCase{"both_stop_at_post", DirVisit::both, "1 d R/a post", 2,
                   {"0 d R", "1 f R/B", "1 d R/a", "2 f R/a/x", "2 f R/a/y", "2 d R/a/z", "2 d R/a/z post",
                    "1 d R/a post"}},
        ResultCase{"post_failure_at_root_post", DirVisit::post, "0 d R post", 0,
                   {"1 f R/B", "2 f R/a/x", "2 f R/a/y", "2 d R/a/z post", "1 d R/a post", "1 f R/b", "0 d R post"}},
        ResultCase{"pre_failure_at_file", DirVisit::pre, "1 f R/B", 0, {"0 d R", "1 f R/B"}}),
    [](const auto& info) { return std::string(info.param.name); });

std::size_t count(const Lines& log, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Metadata on demand: with d_type from the file system, the root alone is
// lstat'ed, unless an option or the visitor asks; what the visitor asks for
// is what lstat says.
TEST(OptionsLazy, LstatOnlyWhereAsked) {
  Tree t({"d a", "f a/x", "d a/b", "f a/b/y", "l l a", "f z"});
  struct {
    const char* name;
    bool oneFileSystem, askFiles;
    std::size_t lstats;
  } cases[] = {
      {"names_only", false, false, 1},          // the root
      {"one_file_system", false || true, false, 3},  // and each directory: R, a, b
      {"visitor_asks_for_files", false, true, 5},    // R, and x, y, l, z on demand
  };
  for (const auto& c : cases) {
    FaultFs fs(t.root());
    walker::Options o;
    o.lazyStat = true;
    o.oneFileSystem = c.oneFileSystem;
    Lines wrong;
    walker::walkTree(t.root(), [&](walker::Entry& e) {
      if (c.askFiles && !e.isDir()) {
        const walker::FileInfo* info = e.info();
        struct stat st;
        if (info == nullptr || lstat(e.path().data(), &st) != 0 || st.st_ino != info->st.st_ino ||
            kindOf(st.st_mode) != kindOf(e.type()) || info->name != e.name())
          wrong.emplace_back(e.path());
        EXPECT_EQ(e.info(), info);  // taken once
      }
      return walker::Error();
    }, o, fs);
    EXPECT_EQ(count(fs.log(), "lstat "), c.lstats) << c.name;
    EXPECT_EQ(wrong, Lines{}) << c.name;
  }
}

// A directory pruned costs one lstat and nothing else: no open.
TEST(OptionsPrune, PrunedDirectoryIsNeverOpened) {
  Tree t({"d a", "d a/.git", "f a/.git/x", "d .git", "f .git/y", "f z"});
  for (Prune p : {Prune::contents, Prune::entry}) {
    FaultFs fs(t.root());
    walker::Options o;
    auto prune = [&](walker::Entry& e) { return e.name() == ".git" ? p : Prune::keep; };
    o.prune = prune;
    Lines seen;
    const std::string root = t.root();
    walker::walkTree(root, [&](walker::Entry& e) {
      seen.emplace_back(e.path().substr(root.size()));
      return walker::Error();
    }, o, fs);
    EXPECT_EQ(count(fs.log(), "open R/.git"), 0u);
    EXPECT_EQ(count(fs.log(), "open R/a/.git"), 0u);
    EXPECT_EQ(count(fs.log(), "lstat R/.git"), 1u);
    EXPECT_EQ(seen, p == Prune::entry ? (Lines{"", "/a", "/z"}) : (Lines{"", "/.git", "/a", "/a/.git", "/z"}));
  }
}

// Following links: the loop's failure, and what is opened (openFollow) and
// taken (stat) through the seam.
TEST(OptionsFollow, LoopsAreFailuresAndNeverOpened) {
  Tree t({"d a", "f a/x", "l a/back ..", "l link a", "l gone nowhere"});
  FaultFs fs(t.root());
  walker::Options o;
  o.followLinks = true;
  Lines seen;
  walker::walkTree(t.root(), [&](walker::Entry& e) {
    std::string l = line(t.root(), e.depth(), kindOf(e.type()), e.path(), false, "");
    if (e.error()) l += " " + e.error().message().substr(0, 4);
    seen.push_back(l);
    return walker::Error();
  }, o, fs);
  EXPECT_EQ(seen, (Lines{"0 d R", "1 d R/a", "2 d R/a/back loop", "2 f R/a/x", "1 l R/gone", "1 d R/link",
                         "2 d R/link/back loop", "2 f R/link/x"}));
  EXPECT_EQ(count(fs.log(), "openFollow R/link"), 1u);
  EXPECT_EQ(count(fs.log(), "openFollow R/a/back"), 0u);
  EXPECT_EQ(count(fs.log(), "open R"), 0u);  // no openat2 with its link guard in this mode
  EXPECT_EQ(count(fs.log(), "stat R/gone"), 1u);
}

// A loop names the ancestor it leads back to, as find -L does ("'P' is part
// of the same file system loop as 'A'"), at every depth and thread count;
// no other entry names one.
TEST(OptionsFollow, LoopNamesItsAncestorAsFindDoes) {
  Tree t({"l self .", "d a", "l a/up ..", "d a/b", "l a/b/top ../..", "l a/b/here .", "d a/b/c", "l a/b/c/mid ..",
          "f a/b/c/f", "l link a"});
  std::set<std::pair<std::string, std::string>> want;
  {
    const std::string cmd = "LC_ALL=C find -L '" + t.root() + "' -printf '' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    const std::regex loop("find: File system loop detected; '(.*)' is part of the same file system loop as '(.*)'\\.");
    char buf[4096];
    std::smatch m;
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      ASSERT_TRUE(std::regex_match(l, m, loop)) << l;
      want.emplace(m[1].str(), m[2].str());
    }
    pclose(p);
  }
  ASSERT_GE(want.size(), 5u);
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    std::set<std::pair<std::string, std::string>> got;
    walker::Options o{.followLinks = true, .threads = threads};
    for (walker::Entry& e : walker::Entries(t.root(), o)) {
      if (e.error().op() == walker::Op::loop) {
        got.emplace(std::string(e.path()), std::string(e.loopAncestor()));
      } else {
        EXPECT_EQ(e.loopAncestor(), "") << e.path();
      }
    }
    EXPECT_EQ(got, want) << threads << " threads";
  }
}

// followRoot against find -H: a root that is a link to a directory, to a
// file, or dangling, with links below it that stay links; and a root that
// is no link, unchanged.
TEST(OptionsFollow, RootOnlyAsFindH) {
  Tree t({"d real", "f real/x", "d real/sub", "f real/sub/y", "l real/sub/up ..", "l real/lf x", "l toDir real",
          "l toFile real/x", "l dangling nowhere"});
  const auto typeLetter = [](mode_t m) {
    switch (m & S_IFMT) {
      case S_IFDIR: return 'd';
      case S_IFREG: return 'f';
      case S_IFLNK: return 'l';
      default: return '?';
    }
  };
  for (const char* name : {"toDir", "toFile", "dangling", "real"}) {
    const std::string root = t.path(name);
    Lines want;
    {
      FILE* p = popen(("find -H '" + root + "' -printf '%d %y %p\\n' 2>&1").c_str(), "r");
      ASSERT_NE(p, nullptr);
      char buf[4096];
      while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string l(buf);
        l.pop_back();
        want.push_back(l);
      }
      pclose(p);
    }
    std::sort(want.begin(), want.end());
    for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
      Lines got;
      for (walker::Entry& e : walker::Entries(root, walker::Options{.threads = threads, .followRoot = true})) {
        EXPECT_FALSE(e.error()) << e.path() << ": " << e.error().message();
        got.push_back(std::to_string(e.depth()) + " " + typeLetter(e.type()) + " " + std::string(e.path()));
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << name << ", " << threads << " threads";
    }
  }
}

// A link to its own directory, alone: one loop, met once.
TEST(OptionsFollow, LinkToItsOwnDirectory) {
  Tree t({"l self .", "f x"});
  Knobs k;
  k.followLinks = true;
  EXPECT_EQ(walked(t.root(), k), (Lines{"0 d R", "1 d R/self !loop:ELOOP", "1 f R/x"}));
}

// Without the option nothing is followed: no stat, no open but the guarded one.
TEST(OptionsFollow, OffByDefault) {
  Tree t({"d a", "l link a"});
  FaultFs fs(t.root());
  walker::Options o;
  o.dirVisit = DirVisit::both;
  walker::walkTree(t.root(), [](walker::Entry&) { return walker::Error(); }, o, fs);
  EXPECT_EQ(count(fs.log(), "stat "), 0u);
  EXPECT_EQ(count(fs.log(), "openFollow "), 0u);
  EXPECT_EQ(count(fs.log(), "open R"), 2u);
}

// One file system: a tmpfs mounted inside the fixture, in a private mount
// namespace of a child process. The mount point is visited, never opened.
TEST(OptionsOneFileSystem, MountPointIsVisitedNotOpened) {
  if (geteuid() != 0) WALK_SKIP("needs root for a private mount namespace");
  Tree t({"d a", "f a/x", "d mnt", "f z"});
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no namespace";
    if (mount("walktest", t.path("mnt").c_str(), "tmpfs", 0, nullptr) != 0) return "no tmpfs";
    mkdir(t.path("mnt/inner").c_str(), 0755);
    close(open(t.path("mnt/inner/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    std::string out;
    for (bool lazy : {false, true}) {
      for (DirVisit dv : {DirVisit::pre, DirVisit::both}) {
        Knobs k;
        k.oneFileSystem = true;
        k.lazyStat = lazy;
        k.dirVisit = dv;
        const Lines expected = Reference(t.root(), k).run(), got = walked(t.root(), k);
        for (const std::string& l : got) out += l + "\n";
        out += got == expected ? "same\n" : "differs\n";
        Knobs all = k;
        all.oneFileSystem = false;
        for (const std::string& l : walked(t.root(), all)) out += l + "\n";
      }
    }
    return out;
  });
  ASSERT_EQ(r.status, 0);
  if (r.out == "no namespace" || r.out == "no tmpfs") WALK_SKIP(r.out);
  EXPECT_EQ(r.out.find("differs"), std::string::npos) << r.out;
  // Walked, the mount point's contents are there without the option and not with it.
  EXPECT_NE(r.out.find("1 d R/mnt\n1 f R/z\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 d R/mnt\n2 d R/mnt/inner\n"), std::string::npos) << r.out;
}

// maxDepth 3 under strace: no directory at depth 3 is opened, every one
// above it is.
TEST(OptionsTrace, NoDirectoryAtMaxDepthIsOpened) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) WALK_SKIP("strace is not installed");
  Tree t({"d a", "d a/b", "d a/b/c", "d a/b/c/d", "f a/b/c/d/x", "d a/b/e", "d y", "d y/z", "d y/z/w"});
  const std::string trace = t.base() + "/trace";
  // LeakSanitizer cannot run under a tracer: the sanitized build's probe runs without it.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -qq -f -e trace=openat,openat2,open -o " + trace + " " OPTIONS_PROBE " " +
                          t.root() + " 3 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(trace);
  std::set<std::string> opened;
  const std::regex call(R"re(open(at2?)?\((AT_FDCWD, )?"([^"]*)".*= \d+.*)re");
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_search(l, m, call) && m[3].str().starts_with(t.root())) opened.insert("R" + m[3].str().substr(t.root().size()));
  }
  EXPECT_EQ(opened, (std::set<std::string>{"R", "R/a", "R/a/b", "R/y", "R/y/z"}));
}

// ---- Loops where links are followed, at, above and below the maximum
// depth: a loop is found from the entry's metadata, whatever cuts its
// contents (as find -L reports one at -maxdepth). In the fixture, self (at
// depth 1) and a/b/up (at depth 3) lead back to the root.
const std::vector<Combo> loopCombos = {
    {"follow_max_0", knobs([](Knobs& k) { k.followLinks = true; k.maxDepth = 0; })},
    {"follow_max_1", knobs([](Knobs& k) { k.followLinks = true; k.maxDepth = 1; })},
    {"follow_max_1_both_lazy", knobs([](Knobs& k) { k.followLinks = true; k.maxDepth = 1; k.dirVisit = DirVisit::both; k.lazyStat = true; })},
    {"follow_max_3", knobs([](Knobs& k) { k.followLinks = true; k.maxDepth = 3; })},
    {"follow_max_3_post", knobs([](Knobs& k) { k.followLinks = true; k.maxDepth = 3; k.dirVisit = DirVisit::post; })},
    {"follow_max_3_both", knobs([](Knobs& k) { k.followLinks = true; k.maxDepth = 3; k.dirVisit = DirVisit::both; })},
    {"follow_min_3_max_3", knobs([](Knobs& k) { k.followLinks = true; k.minDepth = 3; k.maxDepth = 3; })},
    {"follow_max_3_one_file_system", knobs([](Knobs& k) { k.followLinks = true; k.maxDepth = 3; k.oneFileSystem = true; })},
    {"follow_prune_loops_contents", knobs([](Knobs& k) { k.followLinks = true; k.prune = 4; })},
    {"follow_prune_loops_entry_max_3", knobs([](Knobs& k) { k.followLinks = true; k.prune = 5; k.maxDepth = 3; })},
    {"follow_prune_depth_2_both", knobs([](Knobs& k) { k.followLinks = true; k.prune = 3; k.dirVisit = DirVisit::both; })},
};

INSTANTIATE_TEST_SUITE_P(Loops, Options, ::testing::ValuesIn(loopCombos),
                         [](const auto& info) { return std::string(info.param.name); });

// A loop at the maximum depth spelled out, in each mode of visits: the
// failure with its first visit, never opened; one below it is never seen.
TEST(OptionsLoops, AtTheMaximumDepthSpelledOut) {
  Tree t({"d a", "l a/up ..", "d a/b", "l a/b/up ../.."});
  struct {
    DirVisit dv;
    Lines want;
  } cases[] = {
      {DirVisit::pre, {"0 d R", "1 d R/a", "2 d R/a/b", "2 d R/a/up !loop:ELOOP"}},
      {DirVisit::post, {"2 d R/a/b post", "2 d R/a/up post !loop:ELOOP", "1 d R/a post", "0 d R post"}},
      {DirVisit::both,
       {"0 d R", "1 d R/a", "2 d R/a/b", "2 d R/a/b post", "2 d R/a/up !loop:ELOOP", "2 d R/a/up post", "1 d R/a post",
        "0 d R post"}},
  };
  for (const auto& c : cases) {
    for (bool lazy : {false, true}) {
      const Knobs k = knobs([&](Knobs& n) { n.followLinks = true; n.maxDepth = 2; n.dirVisit = c.dv; n.lazyStat = lazy; });
      FaultFs fs(t.root());
      EXPECT_EQ(walked(t.root(), k, &fs), c.want) << static_cast<int>(c.dv) << " lazy " << lazy;
      EXPECT_EQ(count(fs.log(), "openFollow R/a/up") + count(fs.log(), "open R/a/up"), 0u);
    }
  }
  // Above the minimum depth, its failure still reaches the caller.
  EXPECT_EQ(walked(t.root(), knobs([](Knobs& k) { k.followLinks = true; k.minDepth = 3; k.maxDepth = 3; })),
            (Lines{"3 d R/a/b/up !loop:ELOOP", "2 d R/a/up !loop:ELOOP"}));
}

// The identity of a directory is its device and inode together: a tmpfs
// mounted below the root of another tmpfs has the root's inode number (each
// tmpfs numbers its own from 1), and is walked, not taken for a loop. In a
// private mount namespace of a child; the parent asserts on what it reports.
TEST(OptionsLoops, SameInodeOnAnotherDeviceIsNoLoop) {
  if (geteuid() != 0) WALK_SKIP("needs root for a private mount namespace");
  Tree t({"d top"});
  const std::string top = t.path("top");
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no namespace";
    if (mount("walktest", top.c_str(), "tmpfs", 0, nullptr) != 0) return "no tmpfs";
    if (mkdir((top + "/a").c_str(), 0755) != 0 || mkdir((top + "/a/mnt").c_str(), 0755) != 0) return "no directory";
    if (mount("walktest", (top + "/a/mnt").c_str(), "tmpfs", 0, nullptr) != 0) return "no tmpfs";
    if (mkdir((top + "/a/mnt/in").c_str(), 0755) != 0) return "no directory";
    close(open((top + "/a/mnt/in/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    struct stat above, below;
    if (stat(top.c_str(), &above) != 0 || stat((top + "/a/mnt").c_str(), &below) != 0) return "no stat";
    if (above.st_ino != below.st_ino || above.st_dev == below.st_dev) return "no collision";
    std::string out;
    for (DirVisit dv : {DirVisit::pre, DirVisit::both}) {
      const Knobs k = knobs([&](Knobs& n) { n.followLinks = true; n.dirVisit = dv; });
      const Lines expected = Reference(top, k).run(), got = walked(top, k);
      for (const std::string& l : got) out += l + "\n";
      out += got == expected ? "same\n" : "differs\n";
    }
    return out;
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.out;
  if (r.out == "no namespace" || r.out == "no tmpfs") WALK_SKIP(r.out);
  EXPECT_EQ(r.out, "0 d R\n1 d R/a\n2 d R/a/mnt\n3 d R/a/mnt/in\n4 f R/a/mnt/in/f\nsame\n"
                   "0 d R\n1 d R/a\n2 d R/a/mnt\n3 d R/a/mnt/in\n4 f R/a/mnt/in/f\n3 d R/a/mnt/in post\n"
                   "2 d R/a/mnt post\n1 d R/a post\n0 d R post\nsame\n");
}

// ---- Metadata taken once, values outside the enums, skipDir where nothing
// is descended into, and the depth of each failure, on 1, 2 and 15 threads
// (through the thread-safe seam, which walks small trees in parallel too).

const std::size_t threadCounts[] = {1, 2, 15};

std::string statLine(const struct stat& st) {
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// With metadata on demand, asked for by the prune and at every visit: each
// entry is lstat'ed at most once, and a directory's two visits report the
// metadata of that one lstat, even where the directory changes between them
// (R/a's mode is changed at its visit before).
TEST(OptionsLazy, MetadataTakenOnceForEveryVisit) {
  struct {
    const char* name;
    std::function<void(walker::Options&)> set;
  } sets[] = {
      {"both", [](walker::Options&) {}},
      {"pre", [](walker::Options& o) { o.dirVisit = DirVisit::pre; }},
      {"post", [](walker::Options& o) { o.dirVisit = DirVisit::post; }},
      {"prune_git", [](walker::Options&) {}},  // .git visited, not read
      {"max_depth_2", [](walker::Options& o) { o.maxDepth = 2; }},
      {"min_depth_2", [](walker::Options& o) { o.minDepth = 2; }},
      {"one_file_system", [](walker::Options& o) { o.oneFileSystem = true; }},
      {"follow", [](walker::Options& o) { o.followLinks = true; }},
      {"as_read_post", [](walker::Options& o) { o.order = Order::asRead; o.dirVisit = DirVisit::post; }},
  };
  Tree t(fixture);
  for (const auto& s : sets) {
    for (std::size_t threads : threadCounts) {
      for (int form = 0; form < 4; ++form) {  // the visitor or the range, each with a prune asking or none
        const bool range = form % 2 == 1, pruneAsks = form >= 2;
        const std::string what = std::string(s.name) + " threads " + std::to_string(threads) + " form " + std::to_string(form);
        testing_tree::SharedFs fs(t.root());
        fs.keepCalls = true;
        walker::Options o;
        o.dirVisit = DirVisit::both;
        s.set(o);
        const bool pruneGit = std::string_view(s.name) == "prune_git";
        auto prune = [&](walker::Entry& e) {
          if (pruneAsks) e.info();
          return pruneGit ? pruneOf(1, e.name(), 0) : Prune::keep;
        };
        if (pruneAsks || pruneGit) o.prune = prune;
        o.lazyStat = true;
        o.threads = threads;
        std::map<std::string, std::string> before;  // the metadata at each directory's visit before
        Lines differs;
        std::size_t visits = 0;
        auto visit = [&](walker::Entry& e) {
          ++visits;
          const walker::FileInfo* info = e.info();
          EXPECT_EQ(e.info(), info) << what;
          const std::string p(e.path());
          const std::string now = info != nullptr ? statLine(info->st) : "none " + std::to_string(e.infoError());
          if (e.isDir() && !e.isPost()) before[p] = now;
          if (e.isPost() && before.contains(p) && before[p] != now) differs.push_back(p);
          if (p == t.path("a") && !e.isPost()) chmod(p.c_str(), 0700);
        };
        if (range) {
          for (walker::Entry& e : walker::Entries(t.root(), o, fs)) visit(e);
        } else {
          walker::walkTree(t.root(), [&](walker::Entry& e) { visit(e); return walker::Error(); }, o, fs);
        }
        fs.end();
        chmod(t.path("a").c_str(), 0755);
        Lines twice;
        for (const auto& [call, n] : fs.calls()) {
          if (call.starts_with("lstat ") && n > 1) twice.push_back(call + " x" + std::to_string(n));
        }
        EXPECT_EQ(twice, Lines{}) << what;
        EXPECT_EQ(differs, Lines{}) << what;
        EXPECT_GT(visits, 5u) << what;
        if (o.dirVisit == DirVisit::both && o.minDepth == 0) {
          EXPECT_TRUE(before.contains(t.path("a"))) << what;
        }
        EXPECT_EQ(fs.late(), 0) << what;
      }
    }
  }
}

// An lstat failure met by Entry::info() at a directory's visit before is
// its failure at the visit after too, without a second lstat.
TEST(OptionsLazy, FailedMetadataKeptForTheVisitAfter) {
  Tree t({"d a", "f a/x", "f z"});
  for (std::size_t threads : threadCounts) {
    testing_tree::SharedFs fs(t.root());
    fs.keepCalls = true;
    fs.fault = [](const testing_tree::CallSite& c) { return c.op == testing_tree::Call::lstat && c.path == "R/a" ? EIO : 0; };
    walker::Options o;
    o.dirVisit = DirVisit::both;
    o.lazyStat = true;
    o.threads = threads;
    Lines seen;
    walker::walkTree(t.root(), [&](walker::Entry& e) {
      if (e.path() == t.path("a")) {
        const bool none = e.info() == nullptr;
        seen.push_back(std::string(e.isPost() ? "post " : "pre ") + (none ? "none " : "info ") +
                       testing_tree::errName(e.infoError()));
      }
      return walker::Error();
    }, o, fs);
    EXPECT_EQ(seen, (Lines{"pre none EIO", "post none EIO"})) << threads;
    EXPECT_EQ(fs.calls()["lstat R/a"], 1) << threads;
  }
}

// lazyStat is ignored with the three-argument visitor: every entry has its
// fileInfo, from one lstat each.
TEST(OptionsLazy, IgnoredWithTheThreeArgumentVisitor) {
  Tree t({"d a", "f a/x", "d a/b", "f a/b/y", "l l a", "f z", "p fifo"});
  for (DirVisit dv : {DirVisit::pre, DirVisit::both}) {
    for (std::size_t threads : threadCounts) {
      testing_tree::SharedFs fs(t.root());
      fs.keepCalls = true;
      walker::Options o;
      o.lazyStat = true;
      o.dirVisit = dv;
      o.threads = threads;
      Lines without;
      std::set<std::string> paths;
      walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
        if (info == nullptr) without.emplace_back(p);
        paths.emplace("lstat R" + std::string(p.substr(t.root().size())));
        return walker::Error();
      }, o, fs);
      EXPECT_EQ(without, Lines{}) << threads;
      std::set<std::string> lstats;
      for (const auto& [call, n] : fs.calls()) {
        if (!call.starts_with("lstat ")) continue;
        lstats.insert(call);
        EXPECT_EQ(n, 1) << call << " threads " << threads;
      }
      EXPECT_EQ(lstats, paths) << threads;
      EXPECT_EQ(paths.size(), 8u);
    }
  }
}

// Options with a value outside its enum make no walk, whatever the number
// of threads: the root is visited once with the failure EINVAL of no
// operation, without metadata, and no system call is made.
TEST(OptionsUnknown, RejectedBeforeAnySystemCall) {
  struct {
    const char* name;
    std::function<void(walker::Options&)> set;
  } cases[] = {
      {"order_3", [](walker::Options& o) { o.order = static_cast<Order>(3); }},
      {"order_7", [](walker::Options& o) { o.order = static_cast<Order>(7); }},
      {"order_255_lazy", [](walker::Options& o) { o.order = static_cast<Order>(255); o.lazyStat = true; }},
      {"dir_visit_0", [](walker::Options& o) { o.dirVisit = static_cast<DirVisit>(0); }},
      {"dir_visit_4", [](walker::Options& o) { o.dirVisit = static_cast<DirVisit>(4); }},
      {"dir_visit_7_min_1", [](walker::Options& o) { o.dirVisit = static_cast<DirVisit>(7); o.minDepth = 1; }},
  };
  Tree t({"d a", "f a/x", "d b", "f b/y", "f z"});
  for (const auto& c : cases) {
    for (std::size_t threads : threadCounts) {
      for (int form = 0; form < 3; ++form) {  // an Entry visitor, the three-argument one, the range
        const std::string what = std::string(c.name) + " threads " + std::to_string(threads) + " form " + std::to_string(form);
        testing_tree::SharedFs fs(t.root());
        fs.keepCalls = true;
        walker::Options o;
        o.threads = threads;
        c.set(o);
        Lines seen;
        auto note = [&](std::string_view p, const walker::FileInfo* info, const walker::Error& err) {
          seen.push_back(testing_tree::describe(t.root(), p, info, err) + " depth " + std::to_string(err.depth()) + " " +
                         err.message());
        };
        walker::Error r;
        if (form == 0) {
          r = walker::walkTree(t.root(), [&](walker::Entry& e) {
            EXPECT_EQ(e.type(), 0u) << what;
            EXPECT_EQ(e.infoError(), EINVAL) << what;
            note(e.path(), e.info(), e.error());
            return e.error().isNone() ? walker::Error() : walker::Error::message("stopped here");
          }, o, fs);
          EXPECT_EQ(r.path(), "stopped here") << what;
        } else if (form == 1) {
          r = walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo* info, walker::Error err) {
            note(p, info, err);
            return walker::Error();
          }, o, fs);
          EXPECT_TRUE(r.isNone()) << what;
        } else {
          for (walker::Entry& e : walker::Entries(t.root(), o, fs)) note(e.path(), e.info(), e.error());
        }
        fs.end();
        EXPECT_EQ(seen, (Lines{"R - !none:EINVAL depth 0 " + t.root() + ": invalid argument"})) << what;
        EXPECT_EQ(fs.calls(), (std::map<std::string, int>{})) << what;
        EXPECT_EQ(fs.threads(), 0u) << what;
      }
    }
  }
  // The same through the logging seam, one thread: its log stays empty.
  FaultFs fs(t.root());
  walker::Options o;
  o.order = static_cast<Order>(9);
  walker::walkTree(t.root(), [](walker::Entry&) { return walker::Error(); }, o, fs);
  EXPECT_EQ(fs.log(), Lines{});
}

// A prune that returns a value outside the enum fails that directory: it is
// visited (each visit asked for, the failure with the first) with EINVAL of
// no operation, and neither opened nor walked; the walk goes on.
TEST(OptionsUnknown, PruneResultIsTheDirectorysFailure) {
  Tree t({"d a", "f a/x", "d a/b", "f a/b/y", "d c", "f c/z", "f d"});
  for (int bad : {3, 7, 255}) {
    for (DirVisit dv : {DirVisit::pre, DirVisit::post, DirVisit::both}) {
      for (std::size_t threads : threadCounts) {
        for (bool byName : {false, true}) {  // the same of a prune by the name alone
          const std::string what = std::to_string(bad) + " " + std::to_string(static_cast<int>(dv)) + " threads " +
                                   std::to_string(threads) + (byName ? " pruneName" : " prune");
          testing_tree::SharedFs fs(t.root());
          fs.keepCalls = true;
          walker::Options o;
          o.dirVisit = dv;
          o.threads = threads;
          auto prune = [&](walker::Entry& e) { return e.name() == "a" ? static_cast<Prune>(bad) : Prune::keep; };
          auto pruneName = [&](std::string_view name) { return name == "a" ? static_cast<Prune>(bad) : Prune::keep; };
          if (byName) o.pruneName = pruneName;
          else o.prune = prune;
          Lines seen;
          walker::walkTree(t.root(), [&](walker::Entry& e) {
            std::string err;
            if (e.error()) {
              err = testing_tree::errName(e.error().errnum()) + (e.error().op() == walker::Op::none ? " none" : " op") +
                    " depth " + std::to_string(e.error().depth());
            }
            seen.push_back(line(t.root(), e.depth(), kindOf(e.type()), e.path(), e.isPost(), err));
            return walker::Error();
          }, o, fs);
          fs.end();
          const std::string a = "1 d R/a !EINVAL none depth 1";
          const Lines expected = dv == DirVisit::pre
              ? Lines{"0 d R", a, "1 d R/c", "2 f R/c/z", "1 f R/d"}
              : dv == DirVisit::post
              ? Lines{"1 d R/a post !EINVAL none depth 1", "2 f R/c/z", "1 d R/c post", "1 f R/d", "0 d R post"}
              : Lines{"0 d R", a, "1 d R/a post", "1 d R/c", "2 f R/c/z", "1 d R/c post", "1 f R/d", "0 d R post"};
          EXPECT_EQ(seen, expected) << what;
          EXPECT_EQ(fs.calls().count("open R/a"), 0u) << what;
          EXPECT_EQ(fs.calls().count("lstat R/a/x"), 0u) << what;
        }
      }
    }
  }
}

// skipDir at the visit before of a directory that is not descended into
// skips its visit after too, as it does for one that is; the rest of the
// parent goes on.
TEST(OptionsResultsBoth, SkipAtTheVisitBeforeOfADirectoryNotDescendedInto) {
  Tree t({"d a", "f a/x", "d b", "f b/y", "d b/c", "f e", "l l ."});
  struct {
    const char* name;
    std::function<void(walker::Options&)> set;
    int failOpen;  // the errno of R/b's open, or 0
    const char* b;  // R/b's visit before
  } cases[] = {
      {"max_depth", [](walker::Options& o) { o.maxDepth = 1; }, 0, "1 d R/b"},
      {"pruned_contents", [](walker::Options&) {}, 0, "1 d R/b"},
      {"unreadable", [](walker::Options&) {}, EACCES, "1 d R/b !open:EACCES"},
      {"loop", [](walker::Options& o) { o.followLinks = true; }, 0, "1 d R/b"},
  };
  for (const auto& c : cases) {
    for (std::size_t threads : threadCounts) {
      const std::string what = std::string(c.name) + " threads " + std::to_string(threads);
      const bool loop = std::string_view(c.name) == "loop";
      testing_tree::SharedFs fs(t.root());
      const int failOpen = c.failOpen;
      fs.fault = [failOpen](const testing_tree::CallSite& s) {
        return s.op == testing_tree::Call::open && s.path == "R/b" ? failOpen : 0;
      };
      walker::Options o;
      o.dirVisit = DirVisit::both;
      o.threads = threads;
      auto prune = [](walker::Entry& e) { return e.name() == "b" ? Prune::contents : Prune::keep; };
      if (std::string_view(c.name) == "pruned_contents") o.prune = prune;
      c.set(o);
      const std::string skipAt = loop ? "1 d R/l !loop:ELOOP" : c.b;
      Lines seen;
      walker::walkTree(t.root(), [&](walker::Entry& e) {
        std::string err;
        if (e.error()) {
          static const char* const ops[] = {"none", "lstat", "open", "read", "close", "message", "loop"};
          err = std::string(ops[static_cast<int>(e.error().op())]) + ":" + testing_tree::errName(e.error().errnum());
        }
        seen.push_back(line(t.root(), e.depth(), kindOf(e.type()), e.path(), e.isPost(), err));
        return seen.back() == skipAt ? walker::Error::skipDir() : walker::Error();
      }, o, fs);
      fs.end();
      Lines want = {"0 d R", "1 d R/a"};
      if (loop) {
        want.insert(want.end(), {"2 f R/a/x", "1 d R/a post", "1 d R/b", "2 d R/b/c", "2 d R/b/c post", "2 f R/b/y",
                                 "1 d R/b post", "1 f R/e", skipAt, "0 d R post"});
      } else {
        if (o.maxDepth > 1) want.push_back("2 f R/a/x");
        want.insert(want.end(), {"1 d R/a post", skipAt, "1 f R/e", "1 l R/l", "0 d R post"});
      }
      EXPECT_EQ(seen, want) << what;
      EXPECT_EQ(fs.late(), 0) << what;
    }
  }
}

// The same at a mount point with oneFileSystem: a tmpfs mounted in the
// fixture, in a private mount namespace of a child, which writes its visits
// back for the parent to check.
TEST(OptionsResultsBoth, SkipAtTheVisitBeforeOfAMountPoint) {
  if (geteuid() != 0) WALK_SKIP("needs root for a private mount namespace");
  Tree t({"d a", "f a/x", "d b", "f e"});
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no namespace";
    if (mount("walktest", t.path("b").c_str(), "tmpfs", 0, nullptr) != 0) return "no tmpfs";
    close(open(t.path("b/inner").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    std::string out;
    for (std::size_t threads : threadCounts) {
      testing_tree::SharedFs fs(t.root());
      walker::Options o;
      o.dirVisit = DirVisit::both;
      o.oneFileSystem = true;
      o.threads = threads;
      out += "threads " + std::to_string(threads) + "\n";
      walker::walkTree(t.root(), [&](walker::Entry& e) {
        const std::string l = line(t.root(), e.depth(), kindOf(e.type()), e.path(), e.isPost(), "");
        out += l + "\n";
        return l == "1 d R/b" ? walker::Error::skipDir() : walker::Error();
      }, o, fs);
    }
    return out;
  });
  ASSERT_EQ(r.status, 0);
  if (r.out == "no namespace" || r.out == "no tmpfs") WALK_SKIP(r.out);
  std::string expected;
  for (std::size_t threads : threadCounts) {
    expected += "threads " + std::to_string(threads) +
                "\n0 d R\n1 d R/a\n2 f R/a/x\n1 d R/a post\n1 d R/b\n1 f R/e\n0 d R post\n";
  }
  EXPECT_EQ(r.out, expected);
}

// The depth each failure reports is its entry's: lstat failures at depths
// 2 and 3, open and read failures at depths 2 and 3, in the walk without
// options, with options and with either visitor, on every thread count.
TEST(OptionsFailures, DepthOfEveryKindOfFailure) {
  Tree t({"d a", "f a/x", "d a/b", "f a/b/y", "d a/b/c", "f a/b/c/z", "d a/b/r", "f a/b/r/q", "d a/d", "f a/d/w",
          "d a/r", "f a/r/v", "f top"});
  const std::map<std::string, int> faults = {
      {"lstat R/a/x", EIO}, {"lstat R/a/b/y", ENOMEM}, {"open R/a/d", EACCES}, {"open R/a/b/c", EMLINK},
      {"read R/a/r", EIO}, {"read R/a/b/r", EBADMSG}};
  const Lines expected = {"R/a/b/c !open:EMLINK depth 3", "R/a/b/r !read:EBADMSG depth 3",
                          "R/a/b/y !lstat:ENOMEM depth 3", "R/a/d !open:EACCES depth 2",
                          "R/a/r !read:EIO depth 2", "R/a/x !lstat:EIO depth 2"};
  for (int form = 0; form < 3; ++form) {  // no options, options with a three-argument visitor, an Entry visitor
    for (std::size_t threads : threadCounts) {
      if (form == 0 && threads > 1) continue;
      const std::string what = "form " + std::to_string(form) + " threads " + std::to_string(threads);
      testing_tree::SharedFs fs(t.root());
      fs.fault = [&](const testing_tree::CallSite& s) {
        const auto it = faults.find(std::string(testing_tree::callName(s.op)) + " " + std::string(s.path));
        return it == faults.end() ? 0 : it->second;
      };
      Lines seen;
      auto plain = [&](std::string_view p, const walker::FileInfo*, walker::Error err) {
        if (err) {
          static const char* const ops[] = {"none", "lstat", "open", "read", "close", "message", "loop"};
          seen.push_back("R" + std::string(p.substr(t.root().size())) + " !" + ops[static_cast<int>(err.op())] + ":" +
                         testing_tree::errName(err.errnum()) + " depth " + std::to_string(err.depth()));
        }
        return walker::Error();
      };
      walker::Options o;
      o.threads = threads;
      if (form == 0) {
        walker::walkTree(t.root(), plain, fs);
      } else if (form == 1) {
        walker::walkTree(t.root(), plain, o, fs);
      } else {
        walker::walkTree(t.root(), [&](walker::Entry& e) {
          if (e.error()) {
            EXPECT_EQ(e.error().depth(), e.depth()) << e.path() << " " << what;
          }
          return plain(e.path(), nullptr, e.error() ? walker::Error::system(e.error().op(), e.error().errnum(),
                                                                           e.error().path(), e.error().depth())
                                                    : walker::Error());
        }, o, fs);
      }
      fs.end();
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, expected) << what;
    }
  }
}

}  // namespace

namespace {

// Which order order and less give together, at every thread count (the
// caller and the workers sort alike): a less alone selects Order::custom,
// Order::custom without a less is byte order, Order::asRead reads no less.
TEST(OptionsOrderRule, OrderAndLessTogether) {
  Tree t({"f b", "f B", "f a", "d z", "f z/2", "f z/10", "f z/1", "d Z", "f Z/\xff", "f Z/\x01", "f .x", "f _"});
  const auto walked = [&](walker::Options o) {
    testing_tree::SharedFs fs(t.root());
    Lines seen;
    walker::walkTree(t.root(), [&](walker::Entry& e) {
      seen.push_back(std::string(e.path().substr(t.root().size())));
      return walker::Error();
    }, o, fs);
    fs.end();
    return seen;
  };
  const Lines bytes = {"", "/.x", "/B", "/Z", "/Z/\x01", "/Z/\xff", "/_", "/a", "/b", "/z", "/z/1", "/z/10", "/z/2"};
  // Descending bytes: every directory's names reversed.
  const Lines descending = {"", "/z", "/z/2", "/z/10", "/z/1", "/b", "/a", "/_", "/Z", "/Z/\xff", "/Z/\x01", "/B", "/.x"};
  const auto greater = [](std::string_view a, std::string_view b) { return b < a; };
  Lines asRead;
  {
    walker::Options o{.order = Order::asRead};
    asRead = walked(o);
  }
  struct Case {
    const char* what;
    Order order;
    bool withLess;
    const Lines& want;
  };
  const Case cases[] = {
      {"the default", Order::byName, false, bytes},
      {"less alone", Order::byName, true, descending},
      {"custom with less", Order::custom, true, descending},
      {"custom without less", Order::custom, false, bytes},
      {"asRead with less", Order::asRead, true, asRead},
  };
  for (std::size_t threads : threadCounts) {
    for (const Case& c : cases) {
      walker::Options o{.order = c.order, .threads = threads};
      if (c.withLess) o.less = greater;
      EXPECT_EQ(walked(o), c.want) << c.what << ", threads " << threads;
    }
  }
}

}  // namespace
