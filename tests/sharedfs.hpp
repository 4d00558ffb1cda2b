// A fault seam for walks on several threads: a walker::FileSystem that
// passes each call to the real system, safe to call from any number of
// threads at once. Its failures are chosen by the call itself (the
// operation and the path, and for a read its place among the reads of its
// handle), never by the order in which calls arrive, so that a sequential
// walk and a parallel one meet the same faults. It counts the handles open
// now and at most, in all and per thread, the threads that called it, the
// calls made after the walk was declared over, each call made, and the
// calls made since a cut, in order, with the thread that made each.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "walker.hpp"

namespace testing_tree {

enum class Call : unsigned char { lstat, open, openPlain, probe, read, close, stat, openFollow };

inline const char* callName(Call c) {
  static const char* const names[] = {"lstat", "open", "openPlain", "probe", "read", "close", "stat", "openFollow"};
  return names[static_cast<int>(c)];
}

// One call as a rule sees it: the path relative to the seam's root ("R",
// "R/a/b"; "" for the probe); nth, for a read, how many reads of the same
// handle were made before it; caller, whether it comes from the thread
// that made the seam (the walk's caller).
struct CallSite {
  Call op;
  std::string_view path;
  int nth;
  bool caller;
};

// FNV-1a of a path: rules pick "every seventh directory" by it.
inline std::uint32_t pathHash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

class SharedFs {
 public:
  // 0 to make the call, an errno to fail it with instead. Called from
  // several threads at once: it must decide by its argument alone.
  using Rule = std::function<int(const CallSite&)>;
  Rule fault;
  // How many times in a row the call fails with EINTR before it is made: a
  // storm of interruptions, which the walk retries. A close is released,
  // then reports EINTR once (the walk never retries it).
  Rule interrupts;
  // Bytes offered to each getdents64 at most: small values cut one
  // directory's names into many reads.
  std::size_t readLimit = 1 << 20;
  // Keep every call made ("lstat R/a"), for calls().
  bool keepCalls = false;
  // Check where each directory opened lies, as /proc/self/fd tells: one
  // outside the root (given in its canonical form) counts in escapes().
  bool checkInside = false;
  // The names the walk reads before its first worker: none, so that the
  // small trees of the tests are walked in parallel too.
  std::size_t engageAt = 0;

  explicit SharedFs(std::string root) : root_(std::move(root)), caller_(std::this_thread::get_id()) {}
  SharedFs(const SharedFs&) = delete;
  SharedFs& operator=(const SharedFs&) = delete;

