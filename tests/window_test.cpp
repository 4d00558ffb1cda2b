// The memory of a walk on several threads against its documented bound:
// the sequential walk's, plus the window, plus a share per thread. The
// walk's own heap is counted through the linker's wrap of malloc, calloc,
// realloc and free (and operator new, made to call malloc): the live bytes
// as the allocator gives them, and their peak. The caller stalls at its
// first visit until no call has been made for a while, so that the workers
// fill whatever the window lets them; the figures are bytes, not times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "tree.hpp"
#include "walker.hpp"

extern "C" void* __real_malloc(std::size_t n);
extern "C" void* __real_calloc(std::size_t n, std::size_t size);
extern "C" void* __real_realloc(void* p, std::size_t n);
extern "C" void __real_free(void* p);

namespace {
std::atomic<long> live{0};
std::atomic<long> peak{0};

void note(long delta) {
  const long now = live.fetch_add(delta, std::memory_order_relaxed) + delta;
  long p = peak.load(std::memory_order_relaxed);
  while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}

long usable(void* p) { return p != nullptr ? static_cast<long>(malloc_usable_size(p)) : 0; }
}  // namespace

extern "C" void* __wrap_malloc(std::size_t n) {
  void* p = __real_malloc(n);
  note(usable(p));
  return p;
}
extern "C" void* __wrap_calloc(std::size_t n, std::size_t size) {
  void* p = __real_calloc(n, size);
  note(usable(p));
  return p;
}
extern "C" void* __wrap_realloc(void* p, std::size_t n) {
  const long before = usable(p);
  void* q = __real_realloc(p, n);
  if (q != nullptr || n == 0) note(usable(q) - before);
  return q;
}
extern "C" void __wrap_free(void* p) {
  note(-usable(p));
  __real_free(p);
}

// Every new through the counted malloc.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Under a sanitizer, which slows each call down many times over, smaller
// fixtures: still larger than the window holds.
bool sanitized() {
#if defined(WALK_SANITIZED)
  return true;
#else
  return false;
#endif
}

// The documented bound beyond the sequential walk: the window, and per
// thread the job it is making and the buffers it reads and sorts in. Where,
// as here, the directories the workers read are empty, that is 32 KiB of
// read room and its slots, one chunk's 128 records (20 KiB) and the nodes
// of the directories found in it (about 128 times 330 bytes): under 256 KiB.
constexpr long window = 16L << 20;
constexpr long perThread = 256L << 10;

// Two fixtures in one folder on tmpfs where it can be written: a directory
// of many names of one empty file (links are made and removed faster than
// files, and take no inode each), and a root of many empty directories.
// Made once, by name from one descriptor, and removed at exit the same way.
class Fixtures {
 public:
  static Fixtures& get() {
    static Fixtures f;
    return f;
  }
  Fixtures(const Fixtures&) = delete;
  Fixtures& operator=(const Fixtures&) = delete;
  ~Fixtures() {
    if (!base_.empty()) remove();
  }

  std::string wide, dirs;
  long names = 0, subdirs = 0;

 private:
  Fixtures() {
    names = sanitized() ? 300'000 : 1'000'000;
    subdirs = sanitized() ? 100'000 : 200'000;
    if (sanitized()) std::printf("under a sanitizer: %ld names and %ld directories\n", names, subdirs);
    // On tmpfs where it has room for them (its inodes are few), else in /tmp.
    if (access("/dev/shm", W_OK) == 0 && make("/dev/shm")) return;
    if (!make("/tmp")) std::printf("the fixtures could not be made under /dev/shm or /tmp\n");
  }

  bool make(const std::string& under) {
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "%s/walkwindow.XXXXXX", under.c_str());
    if (mkdtemp(tmpl) == nullptr) return false;
    base_ = tmpl;
    wide = base_ + "/wide";
    dirs = base_ + "/dirs";
    // The two at once: each directory's names are made one at a time.
    bool made = false;
    std::thread second([&] { made = fill(dirs, subdirs, true); });
    const bool madeWide = fill(wide, names, false);
    second.join();
    if (made && madeWide) return true;
    remove();
    wide.clear();
    return false;
  }

  void remove() {
    std::thread second([&] { empty(dirs, subdirs, true); });
    empty(wide, names, false);
    second.join();
    testing_tree::removeAt(AT_FDCWD, base_.c_str());
    base_.clear();
  }

  static void name(char (&to)[24], long i) { std::snprintf(to, sizeof to, "%07ld", i); }

  static bool fill(const std::string& dir, long count, bool directories) {
    mkdir(dir.c_str(), 0755);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    char n[24];
    long i = 0;
    for (; i < count; ++i) {
      name(n, i);
      int r;
      if (directories) {
        r = mkdirat(fd, n, 0755);
      } else {
        r = i == 0 ? mknodat(fd, n, S_IFREG | 0644, 0) : linkat(fd, "0000000", fd, n, 0);
      }
      if (r != 0) break;
    }
    if (i < count) std::printf("%s: %s at %ld names\n", dir.c_str(), std::strerror(errno), i);
    close(fd);
    return i == count;
  }

  // Removes what fill made, by name, with no read of the directory.
  static void empty(const std::string& dir, long count, bool directories) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    char n[24];
    for (long i = 0; i < count; ++i) {
      name(n, i);
      if (unlinkat(fd, n, directories ? AT_REMOVEDIR : 0) != 0) break;  // the rest was never made
    }
    close(fd);
  }

  std::string base_;
};

