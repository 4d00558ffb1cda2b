// The walk on several threads (Options::threads) against the same walk on
// the calling thread alone: every visit and every prune call compared field
// by field (path, name, depth, which visit, type, the metadata that does not
// change between two walks, each failure's operation, errno, path and
// depth) and the walk's result, for a table of option sets, on fixture trees
// (mixed kinds, links and loops, a wide directory, a deep chain, a bushy
// tree) and real ones (/usr/include, /etc), at 1, 2, 7, 15 and one thread
// per core. Then the same under faults chosen per operation and path
// through a seam safe for threads (sharedfs.hpp), cancellation at chosen
// visits (skipDir, stop, a failure, prune, a loop that breaks, each with
// the calls started below its cut after it counted), as an
// unprivileged user, one file system over mounts, with few descriptors
// left, and where no thread can be started. Every walk also checks that
// the visitor and prune run on the caller's thread one at a time, that
// nothing comes after a stop, that no more handles are open at once than
// threads (one per thread), and that none is left, nor any call made, once
// the walk has returned.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "sharedfs.hpp"
#include "stress.hpp"
#include "tree.hpp"

using testing_tree::Call;
using testing_tree::CallSite;
using testing_tree::pathHash;
using testing_tree::SharedFs;
using testing_tree::Tree;
using walker::DirVisit;
using walker::Order;
using walker::Prune;
using Lines = std::vector<std::string>;

namespace {

constexpr uid_t nobody = 65534;

// Under a sanitizer that slows each walk down many times over (the tsan
// preset sets WALK_PARALLEL_QUICK), each comparison runs at two thread
// counts and through the two forms, the Entry visitor and the range.
bool quick() {
  static const bool q = std::getenv("WALK_PARALLEL_QUICK") != nullptr;
  return q;
}

// The thread counts the comparisons run at; 0 is one per online core.
const std::vector<std::size_t> allThreads = quick() ? std::vector<std::size_t>{2, 15} : std::vector<std::size_t>{1, 2, 7, 15, 0};
const std::vector<std::size_t> someThreads = quick() ? std::vector<std::size_t>{2, 15} : std::vector<std::size_t>{2, 7, 15};

std::size_t effective(std::size_t threads) {
  if (threads != 0) return threads;
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// ---- Trees.

enum class Kind { mixed, wide, deep, bushy, usrInclude, etc };

const char* kindName(Kind k) {
  static const char* const names[] = {"mixed", "wide", "deep", "bushy", "usr_include", "etc"};
  return names[static_cast<int>(k)];
}

// Every kind of entry, dot-names, odd bytes, links to files, to a
// directory elsewhere in the tree (walked twice when followed), to the
// root and to itself (loops), a dangling one, and a directory of 300 names.
Lines mixedLines() {
  Lines l = {"d a", "f a/x", "d a/b", "f a/b/y", "d a/b/c", "f a/b/c/z", "d a/b/c/d", "f a/b/c/d/w",
             "l a/b/up ../..", "d .git", "f .git/HEAD", "d a/.git", "f a/.git/config", "f B", "f b",
             "f \xff\x01odd", "f A b", "d empty", "p fifo", "l link a", "l dangling nowhere", "l self .",
             "l tofile b", "d many"};
  for (int i = 0; i < 300; ++i) l.push_back("f many/n" + std::to_string(i * 7919 % 1000));
  l.push_back("d many/sub");
  l.push_back("l many/sub/back ../../a");
  return l;
}

// Two big directories below the root (5,000 names, of which 100
// directories of 20 files, and 1,000 files) among small entries.
Lines wideLines() {
  Lines l = {"d a", "f a/x", "f a/y", "d big", "f m", "d z", "d z/big2", "f z/zz"};
  char name[32];
  for (int i = 0; i < 4900; ++i) {
    std::snprintf(name, sizeof name, "f big/f%04d", (i * 2654435761u) % 10000);
    l.emplace_back(name);
  }
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "d big/d%03d", i);
    l.emplace_back(name);
    for (int j = 0; j < 20; ++j) l.push_back(std::string("f ") + (name + 2) + "/x" + std::to_string(j));
  }
  for (int i = 0; i < 1000; ++i) l.push_back("f z/big2/g" + std::to_string(i));
  return l;
}

// A chain 200 deep, each level with two files, a side directory of two
// files, and a link back up (a loop when followed).
Lines deepLines() {
  Lines l;
  std::string p;
  for (int i = 0; i < 200; ++i) {
    l.insert(l.end(), {"d " + p + "d", "f " + p + "f1", "f " + p + "f2", "d " + p + "s", "f " + p + "s/x",
                       "f " + p + "s/y"});
    if (i % 50 == 0) l.push_back("l " + p + "s/up ..");
    p += "d/";
  }
  return l;
}

// Five directories a level, four levels down, four files in each (781
// directories, 3,124 files); at depth 3 a link to the grandparent (a loop
// when followed), and one link to a sibling at depth 1.
void bushyLines(Lines& l, const std::string& at, int depth) {
  for (int f = 0; f < 4; ++f) l.push_back("f " + at + "f" + std::to_string(f));
  if (depth == 3) l.push_back("l " + at + "up ../..");
  if (depth == 4) return;
  for (int d = 0; d < 5; ++d) {
    const std::string sub = at + "d" + std::to_string(d);
    l.push_back("d " + sub);
    bushyLines(l, sub + "/", depth + 1);
  }
}
Lines bushyLines() {
  Lines l;
  bushyLines(l, "", 0);
  l.push_back("l d0/side ../d1");
  return l;
}

// A tree of a kind: a fixture made for the test, or a real directory.
class Subject {
 public:
  explicit Subject(Kind k) : kind_(k) {
    if (k == Kind::usrInclude || k == Kind::etc) {
      root_ = k == Kind::etc ? "/etc" : "/usr/include";
      struct stat st;
      if (lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) skip_ = root_ + " is not a directory here";
      return;
    }
    tree_ = std::make_unique<Tree>(k == Kind::mixed  ? mixedLines()
                                   : k == Kind::wide ? wideLines()
                                   : k == Kind::deep ? deepLines()
                                                     : bushyLines());
    root_ = tree_->root();
  }
  const std::string& root() const { return root_; }
  const std::string& skip() const { return skip_; }
  bool real() const { return tree_ == nullptr; }
  Tree& tree() { return *tree_; }

 private:
  Kind kind_;
  std::unique_ptr<Tree> tree_;
  std::string root_;
  std::string skip_;
};

// ---- Option sets.

enum class Less { none, byLength, reverse, noOrder };
// pruneName: none; directories pruned by a rule on their name's hash; the
// same on the caller's thread, and the opposite (keep for entry, entry for
// keep) on the others, where it decides only what is read ahead.
enum class NameRule { none, hash, twoMinded };

struct Combo {
  const char* name;
  DirVisit dirVisit = DirVisit::pre;
  std::size_t minDepth = 0;
  std::size_t maxDepth = SIZE_MAX;
  bool prune = false;  // prune names by a rule on their hash, asking some for metadata
  bool oneFileSystem = false;
  Order order = Order::byName;
  Less less = Less::none;
  bool lazyStat = false;  // the visitor asks every third entry for its metadata
  bool followLinks = false;
  NameRule pruneName = NameRule::none;
  friend void PrintTo(const Combo& c, std::ostream* os) { *os << c.name; }
};

const std::vector<Combo> combos = {
    {.name = "defaults"},
    {.name = "post", .dirVisit = DirVisit::post},
    {.name = "both", .dirVisit = DirVisit::both},
    {.name = "min_depth_2", .minDepth = 2},
    {.name = "max_depth_2", .maxDepth = 2},
    {.name = "min_1_max_3_both", .dirVisit = DirVisit::both, .minDepth = 1, .maxDepth = 3},
    {.name = "prune", .prune = true},
    {.name = "prune_post_lazy", .dirVisit = DirVisit::post, .prune = true, .lazyStat = true},
    {.name = "one_file_system", .oneFileSystem = true},
    {.name = "one_file_system_lazy_both", .dirVisit = DirVisit::both, .oneFileSystem = true, .lazyStat = true},
    {.name = "as_read", .order = Order::asRead},
    {.name = "as_read_lazy_prune", .prune = true, .order = Order::asRead, .lazyStat = true},
    {.name = "custom_by_length", .order = Order::custom, .less = Less::byLength},
    {.name = "custom_reverse_both", .dirVisit = DirVisit::both, .order = Order::custom, .less = Less::reverse},
    {.name = "custom_no_order", .order = Order::custom, .less = Less::noOrder},
    {.name = "lazy", .lazyStat = true},
    {.name = "follow", .followLinks = true},
    {.name = "follow_both_lazy_prune", .dirVisit = DirVisit::both, .prune = true, .lazyStat = true,
     .followLinks = true},
    // The mixed tree's loop a/b/up at the maximum depth: a loop still.
    {.name = "follow_max_3_both", .dirVisit = DirVisit::both, .maxDepth = 3, .followLinks = true},
    {.name = "prune_name", .pruneName = NameRule::hash},
    {.name = "prune_name_post_lazy_xdev_max_3", .dirVisit = DirVisit::post, .maxDepth = 3, .oneFileSystem = true,
     .lazyStat = true, .pruneName = NameRule::hash},
    {.name = "prune_name_and_prune_both_lazy_follow", .dirVisit = DirVisit::both, .prune = true, .lazyStat = true,
     .followLinks = true, .pruneName = NameRule::hash},
    {.name = "prune_name_two_minded", .pruneName = NameRule::twoMinded},
};