  int lstat(const char* path, struct stat* st) noexcept {
    ++pathLookups_;
    const std::string r = rel(path);
    if (int e = decide(Call::lstat, r, 0)) return -e;
    return sys_.lstat(path, st);
  }
  int openStrict(const char* path) noexcept {
    return opened(Call::open, path, [&] { return sys_.openStrict(path); });
  }
  int openPlain(const char* path) noexcept {
    return opened(Call::openPlain, path, [&] { return sys_.openPlain(path); });
  }
  std::size_t namesBeforeThreads() const noexcept { return engageAt; }
  int probeStrict() noexcept {
    ++probes_;
    if (int e = decide(Call::probe, "", 0)) return -e;
    return sys_.probeStrict();
  }
  long readDir(int fd, void* buf, std::size_t len) noexcept {
    std::string r;
    int nth = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = handles_.find(fd);
      if (it == handles_.end()) {
        ++strays_;
      } else {
        r = it->second.path;
        nth = it->second.reads;
      }
    }
    const int e = decide(Call::read, r, nth);
    if (e == EINTR) return -EINTR;  // the same read again, its place unchanged
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = handles_.find(fd);
      if (it != handles_.end()) ++it->second.reads;
    }
    if (e != 0) return -e;
    return sys_.readDir(fd, buf, std::min(len, readLimit));
  }
  int close(int fd) noexcept {
    std::string r;
    {
      // Forgotten before it is released: no other thread can be handed the
      // same number while it is still on the books.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = handles_.find(fd);
      if (it == handles_.end()) {
        ++strays_;
      } else {
        r = it->second.path;
        --perThread_[it->second.owner];
        handles_.erase(it);
        --openNow_;
      }
    }
    const int rc = sys_.close(fd);  // released whatever the injected result
    const CallSite site{Call::close, r, 0, std::this_thread::get_id() == caller_};
    note(site);
    if (interrupts && interrupts(site) > 0) return -EINTR;
    if (int e = fault ? fault(site) : 0) return -e;
    return rc;
  }
  // The two calls of the walk that follows links.
  int stat(const char* path, struct stat* st) noexcept {
    ++pathLookups_;
    const std::string r = rel(path);
    if (int e = decide(Call::stat, r, 0)) return -e;
    return sys_.stat(path, st);
  }
  int openFollow(const char* path) noexcept {
    return opened(Call::openFollow, path, [&] { return sys_.openFollow(path); });
  }

  // The four calls of a walk that looks entries up from their directory's
  // handle, ruled and counted as the calls by path; with checkInside, an
  // entry looked up in a directory outside the root is an escape too.
  int lstatAt(int dir, const char* name, struct stat* st) noexcept {
    if (int e = decide(Call::lstat, at(dir, name), 0)) return -e;
    if (checkInside && !inside(dir)) escaped("lstat " + at(dir, name), dir);
    return sys_.lstatAt(dir, name, st);
  }
  int openAt(int dir, const char* name) noexcept {
    return openedAt(Call::open, at(dir, name), [&] { return sys_.openAt(dir, name); });
  }
  int statAt(int dir, const char* name, struct stat* st) noexcept {
    if (int e = decide(Call::stat, at(dir, name), 0)) return -e;
    if (checkInside && !inside(dir)) escaped("stat " + at(dir, name), dir);
    return sys_.statAt(dir, name, st);
  }
  int openFollowAt(int dir, const char* name) noexcept {
    return openedAt(Call::openFollow, at(dir, name), [&] { return sys_.openFollowAt(dir, name); });
  }

  // The walk is over (walkTree returned, or its range was destroyed): any
  // call from now on is counted in late().
  void end() noexcept { ended_ = true; }

  // The walk has cut work by now (a skip, a prune, a stop): each call made
  // from now on is kept, in order, with its thread, for sinceCut().
  void cut() {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = true;
  }
  struct Made {
    std::thread::id thread;
    Call op;
    std::string path;
  };
  std::vector<Made> sinceCut() const {
    std::lock_guard<std::mutex> lock(mu_);
    return since_;
  }

  std::size_t openNow() const {
    std::lock_guard<std::mutex> lock(mu_);
    return openNow_;
  }
  std::size_t openMost() const {
    std::lock_guard<std::mutex> lock(mu_);
    return openMost_;
  }
  // The most handles one thread held at once; and one thread other than
  // the caller (a worker).
  std::size_t perThreadMost() const {
    std::lock_guard<std::mutex> lock(mu_);
    return perThreadMost_;
  }
  std::size_t workerMost() const {
    std::lock_guard<std::mutex> lock(mu_);
    return workerMost_;
  }
  // The threads that made calls, the caller among them.
  std::size_t threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }
  // Calls made by a thread other than the caller.
  long offCaller() const { return offCaller_; }
  long late() const { return late_; }
  // Reads and closes of a descriptor this seam did not open.
  long strays() const {
    std::lock_guard<std::mutex> lock(mu_);
    return strays_;
  }
  // Opens refused because a component was a link.
  long loops() const { return loops_; }
  // Probes of openat2 made (EINTRs included).
  long probes() const { return probes_; }
  // Metadata taken by a path (lstat, stat), not from a handle.
  long pathLookups() const { return pathLookups_; }
  // Directories opened outside the root, or in which an entry was looked
  // up; only with checkInside. The last of them, and where it lay.
  long escapes() const { return escapes_; }
  std::string lastEscape() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastEscape_;
  }
  // Each call made ("open R/a": EINTRs and injected failures included) and
  // how many times; only with keepCalls.
  std::map<std::string, int> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  struct Handle {
    std::string path;
    std::thread::id owner;
    int reads = 0;
  };

  std::string at(int dir, const char* name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(dir);
    return (it != handles_.end() ? it->second.path : "?") + "/" + name;
  }

  template <class F>
  int opened(Call op, const char* path, F open) noexcept {
    return openedAt(op, rel(path), open);
  }
  template <class F>
  int openedAt(Call op, const std::string& r, F open) noexcept {
    if (int e = decide(op, r, 0)) return -e;
    const int fd = open();
    if (fd == -ELOOP) ++loops_;
    if (fd >= 0 && checkInside && !inside(fd)) escaped(std::string(callName(op)) + " " + r, fd);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(mu_);
      const std::thread::id self = std::this_thread::get_id();
      handles_[fd] = Handle{r, self, 0};
      openMost_ = std::max(openMost_, ++openNow_);
      const std::size_t held = ++perThread_[self];
      perThreadMost_ = std::max(perThreadMost_, held);
      if (self != caller_) workerMost_ = std::max(workerMost_, held);
    }
    return fd;
  }

  // The failure the rules give this call, counting it first; EINTR while
  // its storm lasts.
  int decide(Call op, std::string_view path, int nth) noexcept {
    const CallSite site{op, path, nth, std::this_thread::get_id() == caller_};
    note(site);
    if (interrupts) {
      if (const int n = interrupts(site); n > 0) {
        const std::string key = std::string(callName(op)) + " " + std::string(path) + "#" + std::to_string(nth);
        std::lock_guard<std::mutex> lock(mu_);
        int& k = storm_[key];
        if (k < n) {
          ++k;
          return EINTR;
        }
        k = 0;  // the next call of the same kind meets the storm again
      }
    }
    return fault ? fault(site) : 0;
  }

  void note(const CallSite& site) noexcept {
    if (ended_) ++late_;
    if (!site.caller) ++offCaller_;
    std::lock_guard<std::mutex> lock(mu_);
    seen_.insert(std::this_thread::get_id());
    if (keepCalls) ++calls_[std::string(callName(site.op)) + " " + std::string(site.path)];
    if (cut_) since_.push_back(Made{std::this_thread::get_id(), site.op, std::string(site.path)});
  }

  void escaped(const std::string& call, int fd) {
    ++escapes_;
    const std::string p = where(fd);
    std::lock_guard<std::mutex> lock(mu_);
    lastEscape_ = call + " in " + (p.empty() ? "?" : p);
  }

  bool inside(int fd) const {
    const std::string p = where(fd);
    return !p.empty() && p.compare(0, root_.size(), root_) == 0 && (p.size() == root_.size() || p[root_.size()] == '/');
  }

  // Where fd lies, as /proc/self/fd tells; empty where it does not.
  static std::string where(int fd) {
    char link[64], at[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, at, sizeof at);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof at) return {};
    return std::string(at, static_cast<std::size_t>(n));
  }

  std::string rel(const char* path) const {
    const std::string_view p = path;
    if (p.substr(0, root_.size()) == root_ && (p.size() == root_.size() || p[root_.size()] == '/'))
      return "R" + std::string(p.substr(root_.size()));
    return std::string(p);
  }

  walker::SystemFs sys_;
  const std::string root_;
  const std::thread::id caller_;
  std::atomic<bool> ended_{false};
  std::atomic<long> late_{0};
  std::atomic<long> offCaller_{0};
  std::atomic<long> loops_{0};
  std::atomic<long> escapes_{0};
  std::atomic<long> pathLookups_{0};
  std::atomic<long> probes_{0};
  mutable std::mutex mu_;
  std::map<int, Handle> handles_;
  std::map<std::thread::id, std::size_t> perThread_;
  std::set<std::thread::id> seen_;
  std::map<std::string, int> storm_;
  std::map<std::string, int> calls_;
  bool cut_ = false;
  std::vector<Made> since_;
  std::size_t openNow_ = 0;
  std::size_t openMost_ = 0;
  std::size_t perThreadMost_ = 0;
  std::size_t workerMost_ = 0;
  long strays_ = 0;
  std::string lastEscape_;
};

static_assert(walker::FileSystem<SharedFs>);

}  // namespace testing_tree
