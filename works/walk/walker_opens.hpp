// How the threads of a parallel walk open directories: one link guard for
// all of them (openat2 given up for every thread at once, and probed once),
// and what a lack of descriptors does. A worker that meets EMFILE or ENFILE
// gives its directory back, and no worker opens one for a while; the
// caller, whose open may fail for the workers' handles, waits for them to
// be closed and opens again.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <mutex>
#include <thread>

#include "walker_read.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

template <FileSystem Fs>
class Opens {
 public:
  // A worker's open where no worker is to open a directory (again).
  static constexpr int giveUp = INT32_MIN;

  Opens(Fs& fs, bool followLinks) noexcept : fs_(fs), followLinks_(followLinks) {}
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;

  // The link guard every thread opens with, the caller's too.
  auto& guard() noexcept { return guard_; }
  // Whether workers open no directory for now.
  bool off() const noexcept { return readsOff_.load(std::memory_order_relaxed); }

  // The caller's open of the directory at path; workers says whether any
  // worker may hold a handle.
  int callerOpen(const char* path, LinksAbove above, bool workers) noexcept {
    return callerOpenWith([&]() noexcept { return openDirectory(fs_, path, above, followLinks_, guard_); }, workers);
  }

  // The caller's open, made by open() (one from its own handle, say).
  template <class Open>
  int callerOpenWith(Open open, bool workers) noexcept {
    // Reading ahead turned off for lack of descriptors comes back on after
    // the caller's next offSpan_ opens, the span doubled each time: a
    // shortage that passed costs the rest of the walk nothing, one that
    // lasts a few more directories given back.
    if (readsOff_.load(std::memory_order_relaxed) && ++offOpens_ >= offSpan_) {
      offOpens_ = 0;
      offSpan_ *= 2;
      readsOff_.store(false);
    }
    int fd = open();
    if ((fd == -EMFILE || fd == -ENFILE) && (workers || opening_.load() != 0)) {
      // The workers' handles may be what is missing: none opens again,
      // and once theirs are closed, the open is made again.
      readsOff_.store(true);
      while (opening_.load() != 0) std::this_thread::yield();
      fd = open();
    }
    return fd;
  }

  // A worker's open: counted until its close (closed()), so that the
  // caller can wait for every worker's handle to be closed; giveUp where
  // no worker is to open a directory (again).
  int workerOpen(const char* path, LinksAbove above) noexcept {
    opening_.fetch_add(1);
    int fd = readsOff_.load() ? giveUp : openDirectory(fs_, path, above, followLinks_, guard_);
    if (fd == -EMFILE || fd == -ENFILE) {
      readsOff_.store(true);
      fd = giveUp;
    }
    if (fd < 0) opening_.fetch_sub(1);
    return fd;
  }
  void closed() noexcept { opening_.fetch_sub(1); }

  // A thread's first allocation may have the C library open a file of its
  // own for a moment (it counts the CPUs for its arenas): counted as a
  // worker's open from before the thread starts until it is made, so that
  // a caller meeting EMFILE then waits for its close and opens again.
  void starting() noexcept { opening_.fetch_add(1); }
  void started() noexcept { opening_.fetch_sub(1); }

 private:
  struct Guard {
    std::atomic<bool> strict{true};
    std::mutex probeMutex;
    Probe probe = Probe::notYet;
    bool isStrict() const noexcept { return strict.load(std::memory_order_relaxed); }
    void dropStrict() noexcept { strict.store(false, std::memory_order_relaxed); }
    bool strictRefused(Fs& fs) noexcept {
      std::lock_guard<std::mutex> lock(probeMutex);
      LinkGuard g{true, probe};
      const bool refused = g.strictRefused(fs);
      probe = g.probe;
      return refused;
    }
  };

  Fs& fs_;
  const bool followLinks_;
  Guard guard_;
  std::atomic<bool> readsOff_{false};  // no worker opens a directory again
  std::atomic<int> opening_{0};        // workers between their open and close; a new one until its first allocation
  std::size_t offOpens_ = 0;           // the caller's opens since reading ahead was turned off
  std::size_t offSpan_ = 16;
};

}  // namespace detail
WALKER_END_NAMESPACE