const Combo& combo(std::string_view name) {
  for (const Combo& c : combos)
    if (c.name == name) return c;
  throw std::runtime_error("no such option set");
}

// Comparisons of names, called from any thread: they hold no state.
const auto byLength = [](std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
};
const auto reverse = [](std::string_view a, std::string_view b) { return a > b; };
// No strict weak order at all: the walk still gives some order of the
// same entries, and the parallel walk the same one.
const auto noOrder = [](std::string_view a, std::string_view b) {
  return ((pathHash(a) ^ (pathHash(b) >> 3)) & 1) != 0;
};

// ---- One walk, recorded.

// What the visitor does at its n-th visit (or prune at its n-th call).
enum class Act { none, skipDir, stop, fail, breakLoop, pruneEntry, pruneContents, skipMany };
struct Cancel {
  Act act = Act::none;
  long at = 0;
};

// The three ways to take the walk: an Entry visitor, the three-argument
// visitor and the range, each through the seam; and the Entry visitor on
// the real system without a seam.
enum class Form { entry, plain, range, system };
const char* formName(Form f) {
  static const char* const names[] = {"entry", "plain", "range", "system"};
  return names[static_cast<int>(f)];
}

struct Outcome {
  Lines visits;         // visits and prune calls, one line each
  std::string result;   // what the walk returned
  std::string problems; // broken promises, one a line
  std::size_t offCaller = 0;  // calls the seam saw from other threads
};

std::string statLine(const struct stat& st) {
  char b[256];
  std::snprintf(b, sizeof b, " dev=%lu ino=%lu mode=%o nlink=%lu uid=%u gid=%u rdev=%lu size=%ld blocks=%ld mtime=%ld.%09ld ctime=%ld.%09ld",
                static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino), st.st_mode,
                static_cast<unsigned long>(st.st_nlink), st.st_uid, st.st_gid, static_cast<unsigned long>(st.st_rdev),
                static_cast<long>(st.st_size), static_cast<long>(st.st_blocks), static_cast<long>(st.st_mtim.tv_sec),
                st.st_mtim.tv_nsec, static_cast<long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return b;
}

std::string errLine(const walker::Error& e) {
  if (e.isNone()) return "";
  static const char* const ops[] = {"none", "lstat", "open", "read", "close", "message", "loop"};
  return std::string(" !") + ops[static_cast<int>(e.op())] + ":" + testing_tree::errName(e.errnum()) + "@" +
         std::string(e.path()) + ":" + std::to_string(e.depth());
}

std::string infoLine(const walker::FileInfo* info) {
  if (info == nullptr) return " info=none";
  return statLine(info->st) + " info.name=" + std::string(info->name);
}

// Every tenth entry for prune's rule, every third for the visitor's.
bool asks(std::string_view name, unsigned every) { return pathHash(name) % every == 0; }

// The rule of the option sets' pruneName: a pure function of the name.
Prune byNameHash(std::string_view name) {
  const std::uint32_t h = pathHash(name) % 8;
  return h == 0 ? Prune::entry : h == 6 ? Prune::contents : Prune::keep;
}

