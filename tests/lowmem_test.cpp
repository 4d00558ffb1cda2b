// The walk on several threads where memory is short: under RLIMIT_AS, and
// where a worker's or the caller's allocations fail (the linker's wrap of
// malloc and realloc, as in alloc_test.cpp). Each gives the visits of the
// walk on one thread. A program of its own: its children start from a
// process that has started no thread, as a program's first walk does.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tree.hpp"

extern "C" void* __real_malloc(std::size_t n);
extern "C" void* __real_realloc(void* p, std::size_t n);

namespace {

// While armed, allocations of bigAlloc bytes or more fail: every one made
// off the caller's thread (by a worker) where failWorkers, and the
// caller's next one where failCaller. A directory's read buffer is one.
constexpr std::size_t bigAlloc = 32 * 1024;
std::atomic<bool> armed{false};
std::atomic<bool> failWorkers{false};
std::atomic<bool> failCaller{false};
std::atomic<long> workerFailures{0};
std::atomic<long> callerFailures{0};
pthread_t caller;

bool fails(std::size_t n) {
  if (!armed.load(std::memory_order_relaxed) || n < bigAlloc) return false;
  if (!pthread_equal(pthread_self(), caller)) {
    if (!failWorkers.load(std::memory_order_relaxed)) return false;
    workerFailures.fetch_add(1);
    return true;
  }
  if (!failCaller.exchange(false)) return false;
  callerFailures.fetch_add(1);
  return true;
}

}  // namespace

extern "C" void* __wrap_malloc(std::size_t n) { return fails(n) ? nullptr : __real_malloc(n); }
extern "C" void* __wrap_realloc(void* p, std::size_t n) { return fails(n) ? nullptr : __real_realloc(p, n); }

namespace {

// Enough names for the workers to start (3,000 in the root), 600
// directories of ten files to start them all, and last three directories
// of 15,000 names (a few MB each to read and hold), which the caller
// reaches while the workers hold what they hold.
std::vector<std::string> lines() {
  std::vector<std::string> l;
  char name[64];
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(name, sizeof name, "f f%04d", (i * 7919) % 3000);
    l.emplace_back(name);
  }
  for (int d = 0; d < 600; ++d) {
    std::snprintf(name, sizeof name, "d d%03d", d);
    l.emplace_back(name);
    for (int f = 0; f < 10; ++f) l.push_back(std::string("f ") + (name + 2) + "/x" + std::to_string(f));
  }
  for (const char* big : {"zz", "zz2", "zz3"}) {
    l.push_back(std::string("d ") + big);
    for (int f = 0; f < 15000; ++f) l.push_back(std::string("f ") + big + "/name_of_some_length_" + std::to_string(f));
  }
  return l;
}

const testing_tree::Tree& tree() {
  static const testing_tree::Tree t(lines());
  return t;
}

// A walk's visits, one line each ("path type !op:ERRNO"), or what ended it.
struct Walked {
  std::string visits;
  bool prune = false;       // with a prune that keeps everything: no directory read ahead
  bool failCaller = false;  // the caller's first big allocation after the root's visit fails
};

// Walks the tree with threads, its visits into r.visits, whose room is
// reserved first: the test allocates nothing during the walk.
void walk(std::size_t threads, Walked& r) {
  const std::string& root = tree().root();
  r.visits.clear();
  r.visits.reserve(std::size_t{4} << 20);
  auto visit = [&](std::string_view p, const walker::FileInfo* info, walker::Error e) {
    if (r.failCaller && p == root) failCaller.store(true);  // the root is read: the walk is engaged
    r.visits.append(p.substr(root.size()));
    r.visits += ' ';
    r.visits += info == nullptr ? '-' : info->isDir() ? 'd' : 'f';
    if (e) {
      r.visits += " !";
      r.visits += std::to_string(static_cast<int>(e.op())) + ":" + std::to_string(e.errnum());
    }
    r.visits += '\n';
    return walker::Error();
  };
  auto keep = [](walker::Entry&) { return walker::Prune::keep; };
  walker::Options o{.threads = threads};
  if (r.prune) o.prune = keep;
  caller = pthread_self();
  armed.store(true);
  const walker::Error err = walker::walkTree(root, visit, o);
  armed.store(false);
  failCaller.store(false);
  if (err) r.visits += "walk failed\n";
}

std::string sequential(bool prune) {
  Walked r;
  r.prune = prune;
  walk(1, r);
  return r.visits;
}

// "" where the visits are the same, else the first line that differs
// (a whole diff of two listings this long is more than gtest can make).
std::string difference(const std::string& want, const std::string& got) {
  if (want == got) return "";
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const std::size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = line == std::string::npos || at == 0 ? 0 : line + 1;
  auto lineAt = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
  return "first difference: want \"" + lineAt(want) + "\", got \"" + lineAt(got) + "\" (" +
         std::to_string(std::count(want.begin(), want.end(), '\n')) + " against " +
         std::to_string(std::count(got.begin(), got.end(), '\n')) + " lines)";
}

const std::size_t threadCounts[] = {2, 15, 255};