// SystemFs with a count of the calls made, from every thread.
struct CountedFs {
  walker::SystemFs sys;
  std::atomic<long> calls{0};

  int lstat(const char* path, struct stat* st) noexcept { return made(sys.lstat(path, st)); }
  int openStrict(const char* path) noexcept { return made(sys.openStrict(path)); }
  int openPlain(const char* path) noexcept { return made(sys.openPlain(path)); }
  int probeStrict() noexcept { return made(sys.probeStrict()); }
  long readDir(int fd, void* buf, std::size_t len) noexcept {
    calls.fetch_add(1, std::memory_order_relaxed);
    return sys.readDir(fd, buf, len);
  }
  int close(int fd) noexcept { return made(sys.close(fd)); }

 private:
  int made(int r) noexcept {
    calls.fetch_add(1, std::memory_order_relaxed);
    return r;
  }
};

// Waits until the workers make no call for three looks in a row, 20 ms
// apart: they have filled the window, or done everything.
void settle(const CountedFs& fs) {
  long last = -1;
  for (int still = 0, looks = 0; still < 3 && looks < 1500; ++looks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now = fs.calls.load(std::memory_order_relaxed);
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

// Stalls the caller (see settle); the bytes the heap grew by meanwhile.
long stall(const CountedFs& fs) {
  const long before = live.load();
  settle(fs);
  return live.load() - before;
}

struct Heap {
  long peak = 0;     // bytes above the heap at the start
  long ahead = 0;    // bytes the workers added while the caller stalled
  long entries = 0;  // visits
};

// One walk of root, its heap's peak counted; the caller stalls at the root.
Heap measure(const std::string& root, std::size_t threads, bool lazy) {
  CountedFs fs;
  Heap r;
  const walker::Options o{.lazyStat = lazy, .threads = threads};
  const long start = live.load();
  peak.store(start);
  walker::Error e;
  if (lazy) {
    e = walker::walkTree(
        root,
        [&](walker::Entry&) {
          if (r.entries++ == 0) r.ahead = stall(fs);
          return walker::Error();
        },
        o, fs);
  } else {
    e = walker::walkTree(
        root,
        [&](std::string_view, const walker::FileInfo* info, walker::Error err) {
          if (r.entries++ == 0) r.ahead = stall(fs);
          if (info == nullptr || err) ADD_FAILURE() << "a failure in the fixture";
          return walker::Error();
        },
        o, fs);
  }
  EXPECT_FALSE(e);
  r.peak = peak.load() - start;
  return r;
}

// The peak heap of the walk at 2 and 15 threads is within the sequential
// walk's peak plus the documented bound, with the caller stalled so that
// the workers take all the window gives them. One test over a table, so
// that its cases share the fixtures, which take seconds to make.
TEST(WindowBound, HoldsAtEveryThreadCount) {
  Fixtures& f = Fixtures::get();
  ASSERT_FALSE(f.wide.empty()) << "the fixtures could not be made";
  struct Case {
    const std::string& root;
    long entries;
    bool lazy;
  };
  const Case cases[] = {{f.wide, 1 + f.names, false}, {f.wide, 1 + f.names, true}, {f.dirs, 1 + f.subdirs, false}};
  for (const Case& c : cases) {
    const std::string what = c.root + (c.lazy ? " with lazyStat" : "");
    SCOPED_TRACE(what);
    const Heap one = measure(c.root, 1, c.lazy);
    EXPECT_EQ(one.entries, c.entries);
    for (std::size_t threads : {2, 15}) {
      const Heap r = measure(c.root, threads, c.lazy);
      EXPECT_EQ(r.entries, c.entries);
      const long bound = one.peak + window + static_cast<long>(threads) * perThread;
      std::printf("%s, %zu threads: peak %.1f MiB, sequential %.1f MiB, bound %.1f MiB; %.1f MiB ahead\n",
                  what.c_str(), threads, static_cast<double>(r.peak) / (1 << 20),
                  static_cast<double>(one.peak) / (1 << 20), static_cast<double>(bound) / (1 << 20),
                  static_cast<double>(r.ahead) / (1 << 20));
      EXPECT_LE(r.peak, bound) << threads << " threads";
      // The work ahead alone, the window filled while the caller stalled:
      // with lazyStat, names whose types the directory gives take no
      // metadata room, and the window stays empty.
      EXPECT_LE(r.ahead, (c.lazy ? 0 : window) + static_cast<long>(threads) * perThread) << threads << " threads";
    }
  }
}

}  // namespace