// The name's last component, for the three-argument visitor's rules.
std::string_view lastName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t s = p.rfind('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

// The seams of the walks of a test, kept until its end: a thread left
// running by a walk that returned would call one late (counted there)
// rather than a seam already destroyed.
std::vector<std::unique_ptr<SharedFs>>& spentSeams() {
  static std::vector<std::unique_ptr<SharedFs>> seams;
  return seams;
}

using Rules = std::function<void(SharedFs&)>;

// Walks root once with the option set, threads, form, cancellation and the
// seam's rules; records what the caller sees and every broken promise.
Outcome walkOnce(const std::string& root, const Combo& c, std::size_t threads, Form form, const Cancel& cancel = {},
                 const Rules& setup = nullptr, bool countDescriptors = true) {
  Outcome out;
  spentSeams().push_back(std::make_unique<SharedFs>(root));
  SharedFs& fs = *spentSeams().back();
  if (setup) setup(fs);
  const std::thread::id me = std::this_thread::get_id();
  std::atomic<int> inside{0};
  bool over = false;  // the visitor ended the walk
  bool cutNext = false;  // the cancellation's cut is made by the next call here
  long visitsMade = 0, prunesMade = 0;
  auto problem = [&](const std::string& what) {
    if (out.problems.find(what) == std::string::npos) out.problems += what + "\n";
  };
  auto enter = [&](const char* who) {
    if (std::this_thread::get_id() != me) problem(std::string(who) + " called off the caller's thread");
    if (inside.fetch_add(1) != 0) problem(std::string(who) + " called while another call is running");
    if (over) problem(std::string(who) + " called after the walk was ended");
    if (cutNext) {
      fs.cut();
      cutNext = false;
    }
  };

  auto prune = [&](walker::Entry& e) {
    enter("prune");
    ++prunesMade;
    Prune p = Prune::keep;
    std::string line = "prune " + std::to_string(e.depth()) + " " + std::string(e.path());
    if (c.prune) {
      if (c.lazyStat && asks(e.name(), 5)) line += infoLine(e.info());
      const std::uint32_t h = pathHash(e.name()) % 11;
      p = h == 0 ? Prune::entry : h == 1 ? Prune::contents : Prune::keep;
    }
    if (prunesMade == cancel.at && cancel.act == Act::pruneEntry) p = Prune::entry;
    if (prunesMade == cancel.at && cancel.act == Act::pruneContents) p = Prune::contents;
    if (prunesMade == cancel.at && p != Prune::keep) cutNext = true;
    out.visits.push_back(line + " -> " + std::to_string(static_cast<int>(p)));
    inside.fetch_sub(1);
    return p;
  };

  // Asked from any thread, several at once: it records nothing.
  std::atomic<bool> unterminated{false};
  auto pruneName = [&](std::string_view name) {
    if (name.data()[name.size()] != '\0') unterminated = true;
    const Prune p = byNameHash(name);
    if (c.pruneName != NameRule::twoMinded || std::this_thread::get_id() == me) return p;
    return p == Prune::keep ? Prune::entry : Prune::keep;
  };

  walker::Options o;
  o.dirVisit = c.dirVisit;
  o.minDepth = c.minDepth;
  o.maxDepth = c.maxDepth;
  if (c.prune || cancel.act == Act::pruneEntry || cancel.act == Act::pruneContents) o.prune = prune;
  o.oneFileSystem = c.oneFileSystem;
  o.order = c.order;
  if (c.less == Less::byLength) o.less = byLength;
  if (c.less == Less::reverse) o.less = reverse;
  if (c.less == Less::noOrder) o.less = noOrder;
  o.lazyStat = c.lazyStat;
  o.followLinks = c.followLinks;
  if (c.pruneName != NameRule::none) o.pruneName = pruneName;
  o.threads = threads;

  // The visitor's result at this visit.
  auto decide = [&](std::string_view name, bool dir) {
    ++visitsMade;
    walker::Error r;
    const bool now = visitsMade == cancel.at;
    if (cancel.act == Act::skipDir && now) r = walker::Error::skipDir();
    if (cancel.act == Act::skipDir && now) cutNext = true;
    if (cancel.act == Act::stop && now) r = walker::Error::stop();
    if (cancel.act == Act::fail && now) r = walker::Error::message("the visitor says no");
    if (cancel.act == Act::skipMany && ((dir && pathHash(name) % 3 == 0) || pathHash(name) % 53 == 0))
      r = walker::Error::skipDir();
    if (r.isStop() || r) over = true;
    return r;
  };
  auto entryLine = [&](walker::Entry& e) {
    std::string l = std::to_string(e.depth()) + (e.isPost() ? " post " : " pre ") + std::to_string(e.type()) + " " +
                    std::string(e.path()) + " name=" + std::string(e.name()) +
                    " infoErr=" + std::to_string(e.infoError());
    if (!c.lazyStat || asks(e.name(), 3)) l += infoLine(e.info()) + " then infoErr=" + std::to_string(e.infoError());
    return l + errLine(e.error());
  };
  auto onEntry = [&](walker::Entry& e) {
    enter("visitor");
    out.visits.push_back(entryLine(e));
    walker::Error r = decide(e.name(), e.isDir() && !e.isPost());
    inside.fetch_sub(1);
    return r;
  };
  auto onPlain = [&](std::string_view path, const walker::FileInfo* info, walker::Error err) {
    enter("visitor");
    out.visits.push_back(std::string(path) + infoLine(info) + errLine(err));
    walker::Error r = decide(lastName(path), info != nullptr && info->isDir());
    inside.fetch_sub(1);
    return r;
  };

  const int fdsBefore = countDescriptors ? testing_tree::openDescriptors() : 0;
  walker::Error result;
  switch (form) {
    case Form::entry: result = walker::walkTree(root, onEntry, o, fs); break;
    case Form::plain: result = walker::walkTree(root, onPlain, o, fs); break;
    case Form::system: result = walker::walkTree(root, onEntry, o); break;
    case Form::range: {
      walker::Entries entries(root, o, fs);
      for (walker::Entry& e : entries) {
        enter("loop body");
        out.visits.push_back(entryLine(e));
        walker::Error r = decide(e.name(), e.isDir() && !e.isPost());
        inside.fetch_sub(1);
        if (cancel.act == Act::breakLoop && visitsMade == cancel.at) {
          out.result = "broke";
          over = true;
          break;
        }
        if (r.isSkipDir()) entries.skipDir();
        if (r.isStop() || r) {
          entries.stop();
          fs.cut();  // stop() has returned: the work is cut
        }
      }
      break;  // the range is destroyed here: the walk is over
    }
  }
  fs.end();
  if (unterminated) problem("pruneName given a name without a NUL after it");
  if (out.result.empty()) out.result = result ? "failed: " + result.message() : "none";
  if (countDescriptors && testing_tree::openDescriptors() != fdsBefore) problem("descriptors left open");
  if (form != Form::system) {
    if (fs.openNow() != 0) problem("handles left open: " + std::to_string(fs.openNow()));
    if (fs.openMost() > effective(threads))
      problem("handles open at once: " + std::to_string(fs.openMost()) + " for " + std::to_string(threads) +
              " threads");
    if (fs.perThreadMost() > 1) problem("one thread held " + std::to_string(fs.perThreadMost()) + " handles");
    if (fs.strays() != 0) problem("reads or closes of descriptors never opened");
    if (fs.probes() > (fs.interrupts ? 4 : 1)) problem("openat2 probed " + std::to_string(fs.probes()) + " times");
    out.offCaller = static_cast<std::size_t>(fs.offCaller());
  }
  return out;
}

// The first difference of two outcomes, or "".
std::string difference(const Outcome& want, const Outcome& got) {
  const std::size_t n = std::min(want.visits.size(), got.visits.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (want.visits[i] != got.visits[i])
      return "visit " + std::to_string(i) + " of " + std::to_string(want.visits.size()) + ":\n  sequential: " +
             want.visits[i] + "\n  parallel:   " + got.visits[i];
  }
  if (want.visits.size() != got.visits.size())
    return "sequential " + std::to_string(want.visits.size()) + " visits, parallel " +
           std::to_string(got.visits.size()) + "; next: " +
           (want.visits.size() > n ? want.visits[n] : got.visits[n]);
  if (want.result != got.result) return "result: sequential " + want.result + ", parallel " + got.result;
  return "";
}

// The paths a walk's seam was called on (with keepCalls).
std::set<std::string> pathsCalled(const SharedFs& fs) {
  std::set<std::string> paths;
  for (const auto& [call, n] : fs.calls()) paths.insert(call.substr(call.find(' ') + 1));
  return paths;
}

// The work a walk started below its cut once the cut was made: calls on
// paths the sequential walk never reaches (what is below a skip, a prune,
// a stop), beyond what each thread had in flight then (one directory's
// open, one name's metadata): "" where none.
std::string pastCut(const std::set<std::string>& reached, const SharedFs& fs) {
  std::map<std::thread::id, std::pair<int, int>> perThread;  // opens, metadata
  int beyond = 0;
  std::string first;
  for (const SharedFs::Made& m : fs.sinceCut()) {
    if (reached.count(m.path) != 0) continue;
    auto& [opens, metadata] = perThread[m.thread];
    int* n = m.op == Call::lstat || m.op == Call::stat                                 ? &metadata
             : m.op == Call::open || m.op == Call::openPlain || m.op == Call::openFollow ? &opens
                                                                                         : nullptr;
    if (n == nullptr || ++*n <= 1) continue;
    if (++beyond == 1)
      first = std::string(testing_tree::callName(m.op)) + " " + m.path +
              (m.thread == std::this_thread::get_id() ? " by the caller" : " by a worker");
  }
  if (beyond == 0) return "";
  return std::to_string(beyond) + " calls started below the cut after it, past one directory and one name a thread; " +
         "the first: " + first;
}

// Compares the walk at each thread count with the walk on the caller's
// thread alone. A real tree may change between two walks: where they
// differ, the sequential walk is taken again, and only a difference that
// stays while the sequential walk repeats itself counts.
std::string compare(const std::string& root, bool real, const Combo& c, const std::vector<std::size_t>& threads,
                    Form form, const Cancel& cancel = {}, const Rules& seqRules = nullptr,
                    const Rules& parRules = nullptr, bool countDescriptors = true) {
  // Where the cancellation cuts, the sequential walk's calls tell what lies
  // below the cut: the paths it never reaches. Not so for a prune by name
  // that answers the workers otherwise than the caller: what they read ahead
  // for nothing is its doing, not the cut's.
  const bool cuts = (cancel.act == Act::skipDir || cancel.act == Act::stop || cancel.act == Act::fail ||
                     cancel.act == Act::pruneEntry || cancel.act == Act::pruneContents) &&
                    c.pruneName != NameRule::twoMinded;
  const Rules seq = !cuts ? seqRules : [seqRules](SharedFs& fs) {
    if (seqRules) seqRules(fs);
    fs.keepCalls = true;
  };
  Outcome want = walkOnce(root, c, 1, form, cancel, seq, countDescriptors);
  std::set<std::string> reached = pathsCalled(*spentSeams().back());
  const std::string head = std::string(c.name) + ", " + formName(form) + ", ";
  if (!want.problems.empty()) return head + "sequential walk: " + want.problems;
  // A cancellation past the walk's last visit is none: whole walks are the
  // table's.
  if (cancel.act != Act::none && cancel.act != Act::skipMany && cancel.at > static_cast<long>(want.visits.size()))
    return "";
  for (std::size_t th : threads) {
    std::string d;
    for (int attempt = 0; attempt < (real ? 3 : 1); ++attempt) {
      const Outcome got = walkOnce(root, c, th, form, cancel, parRules ? parRules : seqRules, countDescriptors);
      d = got.problems.empty() ? difference(want, got) : got.problems;
      if (d.empty() && cuts) d = pastCut(reached, *spentSeams().back());
      if (d.empty() || !real) break;
      Outcome again = walkOnce(root, c, 1, form, cancel, seq, countDescriptors);
      if (difference(want, again).empty()) break;  // the tree holds still: the difference is the walk's
      want = std::move(again);
      reached = pathsCalled(*spentSeams().back());
    }
    if (!d.empty()) return head + std::to_string(th) + " threads: " + d;
  }
  return "";
}

// Each test ends with no call made to any of its seams after its walk.
class Parallel : public ::testing::Test {
 protected:
  void TearDown() override {
    long late = 0;
    for (const auto& fs : spentSeams()) late += fs->late();
    EXPECT_EQ(late, 0) << "calls made after the walk returned";
    spentSeams().clear();
  }
};

// ---- Parallel against sequential: the table.

struct TableCase {
  Kind kind;
  Combo combo;
  friend void PrintTo(const TableCase& c, std::ostream* os) { *os << kindName(c.kind) << " " << c.combo.name; }
};

class ParallelTable : public Parallel, public ::testing::WithParamInterface<TableCase> {};

TEST_P(ParallelTable, SameAsSequential) {
  const TableCase& p = GetParam();
  Subject s(p.kind);
  if (!s.skip().empty()) WALK_SKIP(s.skip());
  // Both forms at every thread count; the three-argument visitor and the
  // real system without a seam at two.
  const std::pair<Form, std::vector<std::size_t>> runs[] = {
      {Form::entry, allThreads}, {Form::range, allThreads}, {Form::plain, {2, 0}}, {Form::system, {7, 15}}};
  for (const auto& [form, threads] : runs) {
    if (quick() && (form == Form::plain || form == Form::system)) continue;
    EXPECT_EQ(compare(s.root(), s.real(), p.combo, threads, form), "");
    if (HasFailure()) return;  // the first difference says it all
  }
}

std::vector<TableCase> tableCases() {
  std::vector<TableCase> v;
  for (Kind k : {Kind::mixed, Kind::wide, Kind::deep, Kind::bushy, Kind::usrInclude, Kind::etc})
    for (const Combo& c : combos) v.push_back({k, c});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Trees, ParallelTable, ::testing::ValuesIn(tableCases()), [](const auto& info) {
  return std::string(kindName(info.param.kind)) + "_" + info.param.combo.name;
});

// ---- Faults chosen per operation and path.

// Every lstat, open or read of a path whose hash says so fails; a rule of
// the seam, the same whatever thread makes the call or when.
int denied(const CallSite& c) {
  if (c.path == "R") return 0;
  const std::uint32_t h = pathHash(c.path);
  switch (c.op) {
    case Call::lstat: return h % 13 == 0 ? EACCES : h % 29 == 1 ? ENOENT : 0;
    case Call::open:
    case Call::openPlain:
    case Call::openFollow: return h % 7 == 0 ? EACCES : 0;
    case Call::read: return c.nth == 1 && h % 5 == 0 ? EIO : c.nth == 0 && h % 17 == 2 ? ENOMEM : 0;
    case Call::close: return h % 19 == 0 ? EIO : 0;
    default: return 0;
  }
}
// One to three EINTRs before every call, reads counted by their place.
int storm(const CallSite& c) { return 1 + static_cast<int>((pathHash(c.path) + static_cast<unsigned>(c.nth)) % 3); }

bool isOpen(Call op) { return op == Call::open || op == Call::openPlain || op == Call::openFollow; }

struct FaultPlan {
  const char* name;
  Rules setup;
  // The faults leave the result as without them: the parallel walk is
  // compared with the sequential walk without faults.
  bool clean;
  friend void PrintTo(const FaultPlan& p, std::ostream* os) { *os << p.name; }
};

const std::vector<FaultPlan> plans = {
    {"denied",
     [](SharedFs& fs) {
       fs.fault = denied;
       fs.readLimit = 2048;
     },
     false},
    {"descriptors_and_memory_per_path",
     [](SharedFs& fs) {
       fs.fault = [](const CallSite& c) {
         const std::uint32_t h = pathHash(c.path) % 23;
         if (isOpen(c.op) && c.path != "R") return h == 0 ? EMFILE : h == 1 ? ENFILE : 0;
         return c.op == Call::lstat && h == 2 ? ENOMEM : 0;
       };
     },
     false},
    {"eintr_storm",
     [](SharedFs& fs) {
       fs.interrupts = storm;
       fs.readLimit = 1024;
     },
     true},
    {"eintr_storm_and_denied",
     [](SharedFs& fs) {
       fs.fault = denied;
       fs.interrupts = storm;
       fs.readLimit = 1024;
     },
     false},
    {"close_interrupted", [](SharedFs& fs) { fs.interrupts = [](const CallSite& c) { return c.op == Call::close ? 1 : 0; }; },
     true},
    // A worker out of descriptors (EMFILE, ENFILE) at every open: the
    // caller must do the work itself, and nothing changes.
    {"workers_out_of_descriptors",
     [](SharedFs& fs) {
       fs.fault = [](const CallSite& c) {
         if (c.caller || !isOpen(c.op)) return 0;
         return pathHash(c.path) % 2 == 0 ? EMFILE : ENFILE;
       };
     },
     true},
    // The same at some opens only, with a storm: workers that fail now and then.
    {"workers_sometimes_out_of_descriptors",
     [](SharedFs& fs) {
       fs.fault = [](const CallSite& c) { return !c.caller && isOpen(c.op) && pathHash(c.path) % 3 == 0 ? EMFILE : 0; };
       fs.interrupts = storm;
     },
     true},
    {"openat2_refused", [](SharedFs& fs) { fs.fault = [](const CallSite& c) { return c.op == Call::open ? ENOSYS : 0; }; },
     true},
    {"openat2_and_probe_eperm",
     [](SharedFs& fs) {
       fs.fault = [](const CallSite& c) { return c.op == Call::open || c.op == Call::probe ? EPERM : 0; };
     },
     true},
    // EPERM from openat2 at some directories, the probe saying it works:
    // those directories fail, and openat2 stays for the others.
    {"openat2_eperm_some_directories",
     [](SharedFs& fs) {
       fs.fault = [](const CallSite& c) { return c.op == Call::open && pathHash(c.path) % 9 == 0 ? EPERM : 0; };
     },
     false},
};

struct FaultCase {
  Kind kind;
  FaultPlan plan;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << kindName(c.kind) << " " << c.plan.name; }
};