// Where a worker cannot have memory for a directory, it gives it back and
// the caller reads it: no directory fails for the worker's lack. Where the
// caller cannot have it for a read while the workers hold memory, it
// stops them, frees the work ahead and reads the directory again alone.
struct FaultCase {
  const char* name;
  bool workers;  // every big allocation of a worker fails
  bool caller;   // the caller's first big one after the root's visit fails
  bool prune;
};

TEST(LowMemory, AllocationsFailingOnSomeThreads) {
  const FaultCase cases[] = {
      {"a worker without memory", true, false, false},
      {"the caller without memory, the workers without too", true, true, false},
      {"the caller without memory, with a prune", false, true, true},
  };
  const std::string whole = sequential(false);
  const std::string wholePruned = sequential(true);
  ASSERT_GT(whole.size(), 0u);
  // In a child: this process starts no thread, for the test below.
  const testing_tree::ChildRun child = testing_tree::runInChild([&](int&) {
    std::string report;
    for (const FaultCase& c : cases) {
      long workerFails = 0;
      for (std::size_t threads : threadCounts) {
        Walked r;
        r.prune = c.prune;
        r.failCaller = c.caller;
        failWorkers.store(c.workers);
        workerFailures.store(0);
        callerFailures.store(0);
        walk(threads, r);
        failWorkers.store(false);
        workerFails += workerFailures.load();
        const std::string at = std::string(c.name) + ", " + std::to_string(threads) + " threads: ";
        if (std::string d = difference(c.prune ? wholePruned : whole, r.visits); !d.empty()) report += at + d + "\n";
        if (c.caller && callerFailures.load() != 1)
          report += at + std::to_string(callerFailures.load()) + " of the caller's allocations failed, not 1\n";
      }
      // The failures were met: workers read (and gave back) directories.
      if (c.workers && !c.caller && workerFails == 0) report += std::string(c.name) + ": no worker's allocation failed\n";
    }
    return report;
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "status " << child.status;
  EXPECT_EQ(child.out, "");
}

// The seam's lstat, on a worker's thread, notes that thread's stack size.
struct StackFs : walker::SystemFs {
  std::atomic<std::size_t>* most;
  std::atomic<long>* seen;
  int lstat(const char* path, struct stat* st) noexcept {
    if (!pthread_equal(pthread_self(), caller)) {
      pthread_attr_t a;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
      }
      seen->fetch_add(1);
      for (std::size_t m = most->load(); size > m && !most->compare_exchange_weak(m, size);) {
      }
    }
    return walker::SystemFs::lstat(path, st);
  }
};

// Each worker runs on a stack of 128 KiB, as documented, not the default
// 8 MiB or RLIMIT_STACK: where stacks are large, a limit on the address
// space leaves no room for the walk's memory.
TEST(LowMemory, WorkerStacksAreSmall) {
  // In a child: this process starts no thread.
  const testing_tree::ChildRun child = testing_tree::runInChild([&](int&) {
    std::atomic<std::size_t> most{0};
    std::atomic<long> seen{0};
    StackFs fs;
    fs.most = &most;
    fs.seen = &seen;
    auto visit = [](std::string_view, const walker::FileInfo*, walker::Error) { return walker::Error(); };
    caller = pthread_self();
    if (walker::walkTree(tree().root(), visit, walker::Options{.threads = 15}, fs)) return std::string("the walk failed");
    if (seen.load() == 0) return std::string("no worker took metadata");
    // The documented size, not the library's constant, which a fault would move too;
    // sanitized builds give workers 1 MiB for the sanitizers' own frames.
#ifdef WALK_SANITIZED
    constexpr std::size_t documented = std::size_t{1} << 20;
#else
    constexpr std::size_t documented = std::size_t{128} << 10;
#endif
    if (most.load() == 0 || most.load() > documented)
      return "a worker's stack of " + std::to_string(most.load()) + " bytes";
    return std::string();
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "status " << child.status;
  EXPECT_EQ(child.out, "");
}

// Under RLIMIT_AS from 20 MB up, each walk in a fresh child of a process
// that has started no thread: the visits of the walk on one thread, the
// same limit or none. Worker stacks and the C library's memory for each
// thread take the address space; a caller that cannot have memory for a
// read goes on alone.
TEST(LowMemory, AddressSpaceLimits) {
#ifdef WALK_SANITIZED
  std::printf("skip: a sanitizer reserves more address space than these limits leave\n");
#else
  const std::string whole = sequential(false);
  const rlim_t megabytes[] = {20, 30, 50, 100, 200, 400, 800};
  for (rlim_t mb : megabytes) {
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{15}, std::size_t{255}}) {
      const testing_tree::ChildRun c = testing_tree::runInChild([&](int&) {
        Walked r;
        r.visits.reserve(std::size_t{4} << 20);
        const struct rlimit lim = {mb << 20, mb << 20};
        if (setrlimit(RLIMIT_AS, &lim) != 0) return std::string("setrlimit failed");
        walk(threads, r);
        return std::move(r.visits);
      });
      ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0)
          << mb << " MB, " << threads << " threads: status " << c.status;
      EXPECT_EQ(difference(whole, c.out), "") << mb << " MB, " << threads << " threads";
    }
  }
#endif
}

}  // namespace
