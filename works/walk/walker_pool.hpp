// The thread pool of a parallel walk: worker threads, each on a small stack
// of its own, that run the jobs they are given from one stack, the top
// first. It knows nothing of what a job does. Its owner says which job the
// top of the stack hands out, runs it, and is told when a thread starts:
//   Take owner.take(Job& top, Job& j)  j from top: none, top stays, or popped;
//                                      the stack's lock held
//   void owner.run(const Job& j, std::size_t worker), owner.done(const Job& j)
//   bool owner.mayGrow()               whether a worker may be started now
//   void owner.starting(), owner.notStarted(), owner.began(std::size_t worker)
// Workers are started one at a time, by a thread with jobs to hand over and
// none idle to take them; a thread that cannot be started is done without.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "walker_read.hpp"
#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// Spins of a caller waiting for a job a worker is making before it sleeps:
// most jobs take a few microseconds, a sleep's wake-up about as many.
inline constexpr int waitSpins = 2048;

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Worker threads of one walk at most.
inline constexpr std::size_t maxWorkers = 255;
// A worker's stack: the sort's deepest recursion (a level of about 1.5 KiB
// for each halving of the names, 64 levels at most: 96 KiB), with room to
// spare for the system calls, a seam and a comparison of the caller's
// (Order::custom). A sanitizer's frames take several times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t workerStack = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t workerStack = std::size_t{1} << 20;
#else
inline constexpr std::size_t workerStack = std::size_t{128} << 10;
#endif
#else
inline constexpr std::size_t workerStack = std::size_t{128} << 10;
#endif

// The CPUs this process may run on.
inline std::size_t onlineCores() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// What the owner's take() does with the top of the stack.
enum class Take : unsigned char { none, keep, pop };