class ParallelFaults : public Parallel, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ParallelFaults, SameAsSequentialUnderTheSameFaults) {
  const FaultCase& p = GetParam();
  Subject s(p.kind);
  for (const char* name : {"defaults", "both", "prune_post_lazy", "as_read", "custom_no_order", "lazy", "follow",
                           "min_1_max_3_both"}) {
    const Combo& c = combo(name);
    for (Form form : {Form::entry, Form::range}) {
      // The faults met by both walks; for a clean plan the sequential
      // walk meets none at all.
      const Rules seq = p.plan.clean ? Rules() : p.plan.setup;
      EXPECT_EQ(compare(s.root(), false, c, someThreads, form, {}, seq, p.plan.setup), "") << p.plan.name;
      if (HasFailure()) return;
    }
  }
}

std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> v;
  for (Kind k : {Kind::mixed, Kind::wide, Kind::deep, Kind::bushy})
    for (const FaultPlan& p : plans) v.push_back({k, p});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Trees, ParallelFaults, ::testing::ValuesIn(faultCases()), [](const auto& info) {
  return std::string(kindName(info.param.kind)) + "_" + info.param.plan.name;
});

// The faults of a plan do reach the walk: a check of the rules themselves.
TEST_F(Parallel, FaultRulesAreMet) {
  Subject s(Kind::bushy);
  const Outcome clean = walkOnce(s.root(), combo("defaults"), 1, Form::entry);
  const Outcome faulty = walkOnce(s.root(), combo("defaults"), 1, Form::entry, {}, plans[0].setup);
  std::string all;
  for (const std::string& l : faulty.visits) all += l + "\n";
  for (const char* f : {"!lstat:EACCES", "!lstat:ENOENT", "!open:EACCES", "!read:EIO", "!read:ENOMEM", "!close:EIO"})
    EXPECT_NE(all.find(f), std::string::npos) << f;
  EXPECT_LT(faulty.visits.size(), clean.visits.size());
}

// ---- Cancellation at chosen points.

struct CancelCase {
  Kind kind;
  Act act;
  const char* name;
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << kindName(c.kind) << " " << c.name; }
};

class ParallelCancel : public Parallel, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(ParallelCancel, SameVisitsAndNothingLeft) {
  const CancelCase& p = GetParam();
  Subject s(p.kind);
  std::vector<Form> forms = {Form::entry, Form::range};
  if (p.act == Act::breakLoop) forms = {Form::range};
  if (p.act == Act::skipDir || p.act == Act::stop || p.act == Act::fail) forms.push_back(Form::plain);
  const std::vector<long> ats = p.act == Act::skipMany ? std::vector<long>{0} : std::vector<long>{1, 2, 7, 60, 600, 3000};
  // The fewest workers and many: what each cut leaves running is counted.
  const std::vector<std::size_t> threads = {2, 15};
  for (const char* name : {"defaults", "both"}) {
    for (long at : ats) {
      for (Form form : forms) {
        EXPECT_EQ(compare(s.root(), false, combo(name), threads, form, {p.act, at}), "") << p.name << " at " << at;
        if (HasFailure()) return;
      }
    }
  }
}

std::vector<CancelCase> cancelCases() {
  const std::pair<Act, const char*> acts[] = {{Act::skipDir, "skip_dir"},         {Act::stop, "stop"},
                                              {Act::fail, "failure"},            {Act::breakLoop, "break"},
                                              {Act::pruneEntry, "prune_entry"},  {Act::pruneContents, "prune_contents"},
                                              {Act::skipMany, "skip_many"}};
  std::vector<CancelCase> v;
  for (Kind k : {Kind::wide, Kind::deep, Kind::bushy})
    for (const auto& [act, name] : acts) v.push_back({k, act, name});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Trees, ParallelCancel, ::testing::ValuesIn(cancelCases()), [](const auto& info) {
  return std::string(kindName(info.param.kind)) + "_" + info.param.name;
});

// ---- The parallel walk's calls.

// The calls a walk made, but how many reads a directory took: that
// depends on the room of the buffer it was read into, which differs from
// one thread to another.
std::map<std::string, int> callsMade(const SharedFs& fs) {
  std::map<std::string, int> calls = fs.calls();
  for (auto& [call, n] : calls)
    if (call.starts_with("read ")) n = 1;
  return calls;
}

// The calls a whole walk of root makes at threads against those of the
// sequential walk: "" where each is made as often, in any order.
std::string callDifference(const std::string& root, const Combo& c, std::size_t threads) {
  auto keep = [](SharedFs& fs) { fs.keepCalls = true; };
  walkOnce(root, c, 1, Form::entry, {}, keep);
  const std::map<std::string, int> want = callsMade(*spentSeams().back());
  walkOnce(root, c, threads, Form::entry, {}, keep);
  const std::map<std::string, int> got = callsMade(*spentSeams().back());
  std::string d;
  for (const auto& [call, n] : want) {
    auto it = got.find(call);
    const int m = it == got.end() ? 0 : it->second;
    if (m != n) d += call + ": " + std::to_string(n) + " sequential, " + std::to_string(m) + " parallel\n";
  }
  for (const auto& [call, n] : got)
    if (want.count(call) == 0) d += call + ": 0 sequential, " + std::to_string(n) + " parallel\n";
  if (d.size() > 1500) d.resize(1500);
  return d.empty() ? "" : std::string(c.name) + ", " + std::to_string(threads) + " threads:\n" + d;
}

class ParallelCalls : public Parallel, public ::testing::WithParamInterface<Combo> {};