template <class Job, class Owner>
class Pool {
 public:
  Pool(Owner& owner, std::size_t workers) noexcept
      : owner_(owner), maxWorkers_(workers), threads_(new (std::nothrow) Thread[workers]) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    finish();
    delete[] threads_;
  }

  // Whether the threads' records could be had; without them, no pool.
  bool ready() const noexcept { return threads_ != nullptr; }

  std::size_t spawned() const noexcept { return spawned_.load(); }
  // Whether the workers are told to stop: one between two steps of a job
  // sees it before the locks are had.
  bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }

  // Puts n jobs on the stack, the first on top, and wakes up to n idle
  // workers for them, or starts one where none is idle; false, with none
  // put, where the stack cannot grow.
  bool offer(const Job* jobs, std::size_t n) noexcept {
    std::size_t idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!jobs_.reserve(jobs_.size() + n)) return false;
      for (std::size_t i = n; i > 0; --i) jobs_.pushReserved(jobs[i - 1]);
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      idle = idle_;
    }
    if (idle == 0) {
      spawn();
    } else if (n >= idle) {
      cv_.notify_all();
    } else {
      for (std::size_t i = 0; i < n; ++i) cv_.notify_one();
    }
    return true;
  }

  // Runs the job on top of the stack on the calling thread, as worker, if
  // there is one to run.
  bool help(std::size_t worker) noexcept {
    if (queued_.load(std::memory_order_relaxed) == 0) return false;
    Job j;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!takeTop(j)) return false;
    }
    owner_.run(j, worker);
    owner_.done(j);
    return true;
  }

  // Wakes every idle worker, to look at the stack again.
  void wakeAll() noexcept {
    { std::lock_guard<std::mutex> lock(mutex_); }  // a worker checking the stack now waits, or sees what changed
    cv_.notify_all();
  }

  // Stops the workers and waits for them: no job runs after, and none is
  // started again. Jobs not run are done without running.
  void finish() noexcept {
    stop_.store(true);  // a worker between two steps sees it now, before the locks are had
    {
      std::lock_guard<std::mutex> spawnLock(spawnMutex_);
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::size_t i = 0; i < spawned_; ++i) {
      pthread_join(threads_[i].id, nullptr);
      freeStack(threads_[i]);
    }
    spawned_ = 0;
    while (!jobs_.empty()) {
      const Job j = jobs_.back();
      jobs_.popBack();
      owner_.done(j);
    }
    queued_.store(0, std::memory_order_relaxed);
  }

 private:
  struct Thread {
    pthread_t id;
    Pool* pool = nullptr;
    std::size_t index = 0;
    void* stack = nullptr;  // its stack's mapping, a guard page first
  };

  // Pops the top job into j, as the owner says. mutex_ held.
  bool takeTop(Job& j) noexcept {
    if (jobs_.empty()) return false;
    switch (owner_.take(jobs_.back(), j)) {
      case Take::none:
        return false;
      case Take::keep:
        return true;
      case Take::pop:
        break;
    }
    jobs_.popBack();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    return true;
  }

  // Starts one more worker, up to the pool's number.
  void spawn() noexcept {
    if (spawnFailed_.load(std::memory_order_relaxed) || spawned_.load(std::memory_order_relaxed) >= maxWorkers_ ||
        !owner_.mayGrow())
      return;
    std::lock_guard<std::mutex> spawnLock(spawnMutex_);
    const std::size_t i = spawned_.load();
    if (stop_.load() || i >= maxWorkers_) return;
    owner_.starting();
    // On a small stack of the walk's own: the default (8 MiB, or
    // RLIMIT_STACK) would take the address space a walk under RLIMIT_AS
    // needs for memory, and the C library keeps the stacks of threads that
    // ended (up to 40 MiB) for new ones; this one is unmapped once joined.
    Thread& t = threads_[i];
    pthread_attr_t attr;
    bool started = false;
    if (mapStack(t) && pthread_attr_init(&attr) == 0) {
      t.pool = this;
      t.index = i;
      started = pthread_attr_setstack(&attr, static_cast<char*>(t.stack) + guardSize(), workerStack) == 0 &&
                pthread_create(&t.id, &attr, &Pool::start, &t) == 0;
      pthread_attr_destroy(&attr);
    }
    if (started) {
      spawned_.store(i + 1);
    } else {  // no thread can be had now
      freeStack(t);
      owner_.notStarted();
      spawnFailed_.store(true);
    }
  }

  static std::size_t guardSize() noexcept {
    static const std::size_t page = [] {
      const long n = sysconf(_SC_PAGESIZE);
      return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return page;
  }

  // Maps t's stack, its lowest page a guard; false where it cannot be had.
  static bool mapStack(Thread& t) noexcept {
    void* p = mmap(nullptr, guardSize() + workerStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    if (mprotect(p, guardSize(), PROT_NONE) != 0) {
      munmap(p, guardSize() + workerStack);
      return false;
    }
    t.stack = p;
    return true;
  }

  static void freeStack(Thread& t) noexcept {
    if (t.stack != nullptr) munmap(t.stack, guardSize() + workerStack);
    t.stack = nullptr;
  }

  static void* start(void* t) noexcept {
    Thread& me = *static_cast<Thread*>(t);
    me.pool->work(me.index);
    return nullptr;
  }

  void work(std::size_t worker) noexcept {
    owner_.began(worker);
    for (;;) {
      Job j;
      bool more;
      std::size_t idle;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          if (stop_.load(std::memory_order_relaxed)) return;
          if (takeTop(j)) break;
          ++idle_;
          cv_.wait(lock);
          --idle_;
        }
        more = !jobs_.empty();
        idle = idle_;
      }
      // Jobs left with no one idle to take them: one more worker, which
      // will look again as it takes its first. With one idle, it is woken:
      // a directory's chunks, one job, were offered to one worker only.
      if (more && idle == 0) spawn();
      if (more && idle != 0) cv_.notify_one();
      owner_.run(j, worker);
      owner_.done(j);
    }
  }

  Owner& owner_;
  const std::size_t maxWorkers_;
  std::mutex mutex_;  // guards jobs_ and idle_
  std::condition_variable cv_;
  Vec<Job> jobs_;
  std::size_t idle_ = 0;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for a look without the lock
  std::atomic<bool> stop_{false};
  std::mutex spawnMutex_;  // guards threads_ while one is started or joined
  std::atomic<std::size_t> spawned_{0};
  std::atomic<bool> spawnFailed_{false};
  Thread* const threads_;
};

}  // namespace detail
WALKER_END_NAMESPACE