// A whole walk makes each call as often as the sequential walk does, in
// another order at most: nothing read twice, nothing left unread, and what
// the options say is never opened (a directory at the maximum depth, one
// pruned, a loop) is not opened ahead either.
TEST_P(ParallelCalls, SameAsSequential) {
  for (Kind k : {Kind::mixed, Kind::wide, Kind::deep, Kind::bushy}) {
    Subject s(k);
    for (std::size_t threads : someThreads) {
      EXPECT_EQ(callDifference(s.root(), GetParam(), threads), "") << kindName(k);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Combos, ParallelCalls,
                         ::testing::Values(combo("defaults"), combo("both"), combo("max_depth_2"),
                                           combo("min_1_max_3_both"), combo("prune"), combo("prune_post_lazy"),
                                           combo("as_read"), combo("custom_no_order"), combo("lazy"),
                                           combo("follow"), combo("follow_both_lazy_prune"), combo("prune_name"),
                                           combo("prune_name_post_lazy_xdev_max_3"),
                                           combo("prune_name_and_prune_both_lazy_follow")),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Loops, ParallelCalls, ::testing::Values(combo("follow_max_3_both")),
                         [](const auto& info) { return std::string(info.param.name); });

// The threads of /proc/self/task.
int tasks() { return testing_tree::threadsNow(); }

// A tree of three entries gains nothing from threads: none is started.
TEST_F(Parallel, SmallTreeStartsNoThread) {
  Lines l;
  for (int d = 0; d < 10; ++d) {
    l.push_back("d d" + std::to_string(d));
    for (int f = 0; f < 150; ++f) l.push_back("f d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  Tree t(l);
  const int before = tasks();
  int most = 0;
  SharedFs fs(t.root());
  fs.engageAt = walker::detail::namesBeforeThreads;  // the library's own
  walker::Options o;
  o.threads = 15;
  walker::walkTree(t.root(), [&](walker::Entry&) {
    most = std::max(most, tasks());
    return walker::Error();
  }, o, fs);
  EXPECT_EQ(most, before);
  EXPECT_EQ(fs.threads(), 1u);
  EXPECT_EQ(fs.offCaller(), 0);
}

// A tree of 781 directories does use the workers: otherwise every
// comparison here would hold of the sequential walk alone.
TEST_F(Parallel, BigTreeUsesWorkers) {
  Subject s(Kind::bushy);
  for (Form form : {Form::entry, Form::range}) {
    const Outcome o = walkOnce(s.root(), combo("defaults"), 7, form);
    EXPECT_GT(o.offCaller, 0u) << formName(form);
    EXPECT_EQ(o.problems, "");
  }
  // And so does one past the names read before the first worker.
  Subject wide(Kind::wide);
  const Outcome o = walkOnce(wide.root(), combo("defaults"), 7, Form::entry, {},
                             [](SharedFs& fs) { fs.engageAt = walker::detail::namesBeforeThreads; });
  EXPECT_GT(o.offCaller, 0u);
  EXPECT_EQ(o.problems, "");
}

// The root reached through a link: openat2 refuses it, and would refuse
// every directory below it too. The walk gives openat2 up for all its
// threads at once, wherever it first met the link, and walks the tree.
TEST_F(Parallel, RootBelowALink) {
  Subject s(Kind::bushy);
  const std::string root = s.root();
  const std::string link = root + ".up";
  const std::size_t slash = root.rfind('/');
  ASSERT_EQ(symlink(root.substr(0, slash).c_str(), link.c_str()), 0);
  const std::string via = link + root.substr(slash);
  for (std::size_t engage : {std::size_t{0}, std::size_t{1}, walker::detail::namesBeforeThreads}) {
    const Rules rules = [engage](SharedFs& fs) { fs.engageAt = engage; };
    EXPECT_EQ(compare(via, false, combo("defaults"), someThreads, Form::entry, {}, rules), "") << engage;
    EXPECT_EQ(compare(via, false, combo("lazy"), {7}, Form::range, {}, rules), "") << engage;
  }
  EXPECT_EQ(compare(via, false, combo("both"), {2, 15}, Form::system), "");
  // Not the same failure everywhere: no directory fails to open.
  for (const std::string& v : walkOnce(via, combo("defaults"), 15, Form::entry).visits)
    EXPECT_EQ(v.find("!open"), std::string::npos) << v;
  unlink(link.c_str());
}

// ---- In a child process: another user, mounts, limits.

// Runs body in a child; "" when it reports no difference. A child that
// cannot set itself up reports "skip: why".
std::string inChild(const std::function<std::string()>& body) {
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) { return body(); });
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
    return "child ended with status " + std::to_string(r.status) + ": " + r.out;
  return r.out;
}

// The table of option sets at several thread counts in this process.
std::string compareAll(const std::string& root, const std::vector<const char*>& names,
                       const std::vector<std::size_t>& threads, bool real, bool countDescriptors = true) {
  for (const char* n : names) {
    std::string d = compare(root, real, combo(n), threads, Form::entry, {}, nullptr, nullptr, countDescriptors);
    if (!d.empty()) return d;
  }
  return "";
}

const std::vector<const char*> someCombos = {"defaults", "both", "prune_post_lazy", "as_read", "lazy", "follow"};

// As an unprivileged user (nobody, changed to as root): directories that
// cannot be read or searched, in a fixture and in /etc.
TEST_F(Parallel, AsUnprivilegedUser) {
  Subject s(Kind::bushy);
  int n = 0;
  // Every fifth directory unreadable, every fifth another unsearchable.
  std::function<void(const std::string&)> mark = [&](const std::string& rel) {
    for (int d = 0; d < 5; ++d) {
      const std::string sub = rel + "d" + std::to_string(d);
      if (sub.size() > 12) return;
      mark(sub + "/");
      ++n;
      if (n % 5 == 0) s.tree().add("dm " + sub + " 0311");
      if (n % 5 == 1) s.tree().add("dm " + sub + " 0644");
    }
  };
  mark("");
  const std::string got = inChild([&]() -> std::string {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
      return "could not change to nobody";
    std::string d = compareAll(s.root(), someCombos, {2, 7, 15, 0}, false);
    if (d.empty()) d = compareAll("/etc", {"defaults", "lazy", "follow"}, {2, 7, 15}, true);
    // The failures are there to be met.
    const Outcome o = walkOnce(s.root(), combo("defaults"), 1, Form::entry);
    std::string all;
    for (const std::string& l : o.visits) all += l;
    if (all.find("!open:EACCES") == std::string::npos || all.find("!lstat:EACCES") == std::string::npos)
      d += "no permission failure met";
    return d;
  });
  EXPECT_EQ(got, "");
}

// One file system: tmpfs mounted at two directories of the tree, in a
// private mount namespace.
TEST_F(Parallel, OneFileSystemOverMounts) {
  if (geteuid() != 0) WALK_SKIP("needs root for a private mount namespace");
  Subject s(Kind::bushy);
  const std::string got = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: no private mount namespace";
    for (const char* at : {"d1", "d2/d0"}) {
      const std::string p = s.tree().path(at);
      if (mount("walktest", p.c_str(), "tmpfs", 0, nullptr) != 0) return "skip: no tmpfs";
      for (int i = 0; i < 40; ++i) {
        const std::string sub = p + "/m" + std::to_string(i);
        mkdir(sub.c_str(), 0755);
        close(open((sub + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      }
    }
    std::string d = compareAll(s.root(), {"one_file_system", "one_file_system_lazy_both", "defaults", "follow"},
                               {2, 7, 15, 0}, false);
    // Another file system's directory is not opened ahead either.
    for (const char* n : {"one_file_system", "one_file_system_lazy_both"})
      for (std::size_t threads : {2, 15}) d += callDifference(s.root(), combo(n), threads);
    return d;
  });
  if (got.starts_with("skip: ")) WALK_SKIP(got.substr(6));
  EXPECT_EQ(got, "");
}

// The child's descriptors: 0, 1 (the pipe back) and 2 alone.
void keepThreeDescriptors(int& fd) {
  if (dup2(fd, 1) != 1) _exit(3);
  fd = 1;
  close_range(3, ~0U, 0);
  for (int held : {0, 2})
    if (fcntl(held, F_GETFD) < 0 && open("/dev/null", O_RDWR) != held) _exit(3);
}

void setLimit(int resource, rlim_t value) {
  struct rlimit r = {value, value};
  if (setrlimit(resource, &r) != 0) _exit(5);
}

// Starts the walk's workers once in this process before a child lowers
// RLIMIT_NOFILE: UndefinedBehaviorSanitizer checks a thread's state object
// by its dynamic type the first time it meets it, and tells readable
// memory through a pipe, which it cannot make without two descriptors to
// spare; the child inherits what the check has learnt.
void startWorkersOnce(const std::string& root) {
  const Outcome o = walkOnce(root, combo("defaults"), 2, Form::entry);
  ASSERT_GT(o.offCaller, 0u);
}

// With RLIMIT_NOFILE leaving no descriptor beyond 0, 1 and 2, then one, two
// and three, fewer than the threads: the parallel walk equals the
// sequential walk under the same limit, which with one to spare is the
// whole walk.
TEST_F(Parallel, FewDescriptors) {
  for (Kind k : {Kind::deep, Kind::bushy, Kind::wide}) {
    Subject s(k);
    const Outcome whole = walkOnce(s.root(), combo("defaults"), 1, Form::entry);
    startWorkersOnce(s.root());
    for (rlim_t limit : {3, 4, 5, 6}) {
      const testing_tree::ChildRun r = testing_tree::runInChild([&](int& fd) {
        keepThreeDescriptors(fd);
        setLimit(RLIMIT_NOFILE, limit);
        std::string d = compareAll(s.root(), {"defaults", "both", "lazy", "follow"}, {2, 7, 15, 0}, false, false);
        const Outcome o = walkOnce(s.root(), combo("defaults"), 7, Form::entry, {}, nullptr, false);
        if (limit > 3 && !difference(whole, o).empty()) d += "\nnot the whole walk: " + difference(whole, o);
        if (limit == 3 && (o.visits.size() != 1 || o.visits[0].find("!open:EMFILE") == std::string::npos))
          d += "\nthe root not visited with EMFILE";
        return d;
      });
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "") << kindName(k) << ", RLIMIT_NOFILE " << limit;
    }
  }
}

// One descriptor to spare, in many fresh processes: each walk's first
// workers are the process's first threads, whose first allocations the C
// library may serve with a descriptor of its own for a moment (it reads
// the number of CPUs for its arenas). The walk's result stays the
// sequential walk's in every one.
TEST_F(Parallel, OneDescriptorToSpareInFreshProcesses) {
  Subject s(Kind::wide);
  const Outcome whole = walkOnce(s.root(), combo("defaults"), 1, Form::entry);
  startWorkersOnce(s.root());
  int differ = 0;
  std::string first;
  for (int i = 0; i < 200; ++i) {
    const testing_tree::ChildRun r = testing_tree::runInChild([&](int& fd) {
      keepThreeDescriptors(fd);
      setLimit(RLIMIT_NOFILE, 4);
      const Outcome o = walkOnce(s.root(), combo("defaults"), 15, Form::entry, {}, nullptr, false);
      return difference(whole, o) + o.problems;
    });
    ASSERT_EQ(r.status, 0);
    if (!r.out.empty() && differ++ == 0) first = r.out;
  }
  EXPECT_EQ(differ, 0) << "of 200 walks; the first:\n" << first;
}

// Refuses the creation of threads: clone3 fails with ENOSYS (the C library
// then takes clone), clone with CLONE_THREAD with EAGAIN; processes may
// still be made.
bool refuseThreads() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// Whether a thread can be started now.
bool threadStarts() {
  pthread_t t;
  if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return false;
  pthread_join(t, nullptr);
  return true;
}

struct NoThreadCase {
  const char* name;
  // Makes it so no thread can start; "" or "skip: why".
  std::function<std::string()> restrict;
  // A thread may still start on a stack the C library kept from an earlier
  // thread of this process (before the fork): then the case is passed over.
  bool cachedStacks = false;
};

// Where no thread can be started, the walk is still complete: the same as
// the sequential walk.
TEST_F(Parallel, NoThreadCanStart) {
  const NoThreadCase cases[] = {
      {"RLIMIT_NPROC as an unprivileged user",
       []() -> std::string {
         // Root is not held to RLIMIT_NPROC: as root, change to nobody.
         if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
           return "could not change to nobody";
         setLimit(RLIMIT_NPROC, 0);
         return "";
       }},
      {"a seccomp filter refusing clone of threads",
       []() -> std::string { return refuseThreads() ? "" : "skip: no seccomp filter"; }},
      // A limit on the address space leaving no room for a worker's small
      // stack leaves none for the walk either: lowmem_test has those limits.
  };
  for (const NoThreadCase& c : cases) {
    for (Kind k : {Kind::bushy, Kind::wide, Kind::deep}) {
      Subject s(k);
      const std::string got = inChild([&]() -> std::string {
        const Outcome whole = walkOnce(s.root(), combo("defaults"), 1, Form::entry);
        const Outcome wholeBoth = walkOnce(s.root(), combo("both"), 1, Form::range);
        if (std::string why = c.restrict(); !why.empty()) return why;
        if (threadStarts())
          return c.cachedStacks ? "skip: a thread still starts, on a stack kept from an earlier thread"
                                : "a thread still starts";
        for (std::size_t threads : {2, 7, 15, 0}) {
          const Outcome o = walkOnce(s.root(), combo("defaults"), threads, Form::entry);
          if (std::string d = difference(whole, o) + o.problems; !d.empty()) return std::to_string(threads) + " threads: " + d;
          const Outcome r = walkOnce(s.root(), combo("both"), threads, Form::range);
          if (std::string d = difference(wholeBoth, r) + r.problems; !d.empty())
            return std::to_string(threads) + " threads, range: " + d;
        }
        return "";
      });
      if (got.starts_with("skip: ")) {
        std::printf("%s: %s\n", c.name, got.c_str() + 6);
        continue;
      }
      EXPECT_EQ(got, "") << c.name << ", " << kindName(k);
    }
  }
}


// ---- What the walk leaves running once it is ended, and who does the work.

// Directories of a few files each under one root: after the first few
// entries, the work ahead is everything below the rest of the root.
Lines flatDirs(int dirs, int files) {
  Lines l;
  char name[32];
  for (int i = 0; i < dirs; ++i) {
    std::snprintf(name, sizeof name, "d%05d", i);
    l.push_back(std::string("d ") + name);
    for (int f = 0; f < files; ++f) l.push_back(std::string("f ") + name + "/f" + std::to_string(f));
  }
  return l;
}

// stop() on the range ends the work ahead before it returns: not one call
// is made after it, though the range lives on; a break leaves the range
// walking until it is destroyed, a visitor's stop until walkTree returns,
// and nothing runs after either. Each ends the walk once the workers are
// at work; the pause after gives one left running the time to show itself.
TEST_F(Parallel, StopEndsTheWorkAtOnce) {
  Tree t(flatDirs(2000, 1));
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  // At the tenth entry, once a worker has made a call: true to end there.
  const auto tenth = [](int n, const SharedFs& fs) {
    if (n != 10) return false;
    while (fs.offCaller() == 0) std::this_thread::yield();  // the root's chunks wait for them
    return true;
  };
  for (std::size_t threads : {std::size_t{4}, std::size_t{15}}) {
    walker::Options o;
    o.threads = threads;
    {
      spentSeams().push_back(std::make_unique<SharedFs>(t.root()));
      SharedFs& fs = *spentSeams().back();
      walker::Entries entries(t.root(), o, fs);
      int n = 0;
      for (walker::Entry& e : entries) {
        (void)e;
        if (tenth(++n, fs)) {
          entries.stop();
          fs.cut();
          pause();
        }
      }
      EXPECT_EQ(n, 10);
      EXPECT_EQ(fs.sinceCut().size(), 0u) << threads << " threads: calls after stop() returned, the range alive";
    }
    {
      spentSeams().push_back(std::make_unique<SharedFs>(t.root()));
      SharedFs& fs = *spentSeams().back();
      {
        walker::Entries entries(t.root(), o, fs);
        int n = 0;
        for (walker::Entry& e : entries) {
          (void)e;
          if (tenth(++n, fs)) break;
        }
      }
      fs.end();
      pause();
      EXPECT_EQ(fs.late(), 0) << threads << " threads: calls after the range broken out of was destroyed";
    }
    {
      spentSeams().push_back(std::make_unique<SharedFs>(t.root()));
      SharedFs& fs = *spentSeams().back();
      int n = 0;
      const walker::Error r = walker::walkTree(t.root(), [&](walker::Entry&) {
        return tenth(++n, fs) ? walker::Error::stop() : walker::Error();
      }, o, fs);
      fs.end();
      pause();
      EXPECT_TRUE(r.isNone());
      EXPECT_EQ(n, 10);
      EXPECT_EQ(fs.late(), 0) << threads << " threads: calls after a visitor's stop, once walkTree returned";
    }
  }
}

// One worker reads the directories ahead in the walk's order: the job it
// takes is the one the caller reaches first of those not started, so that
// the caller finds its next directory read, not waiting for it, nor doing
// it itself. A directory found by the caller's metadata of a chunk may
// come after the worker has taken a later one: a few steps back, never
// most (jobs taken from the wrong end read every directory's children
// backwards: two steps back in three).
TEST_F(Parallel, TheWorkerReadsInTheWalksOrder) {
  Subject s(Kind::bushy);
  std::map<std::string, std::size_t> rank;  // each directory's place among the sequential walk's opens
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{2}}) {
    SharedFs fs(s.root());
    fs.cut();  // every call kept, in order, with its thread
    walker::Options o;
    o.threads = threads;
    walker::walkTree(s.root(), [](walker::Entry&) { return walker::Error(); }, o, fs);
    const std::thread::id me = std::this_thread::get_id();
    std::size_t last = 0, reads = 0, backs = 0;
    for (const SharedFs::Made& m : fs.sinceCut()) {
      if (m.op != Call::open) continue;
      if (threads == 1) {
        rank.emplace(m.path, rank.size());
        continue;
      }
      ASSERT_EQ(rank.count(m.path), 1u) << m.path;
      if (m.thread == me) continue;
      const std::size_t r = rank[m.path];
      if (reads++ > 0 && r < last) ++backs;
      last = r;
    }
    if (threads == 1) continue;
    EXPECT_GT(reads, 50u) << "the worker read directories";
    EXPECT_LT(backs * 4, reads) << backs << " of the worker's " << reads
                                << " reads were of a directory the caller reaches before the one it read last";
  }
}

}  // namespace

namespace {

// ---- A prune by the name alone (Options::pruneName).

// Waits until done() holds, or 10 s have passed (a fault that keeps it
// from ever holding then fails the test rather than hang it).
void waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The opens of a walk of root with o: the caller's and the other threads'.
// With hold, the visit of the root waits until the other threads have made
// hold opens: a walk that reads ahead then has every directory but the
// root read by the workers, whatever the speed of each thread.
std::pair<long, long> opensBy(const std::string& root, walker::Options o, std::size_t threads, long hold = 0) {
  std::atomic<long> mine{0}, theirs{0};
  SharedFs& fs = *spentSeams().emplace_back(std::make_unique<SharedFs>(root));
  fs.fault = [&](const CallSite& s) {
    if (isOpen(s.op)) ++(s.caller ? mine : theirs);
    return 0;
  };
  o.threads = threads;
  walker::walkTree(root, [&](walker::Entry& e) {
    if (e.depth() == 0 && hold > 0) waitFor([&] { return theirs.load() >= hold; });
    return walker::Error();
  }, o, fs);
  fs.end();
  return {mine.load(), theirs.load()};
}

// A prune by the name alone keeps the read ahead: held at the root's
// visit, the caller finds every other directory read by the workers, as
// without a prune. A prune on an Entry, asked on the caller's thread
// alone, leaves every open to the caller.
TEST_F(Parallel, PruneNameKeepsTheReadAhead) {
  auto byName = [](std::string_view name) { return byNameHash(name); };
  auto byEntry = [](walker::Entry& e) { return byNameHash(e.name()); };
  walker::Options none, named, namedLazyPost, both;
  named.pruneName = byName;
  namedLazyPost.pruneName = byName;
  namedLazyPost.lazyStat = true;
  namedLazyPost.dirVisit = DirVisit::both;
  both.pruneName = byName;
  both.prune = byEntry;
  for (Kind k : {Kind::bushy, Kind::wide, Kind::mixed}) {
    Subject s(k);
    for (const auto& [name, o] : {std::pair{"none", none}, {"pruneName", named}, {"pruneName lazy both", namedLazyPost}}) {
      const long opens = opensBy(s.root(), o, 1).first;
      ASSERT_GT(opens, 5) << kindName(k) << " " << name;
      for (std::size_t threads : {2, 7, 15}) {
        EXPECT_EQ(opensBy(s.root(), o, threads, opens - 1), std::make_pair(1L, opens - 1))
            << kindName(k) << " " << name << ", " << threads << " threads";
        if (HasFailure()) return;  // each failure waits its 10 s
      }
    }
    const long opens = opensBy(s.root(), both, 1).first;
    EXPECT_EQ(opensBy(s.root(), both, 7), std::make_pair(opens, 0L)) << kindName(k) << " with prune";
  }
}

// A tree to ask pruneName of: directories a*, b*, c (kept), x* (pruned,
// entry) and y* (pruned, contents), the last two each holding a directory
// u and a file v that nothing may be asked of; files f*, a link l to a
// directory. With the directories the walk reaches in its order, each
// once (the link's too where links are followed).
struct NameTree {
  Lines lines;
  Lines reached = {"root"};
  Lines reachedFollowing = {"root"};
};

NameTree nameTree() {
  NameTree t;
  auto reach = [&](const std::string& n, bool alsoFollowing = true) {
    t.reached.push_back(n);
    if (alsoFollowing) t.reachedFollowing.push_back(n);
  };
  for (int i = 0; i < 12; ++i) {
    const std::string a = "a" + std::to_string(i < 10 ? i : i + 80);  // a0 .. a9, a90, a91: byte order
    t.lines.insert(t.lines.end(), {"d " + a, "f " + a + "/f0", "f " + a + "/f1"});
    reach(a);
    for (const std::string b : {"b0", "b1", "b2", "b3", "b4"}) {
      const std::string at = a + "/" + b;
      t.lines.insert(t.lines.end(), {"d " + at, "f " + at + "/f0", "d " + at + "/c", "f " + at + "/c/f"});
      reach(b);
      reach("c");
    }
    // After the b*, c and f* in byte order: l, then x, then y.
    t.lines.push_back("l " + a + "/l b0");
    t.reachedFollowing.insert(t.reachedFollowing.end(), {"l", "c"});
    for (const char* cut : {"x", "y"}) {
      const std::string at = a + "/" + cut + a;
      t.lines.insert(t.lines.end(), {"d " + at, "d " + at + "/u", "f " + at + "/v"});
      reach(cut + a);
    }
  }
  return t;
}

Prune byFirstLetter(std::string_view name) {
  return name[0] == 'x' ? Prune::entry : name[0] == 'y' ? Prune::contents : Prune::keep;
}

// pruneName is asked of the directories alone, never of anything below
// one it pruned; with one thread exactly once of each directory the walk
// reaches, in the walk's order (the root too), with threads of each at
// least once, from the workers too. The walk visits none of x*, nothing
// below x* and y*, and the same at every thread count.
TEST_F(Parallel, PruneNameAskedOfWhatTheWalkReaches) {
  const NameTree t = nameTree();
  Tree tree(t.lines);
  struct Run {
    const char* name;
    bool lazyStat;
    bool followLinks;
    DirVisit dirVisit;
  };
  for (const Run& r : {Run{"defaults", false, false, DirVisit::pre}, Run{"lazy", true, false, DirVisit::pre},
                       Run{"follow_lazy", true, true, DirVisit::pre}, Run{"post", false, false, DirVisit::post}}) {
    const Lines& want = r.followLinks ? t.reachedFollowing : t.reached;
    Lines oneThread;
    for (std::size_t threads : {1, 2, 7, 15}) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(threads) + " threads");
      std::mutex mu;
      Lines asked;
      long offCaller = 0;
      const std::thread::id me = std::this_thread::get_id();
      walker::Options o;
      o.lazyStat = r.lazyStat;
      o.followLinks = r.followLinks;
      o.dirVisit = r.dirVisit;
      o.threads = threads;
      auto pruneName = [&](std::string_view name) {
        std::lock_guard<std::mutex> lock(mu);
        asked.emplace_back(name);
        offCaller += std::this_thread::get_id() != me;
        return byFirstLetter(name);
      };
      o.pruneName = pruneName;
      Lines visits;
      SharedFs& fs = *spentSeams().emplace_back(std::make_unique<SharedFs>(tree.root()));
      const walker::Error err = walker::walkTree(tree.root(), [&](walker::Entry& e) {
        // Held at the first visit until a worker has asked: the read ahead
        // runs meanwhile.
        if (visits.empty() && threads > 1) waitFor([&] {
          std::lock_guard<std::mutex> lock(mu);
          return offCaller > 0;
        });
        visits.emplace_back(e.path().substr(tree.root().size()));
        return walker::Error();
      }, o, fs);
      fs.end();
      EXPECT_FALSE(err);
      for (const std::string& v : visits) {
        EXPECT_EQ(v.find("/x"), std::string::npos) << v;
        EXPECT_EQ(v.find("/u"), std::string::npos) << v;
        EXPECT_EQ(v.find("/v"), std::string::npos) << v;
      }
      if (threads == 1) {
        EXPECT_EQ(asked, want);
        oneThread = visits;
        continue;
      }
      EXPECT_EQ(visits, oneThread);
      std::map<std::string, int> times, least;
      for (const std::string& n : asked) ++times[n];
      for (const std::string& n : want) ++least[n];
      for (const auto& [n, k] : times) EXPECT_TRUE(least.count(n) != 0) << "asked of " << n;
      for (const auto& [n, k] : least) EXPECT_GE(times[n], k) << "asked of " << n;
      EXPECT_GT(offCaller, 0);
      if (HasFailure()) return;
    }
  }
}

// pruneName and prune together: prune is never asked of a directory
// pruneName answers Prune::entry for, and the stronger answer holds.
// Names: pruneName prunes x* (entry) and y* (contents); prune answers
// entry for *P and contents for *C.
TEST_F(Parallel, PruneNameWithPrune) {
  Lines l;
  for (const char* d : {"a", "aC", "aP", "x", "xC", "xP", "y", "yC", "yP"})
    l.insert(l.end(), {std::string("d ") + d, std::string("f ") + d + "/f", std::string("d ") + d + "/u"});
  Tree tree(l);
  const Lines wantVisits = {"", "/a", "/a/f", "/a/u", "/aC", "/y", "/yC"};
  const Lines wantPrune = {"", "/a", "/a/u", "/aC", "/aP", "/y", "/yC", "/yP"};
  for (std::size_t threads : {1, 2, 7}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Lines visits, pruned;
    walker::Options o;
    o.threads = threads;
    auto pruneName = [](std::string_view name) { return byFirstLetter(name); };
    auto prune = [&](walker::Entry& e) {
      pruned.emplace_back(e.path().substr(tree.root().size()));
      return e.name().back() == 'P' ? Prune::entry : e.name().back() == 'C' ? Prune::contents : Prune::keep;
    };
    o.pruneName = pruneName;
    o.prune = prune;
    SharedFs& fs = *spentSeams().emplace_back(std::make_unique<SharedFs>(tree.root()));
    fs.keepCalls = true;
    walker::walkTree(tree.root(), [&](walker::Entry& e) {
      visits.emplace_back(e.path().substr(tree.root().size()));
      return walker::Error();
    }, o, fs);
    fs.end();
    EXPECT_EQ(visits, wantVisits);
    EXPECT_EQ(pruned, wantPrune);
    for (const auto& [call, n] : fs.calls()) {
      if (!call.starts_with("open")) continue;
      EXPECT_TRUE(call.ends_with(" R") || call.ends_with(" R/a") || call.ends_with(" R/a/u")) << call;
    }
  }
}

// Under every fault plan and at cancellations, a walk that prunes by name
// is the sequential walk too; also with a pruneName that answers otherwise
// off the caller's thread, whose answers there decide only what is read
// ahead.
TEST_F(Parallel, PruneNameUnderFaultsAndCancellation) {
  for (Kind k : {Kind::wide, Kind::bushy}) {
    Subject s(k);
    for (const char* name : {"prune_name", "prune_name_two_minded"}) {
      const Combo& c = combo(name);
      for (const FaultPlan& p : plans) {
        const Rules seq = p.clean ? Rules() : p.setup;
        EXPECT_EQ(compare(s.root(), false, c, someThreads, Form::entry, {}, seq, p.setup), "") << p.name;
      }
      for (Act act : {Act::skipDir, Act::stop, Act::fail, Act::breakLoop, Act::skipMany}) {
        for (long at : act == Act::skipMany ? std::vector<long>{0} : std::vector<long>{2, 60, 600}) {
          EXPECT_EQ(compare(s.root(), false, c, someThreads, Form::range, {act, at}), "") << at;
        }
      }
      if (HasFailure()) return;
    }
  }
}

// A pruneName that throws for some names: the workers drop what it throws
// and read nothing ahead there; the walk's own call throws it on the
// caller's thread, after the same visits as with one thread.
TEST_F(Parallel, PruneNameThrowing) {
  Subject s(Kind::bushy);
  auto pruneName = [](std::string_view name) {
    if (name == "d3") throw std::runtime_error("no d3");
    return byNameHash(name);
  };
  Lines want;
  for (std::size_t threads : {1, 2, 7, 15}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    walker::Options o;
    o.pruneName = pruneName;
    o.threads = threads;
    Lines visits;
    std::string thrown;
    SharedFs& fs = *spentSeams().emplace_back(std::make_unique<SharedFs>(s.root()));
    try {
      walker::walkTree(s.root(), [&](walker::Entry& e) {
        visits.emplace_back(e.path());
        return walker::Error();
      }, o, fs);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    fs.end();
    EXPECT_EQ(thrown, "no d3");
    EXPECT_EQ(fs.openNow(), 0u);
    if (threads == 1) {
      want = visits;
      EXPECT_GT(want.size(), 2u);
    } else {
      EXPECT_EQ(visits, want);
    }
  }
}

// One EMFILE at a worker's open, a shortage that passes: the workers open
// directories again later in the walk, and the visits stay the
// sequential walk's.
TEST_F(Parallel, OneEmfileDoesNotEndReadingAhead) {
  for (Kind k : {Kind::bushy, Kind::deep}) {
    Subject s(k);
    const Outcome whole = walkOnce(s.root(), combo("defaults"), 1, Form::entry);
    for (std::size_t threads : someThreads) {
      auto workerOpens = std::make_shared<std::atomic<int>>(0);
      const Outcome o = walkOnce(s.root(), combo("defaults"), threads, Form::entry, {}, [workerOpens](SharedFs& fs) {
        fs.fault = [workerOpens](const CallSite& c) {
          if (c.caller || !isOpen(c.op)) return 0;
          return workerOpens->fetch_add(1) == 0 ? EMFILE : 0;
        };
      });
      EXPECT_EQ(difference(whole, o) + o.problems, "") << kindName(k) << ", " << threads << " threads";
      EXPECT_GT(workerOpens->load(), 1) << kindName(k) << ", " << threads << " threads: no worker opened after the EMFILE";
    }
  }
}

}  // namespace
