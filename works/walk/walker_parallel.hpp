// The work ahead of a parallel walk (Options::threads): worker threads that
// take metadata, open, read, close and sort directories before the caller
// reaches them.
//
// The caller's walk (walker_options_walk.hpp) stays the sequential walk, step for
// step: where it would make a call, it takes the result a worker made
// ahead, or makes the call itself where none has. So what it visits, in
// which order, with which metadata and failures, is the sequential walk's,
// whatever the number of threads.
//
// Work: a directory to read (a Node), then its names' metadata in chunks of
// chunkSize; each directory among them is a new Node to read. Pending jobs
// lie on one stack and are taken from the top; a job's new jobs go on top,
// in reverse, so the top is always the pending job the caller reaches
// first. A directory's chunks after its first lie there as one job, which
// hands out the next pending chunk each time it is taken. The caller never
// waits on a job that no one has started: it does that job itself.
//
// Workers are started one at a time, by a thread with jobs to hand over and
// none idle to take them. Until the walk has read namesBeforeThreads names,
// it reads as the sequential walk does, with no node and no thread.
//
// Bounds: a worker holds one directory handle at most, while it reads.
// The window counts every byte the work ahead holds: each node (its fixed
// part, path, descent and chunk table, and a share of the job stack), the
// names and slots of each directory read ahead and not yet reached, and
// each chunk's metadata records until the caller has passed them. No
// thread starts a read or a chunk while it holds aheadWindow bytes or
// more, so it holds at most aheadWindow plus one job's making per thread.
// A worker that meets EMFILE or ENFILE gives its directory back, and no
// worker opens one for a while (callerOpen()); one that cannot have memory for a
// directory gives that one back; a thread that cannot be started is done
// without. The caller does what is left, as the sequential walk would. A
// caller that cannot have memory for a read stops the workers, frees the
// work ahead and goes on as the sequential walk (retreat()). Each worker
// runs on a small stack of its own (workerStack), not the default 8 MiB.
//
// What the caller will not descend into is not read ahead: with a prune
// no directory is (the caller reads each as it reaches it), nor one a
// prune by name, asked here too, prunes, nor one at the maximum depth, on
// another file system with oneFileSystem, or where links are followed one
// whose identity is on its descent (each node carries the identities of
// its descent for that check).
//
// Cancellation: where the caller leaves a directory before its last name
// (skipDir, a failure) or passes over a directory read ahead, the names it
// will not reach are cut: no job at or below them is started, workers in
// them stop at the next name, and what was read for them is freed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <concepts>
#include <exception>
#include <mutex>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "walker_error.hpp"
#include "walker_options.hpp"
#include "walker_policy.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// Names of a directory whose metadata one job takes.
inline constexpr std::size_t chunkSize = 128;
// Bytes held for the work ahead beyond which no job is started from the
// stack (a read, or a chunk's metadata).
inline constexpr std::size_t aheadWindow = std::size_t{16} << 20;
// What the window counts for each allocation beyond its bytes: the C
// library's header and rounding.
inline constexpr std::size_t perAlloc = 16;
// A directory read of at least this many bytes is kept in the buffers it
// was read into, not copied.
inline constexpr std::size_t keepWhole = std::size_t{1} << 20;
// Names read before the first worker is started: a tree smaller than this
// (a system's /etc, say) gains less from threads than starting them costs.
inline constexpr std::size_t namesBeforeThreads = 2048;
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

// The state of one job: a Node's read, or a chunk of its names' metadata.
inline constexpr std::uint32_t jobPending = 0;
inline constexpr std::uint32_t jobTaken = 1;
inline constexpr std::uint32_t jobDone = 2;

// The CPUs this process may run on.
inline std::size_t onlineCores() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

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

struct Node;

// A directory's identity, for the loop check where links are followed.
struct DirId {
  dev_t dev;
  ino_t ino;
};

// One name of a directory read ahead, in its walk order: its metadata where
// a job took it, and its Node where it is a directory being read ahead.
// A chunk's kids are allocated by its job where one of them needs them,
// and freed once the caller has passed the chunk.
struct Kid {
  struct stat st;
  int err;     // st's errno, or 0
  bool taken;  // st and err hold its metadata
  Node* node;  // accessed through std::atomic_ref: owns one reference
};

// A directory to read: its path, and once read its names in walk order,
// or its failure. Shared by the caller and the workers, freed by whichever
// drops the last reference.
struct Node {
  std::atomic<std::size_t> refs{1};
  std::atomic<std::uint32_t> state{jobPending};  // of its read
  // Its names from this index on will not be reached: nothing is done for
  // them. Only lowered, by the caller.
  std::atomic<std::size_t> cutoff{SIZE_MAX};
  std::atomic<std::size_t> kidNodes{0};  // kids holding a node
  std::atomic<bool> ahead{false};        // its names and slots counted in the window
  Node* next = nullptr;                  // on a list of nodes to free
  char* path = nullptr;                  // NUL-terminated
  std::size_t pathLen = 0;
  std::size_t childBase = 0;  // where its children's names start in their paths
  std::size_t depth = 0;
  LinksAbove above = LinksAbove::refused;
  // The read: its failure, or the names; or what Order::custom's less
  // threw as they were sorted, for the caller to throw when it reaches them.
  Op op = Op::read;
  int err = 0;
  std::exception_ptr thrown;
  Vec<char> names;
  Vec<Slot> slots;
  std::size_t longest = 0;
  // Per chunk, its kids (through std::atomic_ref; null until its job needs
  // them, or where no room could be had) and its job state, after them.
  // None at all where no room could be had.
  Kid** kids = nullptr;
  std::size_t nextChunk = 1;  // the next its chunks' job hands out; mutex_ held
  // Where links are followed: the directories on its descent, itself last
  // (none where no room could be had: then no kid is read ahead).
  DirId* ids = nullptr;
  std::size_t idCount = 0;
  std::uint32_t* chunks = nullptr;
  std::size_t bytes = 0;  // its names and slots, as counted
  std::size_t cost = 0;   // the rest of it, as counted
};

// The chunks of a directory of n names.
inline std::size_t chunksOf(std::size_t n) noexcept { return (n + chunkSize - 1) / chunkSize; }

template <FileSystem Fs>
class Ahead {
 public:
  using Node = detail::Node;
  using Kid = detail::Kid;

  // The work ahead of a walk with these options, where more than one
  // thread is asked for and the memory for it can be had; else null, and
  // the walk is sequential. opts must outlive it.
  static Ahead* make(Fs& fs, const Options& opts, bool lazyVisitor) noexcept {
    const std::size_t threads = opts.threads == 0 ? onlineCores() : opts.threads;
    if (threads < 2) return nullptr;
    auto* a = new (std::nothrow) Ahead(fs, opts, lazyVisitor, std::min(threads - 1, maxWorkers));
    if (a != nullptr && !a->ready()) {
      delete a;
      a = nullptr;
    }
    return a;
  }

  Ahead(Fs& fs, const Options& opts, bool lazyVisitor, std::size_t workers) noexcept
      : fs_(fs), opts_(opts), lazy_(opts.lazyStat && lazyVisitor), maxWorkers_(workers), engageAt_(engageAt(fs)) {}
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() {
    finish();
    delete[] threads_;
    delete[] workers_;
  }

  // Whether the threads and contexts could be had; without them, no Ahead.
  bool ready() noexcept {
    threads_ = new (std::nothrow) pthread_t[maxWorkers_];
    workers_ = new (std::nothrow) Worker[maxWorkers_ + 1];
    return threads_ != nullptr && workers_ != nullptr;
  }

  void setRootDev(dev_t dev) noexcept { rootDev_ = dev; }
  // The link guard every thread opens with, the caller's too.
  auto& linkGuard() noexcept { return guard_; }

  // The names read before the first worker: namesBeforeThreads, or what
  // the seam says (a test's, to walk small trees in parallel).
  static std::size_t engageAt(Fs& fs) noexcept {
    if constexpr (requires { { fs.namesBeforeThreads() } noexcept -> std::same_as<std::size_t>; }) {
      return fs.namesBeforeThreads();
    } else {
      return namesBeforeThreads;
    }
  }

  // Whether the walk has read enough names for its directories to be read
  // through nodes, ahead; before, the caller reads them as the sequential
  // walk does, and says how many names each held.
  bool engaged() const noexcept { return !retreated_ && seen_.load(std::memory_order_relaxed) >= engageAt_; }
  void saw(std::size_t names) noexcept { seen_.fetch_add(names, std::memory_order_relaxed); }

  // ---- For the caller.

  // A directory at path to be read, one reference the caller's; null where
  // no memory could be had.
  Node* newNode(const char* path, std::size_t len, std::size_t depth, LinksAbove above) noexcept {
    Node* n = new (std::nothrow) Node;
    if (n == nullptr) return nullptr;
    n->path = static_cast<char*>(std::malloc(len + 1));
    if (n->path == nullptr) {
      delete n;
      return nullptr;
    }
    std::memcpy(n->path, path, len);
    n->path[len] = '\0';
    n->pathLen = len;
    n->childBase = len + (len > 0 && path[len - 1] == '/' ? 0 : 1);
    n->depth = depth;
    n->above = above;
    // Its read's job and its chunks' on the stack, at twice their size: the
    // stack's room doubles as it grows.
    add(*n, sizeof(Node) + len + 1 + 2 * perAlloc + 4 * sizeof(Job));
    return n;
  }

  // Returns once n is read: by a worker, or here.
  void read(Node* n) noexcept {
    for (;;) {
      std::uint32_t s = n->state.load(std::memory_order_acquire);
      if (s == jobDone) return;
      if (s == jobPending && n->state.compare_exchange_strong(s, jobTaken)) {
        runRead(*n, callerWorker(), true);
        return;
      }
      if (s == jobTaken) await(n->state);
    }
  }

  // The metadata taken ahead for the read n's name i, or null where there
  // is none (no room for it was had, or none was needed). The caller takes
  // the names in order: at a chunk's first, the chunk before is passed, and
  // its kids are freed.
  const Kid* kid(Node* n, std::size_t i) noexcept {
    if (n->kids == nullptr) return nullptr;
    const std::size_t c = i / chunkSize;
    if (i % chunkSize == 0 && c > 0) freeKids(*n, c - 1);
    std::atomic_ref<std::uint32_t> state(n->chunks[c]);
    std::uint32_t s = state.load(std::memory_order_acquire);
    if (s != jobDone) {
      if (s == jobPending) runChunk(*n, c, callerWorker());
      await(state);  // a chunk is never given back
    }
    Kid* kids = kidsOf(*n, c);
    if (kids == nullptr) return nullptr;
    // The next names' metadata was written on another core: fetched now,
    // it is in this one's cache when their turn comes.
    if ((i + 1) % chunkSize != 0 && i + 1 < n->slots.size()) {
      const char* next = reinterpret_cast<const char*>(&kids[i % chunkSize + 1]);
      __builtin_prefetch(next);
      __builtin_prefetch(next + 64);
      __builtin_prefetch(next + 128);
    }
    return &kids[i % chunkSize];
  }

  // The directory read ahead for n's name i (after kid()), its reference
  // now the caller's; or null.
  Node* takeKid(Node* n, std::size_t i) noexcept {
    if (n->kidNodes.load(std::memory_order_relaxed) == 0) return nullptr;
    Kid* kids = kidsOf(*n, i / chunkSize);
    if (kids == nullptr) return nullptr;
    Node* k = std::atomic_ref<Node*>(kids[i % chunkSize].node).exchange(nullptr);
    if (k != nullptr) n->kidNodes.fetch_sub(1);
    return k;
  }

  // The directory the caller has just read as the sequential walk does, the
  // one whose names engage the walk, made the read node n (new, with its
  // descent): its records in names from base on, its slots (in walk order)
  // in slots from slotBase on, both taken out of them. Its names' metadata
  // is then taken ahead, the first chunk's here. False, n released, where
  // no room can be had, and names and slots stay.
  bool adopt(Node* n, Vec<char>& names, std::size_t base, Vec<Slot>& slots, std::size_t slotBase,
             std::size_t longest) noexcept {
    const std::size_t bytes = names.size() - base;
    const std::size_t count = slots.size() - slotBase;
    if (base == 0 && slotBase == 0) {  // the arena's only directory: its buffers are the node's
      n->names.swap(names);
      n->slots.swap(slots);
    } else {
      if (!n->names.reserve(bytes + slack) || !n->slots.reserve(count)) {
        release(n);
        return false;
      }
      std::memcpy(n->names.data(), names.data() + base, bytes + slack);  // the slack after them too
      n->names.resize(bytes);
      const std::uint64_t shift = static_cast<std::uint64_t>(base) << slotLenBits;
      for (std::size_t i = slotBase; i < slots.size(); ++i) n->slots.pushReserved(Slot{slots[i].key, slots[i].ref - shift});
      names.resize(base);
      slots.resize(slotBase);
    }
    n->longest = longest;
    makeKids(*n);
    n->state.store(jobDone, std::memory_order_relaxed);  // never seen by another thread before
    takeChunks(*n, callerWorker());
    return true;
  }

  // Where links are followed, room for n's descent of count directories,
  // which the caller fills in before any worker sees n; null where none
  // can be had.
  DirId* descent(Node& n, std::size_t count) noexcept {
    if (!opts_.followLinks || count > SIZE_MAX / sizeof(DirId)) return nullptr;
    n.ids = static_cast<DirId*>(std::malloc(count * sizeof(DirId)));
    n.idCount = n.ids != nullptr ? count : 0;
    if (n.ids != nullptr) add(n, count * sizeof(DirId) + perAlloc);
    return n.ids;
  }

  // n is on the caller's descent now: its names and slots are the
  // sequential walk's, no longer counted as read ahead.
  void reached(Node* n) noexcept { uncount(n); }

  // Cuts n's names from index from on, and everything read ahead below them.
  void cut(Node* n, std::size_t from) noexcept {
    lower(n, from);
    sweep(n, from);
    while (!cutList_.empty()) {
      Node* k = cutList_.back();
      cutList_.popBack();
      lower(k, 0);
      sweep(k, 0);
      release(k);
    }
  }

  // A directory read ahead that the caller will not walk.
  void drop(Node* n) noexcept {
    cut(n, 0);
    release(n);
  }

  // Drops one reference to n; the last frees it, and drops its kids'.
  void release(Node* n) noexcept {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    n->next = nullptr;
    for (Node* list = n; list != nullptr;) {
      Node* d = list;
      list = d->next;
      if (d->kids != nullptr) {
        const std::size_t chunks = chunksOf(d->slots.size());
        for (std::size_t c = 0; c < chunks; ++c) {
          dropKids(*d, c, list);
          freeKids(*d, c);
        }
      }
      uncount(d);
      sub(d->cost);
      std::free(d->path);
      std::free(d->kids);
      std::free(d->ids);
      delete d;
    }
  }

  // Drops the references of the kids of d's chunk c to their nodes; those
  // it was the last of go on list, to be freed.
  void dropKids(Node& d, std::size_t c, Node*& list) noexcept {
    Kid* kids = kidsOf(d, c);
    if (kids == nullptr) return;
    const std::size_t count = std::min(chunkSize, d.slots.size() - c * chunkSize);
    for (std::size_t i = 0; i < count && d.kidNodes.load(std::memory_order_relaxed) != 0; ++i) {
      Node* k = std::atomic_ref<Node*>(kids[i].node).exchange(nullptr);
      if (k == nullptr) continue;
      d.kidNodes.fetch_sub(1, std::memory_order_relaxed);
      if (k->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        k->next = list;
        list = k;
      }
    }
  }

  // Stops the workers and waits for them: no job runs after, no handle is
  // left open. Jobs not run are dropped.
  void finish() noexcept {
    stop_.store(true);  // a worker between two names sees it now, before the locks are had
    {
      std::lock_guard<std::mutex> spawnLock(spawnMutex_);
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::size_t i = 0; i < spawned_; ++i) {
      pthread_join(threads_[i], nullptr);
      freeStack(workers_[i]);
    }
    spawned_ = 0;
    while (!jobs_.empty()) {
      Node* n = jobs_.back().node;
      jobs_.popBack();
      release(n);
    }
    queued_.store(0, std::memory_order_relaxed);
  }

  // Lack of memory met by the caller: the workers are stopped and their
  // buffers freed, and no directory is read through a node again (the
  // caller cuts what was read ahead below its descent). False where the
  // walk has retreated already.
  bool retreat() noexcept {
    if (retreated_) return false;
    retreated_ = true;
    const std::size_t spawned = spawned_.load();
    finish();
    for (std::size_t i = 0; i < spawned; ++i) {
      std::destroy_at(&workers_[i]);
      std::construct_at(&workers_[i]);
    }
    // Of the caller's own, what it read directories into; it still takes
    // metadata with the rest.
    Worker& c = callerWorker();
    Vec<char>().swap(c.names);
    Vec<Slot>().swap(c.slots);
    std::destroy_at(&c.scratch);
    std::construct_at(&c.scratch);
    return true;
  }

 private:
  static constexpr std::uint32_t readJob = UINT32_MAX;
  static constexpr std::uint32_t chunksJob = UINT32_MAX - 1;
  struct Job {
    Node* node;
    std::uint32_t chunk;  // readJob: the read of node; chunksJob: its chunks from nextChunk on
  };
  // What each thread keeps for its jobs.
  struct Worker {
    Vec<char> names;  // a directory's records as read, and its slots
    Vec<Slot> slots;
    Vec<char> path;
    SortScratch scratch;
    Vec<Job> found;  // the directories found in one chunk
    Ahead* ahead = nullptr;  // for the thread that runs as this one
    void* stack = nullptr;   // its stack's mapping, a guard page first
  };

  Worker& callerWorker() noexcept { return workers_[maxWorkers_]; }

  // Returns once state (a job's, an atomic or an atomic_ref) leaves
  // jobTaken. Meanwhile the caller runs the jobs on top of the stack, the
  // next it will need, then spins a while, then sleeps.
  template <class State>
  void await(State& state) noexcept {
    int spins = 0;
    while (state.load(std::memory_order_acquire) == jobTaken) {
      if (help()) continue;
      if (spins < waitSpins) {
        ++spins;
        relax();
        continue;
      }
      state.wait(jobTaken, std::memory_order_acquire);
    }
  }

  // Runs the job on top of the stack here, if there is one to run.
  bool help() noexcept {
    if (queued_.load(std::memory_order_relaxed) == 0) return false;
    Job j;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!takeTop(j)) return false;
    }
    run(j, callerWorker());
    release(j.node);
    return true;
  }

  // Pops the top job into j, unless it would start a read or a chunk and
  // the window is full. A directory's chunks' job hands out its next
  // pending chunk, and stays while more are to come. mutex_ held.
  bool takeTop(Job& j) noexcept {
    if (jobs_.empty()) return false;
    Job& top = jobs_.back();
    if (top.chunk == chunksJob) {
      Node& d = *top.node;
      const std::size_t chunks = chunksOf(d.slots.size());
      const std::size_t cutoff = d.cutoff.load(std::memory_order_relaxed);
      std::size_t c = d.nextChunk;
      while (c < chunks && c * chunkSize < cutoff &&
             std::atomic_ref<std::uint32_t>(d.chunks[c]).load(std::memory_order_relaxed) != jobPending)
        ++c;
      const bool starts = c < chunks && c * chunkSize < cutoff;
      if (starts && windowFull()) return false;
      j = Job{&d, static_cast<std::uint32_t>(starts ? c : chunks)};
      if (starts && c + 1 < chunks && (c + 1) * chunkSize < cutoff) {
        d.nextChunk = c + 1;
        d.refs.fetch_add(1, std::memory_order_relaxed);  // j's; the stack's stays
        return true;
      }
    } else {
      if (top.chunk == readJob && startsRead(*top.node) && windowFull()) return false;
      j = top;
    }
    jobs_.popBack();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    return true;
  }

  bool windowFull() const noexcept { return held_.load(std::memory_order_relaxed) >= aheadWindow; }

  // Pushes jobs, each with its node's reference; false, with nothing
  // pushed, where the stack cannot grow. mutex_ held.
  bool pushJobs(const Job* first, std::size_t n) noexcept {
    if (!jobs_.reserve(jobs_.size() + n)) return false;
    for (std::size_t i = n; i > 0; --i) jobs_.pushReserved(first[i - 1]);
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    return true;
  }

  void lower(Node* n, std::size_t from) noexcept {
    std::size_t c = n->cutoff.load();
    while (from < c && !n->cutoff.compare_exchange_weak(c, from)) {
    }
  }

  // Takes the nodes of n's kids from index from on, onto the cut list (or
  // drops them there and then when it cannot grow).
  void sweep(Node* n, std::size_t from) noexcept {
    if (n->state.load() != jobDone || n->kids == nullptr || n->kidNodes.load() == 0) return;
    for (std::size_t i = from; i < n->slots.size() && n->kidNodes.load(std::memory_order_relaxed) != 0; ++i) {
      // Sequentially consistent, as the job's store: where it is not seen,
      // the job that makes it sees the cut.
      Kid* kids = kidsOf(*n, i / chunkSize, std::memory_order_seq_cst);
      if (kids == nullptr) {
        i |= chunkSize - 1;
        continue;
      }
      Node* k = std::atomic_ref<Node*>(kids[i % chunkSize].node).exchange(nullptr);
      if (k == nullptr) continue;
      n->kidNodes.fetch_sub(1);
      if (!cutList_.push(k)) {
        lower(k, 0);
        release(k);
      }
    }
  }

  // Counts bytes of n's own in the window (its cost), or frees them.
  void add(Node& n, std::size_t bytes) noexcept {
    n.cost += bytes;
    held_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Workers idle at a full window are woken once a quarter of it is free
  // again, not at each chunk the caller passes.
  void sub(std::size_t bytes) noexcept {
    constexpr std::size_t wake = aheadWindow - aheadWindow / 4;
    const std::size_t before = held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (before >= wake && before - bytes < wake) {
      { std::lock_guard<std::mutex> lock(mutex_); }  // a worker checking the window now waits, or sees it
      cv_.notify_all();
    }
  }

  // n's names and slots, read ahead, no longer counted.
  void uncount(Node* n) noexcept {
    if (n->ahead.exchange(false)) sub(n->bytes);
  }

  // The kids of d's chunk c, where they were made.
  static Kid* kidsOf(Node& d, std::size_t c, std::memory_order order = std::memory_order_relaxed) noexcept {
    return std::atomic_ref<Kid*>(d.kids[c]).load(order);
  }

  // The kids of d's chunk c, made by its job, zeroed and counted; null
  // where no room can be had.
  Kid* makeChunkKids(Node& d, std::size_t c) noexcept {
    const std::size_t n = std::min(chunkSize, d.slots.size() - c * chunkSize);
    Kid* kids = static_cast<Kid*>(std::calloc(n, sizeof(Kid)));
    if (kids == nullptr) return nullptr;
    held_.fetch_add(n * sizeof(Kid) + perAlloc, std::memory_order_relaxed);
    std::atomic_ref<Kid*>(d.kids[c]).store(kids);  // as sweep's load
    return kids;
  }

  // Frees the kids of d's chunk c, which no thread uses any more.
  void freeKids(Node& d, std::size_t c) noexcept {
    Kid* kids = std::atomic_ref<Kid*>(d.kids[c]).exchange(nullptr, std::memory_order_relaxed);
    if (kids == nullptr) return;
    std::free(kids);
    sub(std::min(chunkSize, d.slots.size() - c * chunkSize) * sizeof(Kid) + perAlloc);
  }

  // ---- The jobs.

  // Reads d; false where a worker gave it back to the caller.
  bool runRead(Node& d, Worker& w, bool caller) noexcept {
    const int fd = caller ? callerOpen(d) : workerOpen(d);
    if (fd == giveUp) return giveBack(d);
    Op op = Op::open;
    int err = fd < 0 ? -fd : 0;
    if (fd >= 0) {
      op = Op::read;
      // Read into the thread's own buffers, which keep their room from one
      // directory to the next; the node gets a copy of just what was read.
      w.names.resize(0);
      w.slots.resize(0);
      err = readNames(fs_, fd, w.names, w.slots, d.longest);
      const int c = fs_.close(fd);  // never retried: the descriptor is gone
      if (!caller) opening_.fetch_sub(1);
      if (err == 0 && c < 0 && c != -EINTR) {
        op = Op::close;
        err = -c;
      }
      if (err == 0 && !(sorted(d, w) && keep(d, w))) err = noRoom;
      // A worker's own memory, not the directory's failure: the caller
      // reads it again, as the sequential walk would, with its own. The
      // caller's is left noRoom, for it to retreat.
      if (err == noRoom && !caller) return giveBack(d);
    }
    if (err != 0) {
      d.op = op;
      d.err = err;
    } else {
      makeKids(d);
    }
    seen_.fetch_add(d.slots.size(), std::memory_order_relaxed);
    if (!caller) {
      d.bytes = d.names.size() + slack + d.slots.size() * sizeof(Slot) + 2 * perAlloc;
      held_.fetch_add(d.bytes);
      d.ahead.store(true);
    }
    d.state.store(jobDone, std::memory_order_release);
    d.state.notify_all();
    takeChunks(d, w);
    return true;
  }

  // Offers the chunks of the read d's names after the first to any thread,
  // as one job that hands them out in order, and takes the first here.
  void takeChunks(Node& d, Worker& w) noexcept {
    if (d.kids == nullptr) return;
    if (chunksOf(d.slots.size()) > 1) {
      const Job j{&d, chunksJob};
      d.refs.fetch_add(1, std::memory_order_relaxed);
      if (!offer(&j, 1)) d.refs.fetch_sub(1, std::memory_order_relaxed);  // d lives: this job's
    }
    runChunk(d, 0, w);
  }

  static constexpr int giveUp = INT32_MIN;

  int callerOpen(Node& d) noexcept {
    // Reading ahead turned off for lack of descriptors comes back on after
    // the caller's next offSpan_ opens, the span doubled each time: a
    // shortage that passed costs the rest of the walk nothing, one that
    // lasts a few more directories given back.
    if (readsOff_.load(std::memory_order_relaxed) && ++offOpens_ >= offSpan_) {
      offOpens_ = 0;
      offSpan_ *= 2;
      readsOff_.store(false);
    }
    int fd = openDirectory(fs_, d.path, d.above, opts_.followLinks, guard_);
    if ((fd == -EMFILE || fd == -ENFILE) && (spawned_.load() != 0 || opening_.load() != 0)) {
      // The workers' handles may be what is missing: none opens again,
      // and once theirs are closed, the open is made again.
      readsOff_.store(true);
      while (opening_.load() != 0) std::this_thread::yield();
      fd = openDirectory(fs_, d.path, d.above, opts_.followLinks, guard_);
    }
    return fd;
  }

  // A worker's open: counted until its close, so that the caller can wait
  // for every worker's handle to be closed; giveUp where no worker is to
  // open a directory (again).
  int workerOpen(Node& d) noexcept {
    opening_.fetch_add(1);
    int fd = readsOff_.load() ? giveUp : openDirectory(fs_, d.path, d.above, opts_.followLinks, guard_);
    if (fd == -EMFILE || fd == -ENFILE) {
      readsOff_.store(true);
      fd = giveUp;
    }
    if (fd < 0) opening_.fetch_sub(1);
    return fd;
  }

  // A worker's read of d undone, for the caller to make: d is pending again.
  bool giveBack(Node& d) noexcept {
    d.longest = 0;
    d.state.store(jobPending, std::memory_order_release);
    d.state.notify_all();
    return false;
  }

  // sortNames, where a job may not throw: what less throws is kept in d,
  // which then holds no names, and the caller throws it on reaching d, as
  // the sequential walk throws it on reading d (a worker's sort or its own).
  bool sorted(Node& d, Worker& w) noexcept {
    try {
      return sortNames(w);
    } catch (...) {
      d.thrown = std::current_exception();
      w.names.resize(0);
      w.slots.resize(0);
      return true;
    }
  }

  // Sorts the names w read in the walk's order; false without room for it.
  // Throws what less throws.
  bool sortNames(Worker& w) {
    return sortInOrder(opts_, w.scratch, w.slots.data(), w.slots.data() + w.slots.size(), w.names.data());
  }

  // Copies what w read into d: the records with the slack after them, and
  // the slots; false without room for them. A large directory takes w's
  // buffers instead, which grow again for the next.
  static bool keep(Node& d, Worker& w) noexcept {
    if (w.names.size() >= keepWhole) {
      d.names.swap(w.names);
      d.slots.swap(w.slots);
      return true;
    }
    const std::size_t bytes = w.names.size() + slack;
    if (!d.names.reserve(bytes) || !d.slots.reserve(w.slots.size())) return false;
    std::memcpy(d.names.data(), w.names.data(), bytes);  // the slack too: readNames kept room for it
    d.names.resize(w.names.size());
    if (!w.slots.empty()) std::memcpy(d.slots.data(), w.slots.data(), w.slots.size() * sizeof(Slot));
    d.slots.resize(w.slots.size());
    return true;
  }

  // Room for d's chunk table: per chunk its kids (made by its job) and its
  // state, zeroed; none where it cannot be had, and the caller then takes
  // their metadata itself.
  void makeKids(Node& d) noexcept {
    const std::size_t n = d.slots.size();
    if (n == 0) return;
    const std::size_t chunks = chunksOf(n);
    // A pointer to its kids and a state per chunk.
    constexpr std::size_t entry = sizeof(Kid*) + sizeof(std::uint32_t);  // NOLINT(bugprone-sizeof-expression)
    void* p = std::calloc(chunks, entry);
    if (p == nullptr) return;
    d.kids = static_cast<Kid**>(p);
    d.chunks = reinterpret_cast<std::uint32_t*>(d.kids + chunks);
    add(d, chunks * entry + perAlloc);
  }

  // Takes the metadata of d's names in chunk c, unless another thread has
  // taken the job; each directory among them becomes a Node to read.
  void runChunk(Node& d, std::size_t c, Worker& w) noexcept {
    std::atomic_ref<std::uint32_t> state(d.chunks[c]);
    std::uint32_t s = jobPending;
    if (!state.compare_exchange_strong(s, jobTaken)) return;
    w.found.resize(0);
    if (w.path.reserve(d.childBase + d.longest + 1 + slack) && w.found.reserve(chunkSize)) takeNames(d, c, w);
    state.store(jobDone, std::memory_order_release);
    state.notify_all();
    const std::size_t n = w.found.size();
    if (n == 0) return;
    if (!offer(w.found.data(), n)) {  // the caller reads them when it comes to them
      for (std::size_t i = 0; i < n; ++i) release(w.found[i].node);
    }
    w.found.resize(0);
  }

  // The body of d's chunk c: each name's metadata where it is needed, and
  // each directory to read ahead on w's list.
  void takeNames(Node& d, std::size_t c, Worker& w) noexcept {
    const std::size_t from = c * chunkSize;
    const std::size_t to = std::min(d.slots.size(), from + chunkSize);
    char* path = w.path.data();
    std::memcpy(path, d.path, d.pathLen);
    path[d.childBase - 1] = '/';  // over the terminator, or the path's own separator
    const char* names = d.names.data();
    // Made at the first name that needs a record: with lazyStat, a chunk of
    // names whose types are known and that holds no directory read ahead
    // has none.
    Kid* kids = nullptr;
    for (std::size_t i = from; i < to && i < d.cutoff.load(std::memory_order_relaxed); ++i) {
      if (stop_.load(std::memory_order_relaxed)) break;
      const Slot slot = d.slots[i];
      const char* name = names + slotOffset(slot);
      const std::size_t len = slotLen(slot);
      mode_t type = direntMode(static_cast<unsigned char>(name[-1]));
      const bool stat = needsMetadata(type, lazy_, opts_.oneFileSystem, opts_.followLinks);
      if (!stat && !(type == S_IFDIR && readsAhead(d, nullptr))) continue;
      if (kids == nullptr && (kids = makeChunkKids(d, c)) == nullptr) break;
      std::memcpy(path + d.childBase, name, len);
      path[d.childBase + len] = '\0';
      Kid& k = kids[i - from];
      if (stat) {
        k.err = takeMetadata(fs_, path, k.st, opts_.followLinks);
        k.taken = true;
        type = k.err == 0 ? (k.st.st_mode & S_IFMT) : 0;
      }
      if (type == S_IFDIR && readsAhead(d, &k, std::string_view(path + d.childBase, len)))
        found(d, i, k, path, d.childBase + len, w);
    }
  }

  // Whether the directory k of d, named name, is read ahead: where the
  // caller will read it, unless a prune, asked on the caller's thread,
  // decides first; a prune by name is asked here, last. One that throws
  // reads nothing ahead: the caller's own call throws, on its thread. With
  // no k, whether it may be, before its metadata is taken.
  bool readsAhead(const Node& d, const Kid* k, std::string_view name = {}) const noexcept {
    if (opts_.prune || d.depth + 1 >= opts_.maxDepth) return false;
    if (k == nullptr) return !opts_.followLinks || d.ids != nullptr;
    // What the caller decides from metadata, decided from the same: none
    // taken (or a failure), nothing read ahead. Without the identities of
    // its descent (no memory for them), a loop cannot be told.
    if ((opts_.followLinks || opts_.oneFileSystem) && !(k->taken && k->err == 0)) return false;
    if (descend(opts_, d.depth + 1, k->st, rootDev_, [&d](const struct stat& st) {
          return d.ids == nullptr || onDescent(d, st);
        }) != Descend::yes)
      return false;
    try {
      return prunedByName(opts_, name) == Prune::keep;
    } catch (...) {
      return false;
    }
  }

  // Whether a directory of this identity is on d's descent, d included.
  static bool onDescent(const Node& d, const struct stat& st) noexcept {
    for (std::size_t i = 0; i < d.idCount; ++i) {
      if (sameDir(d.ids[i].dev, d.ids[i].ino, st)) return true;
    }
    return false;
  }

  // The directory at path, d's name i, its kid k: a Node in k, and its
  // read on the worker's list. Cut already, it is dropped.
  void found(Node& d, std::size_t i, Kid& k, const char* path, std::size_t len, Worker& w) noexcept {
    Node* n = newNode(path, len, d.depth + 1, LinksAbove::refused);
    if (n == nullptr) return;
    if (DirId* ids = descent(*n, d.idCount + 1)) {
      std::memcpy(ids, d.ids, d.idCount * sizeof(DirId));
      ids[d.idCount] = DirId{k.st.st_dev, k.st.st_ino};
    }
    n->refs.store(2, std::memory_order_relaxed);  // the kid's, and the job's
    std::atomic_ref<Node*> slot(k.node);
    d.kidNodes.fetch_add(1);
    slot.store(n);
    if (i >= d.cutoff.load()) {
      if (Node* late = slot.exchange(nullptr)) {
        d.kidNodes.fetch_sub(1);
        release(late);
      }
      release(n);
      return;
    }
    w.found.pushReserved(Job{n, readJob});
  }

  // ---- The workers.

  // Puts n jobs on the stack, the first on top, and wakes up to n idle
  // workers for them, or starts one where none is idle; false, with none
  // put, where the stack cannot grow.
  bool offer(const Job* jobs, std::size_t n) noexcept {
    std::size_t idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pushJobs(jobs, n)) return false;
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

  // Starts one more worker, up to the walk's number; a thread that cannot
  // be started is done without.
  void spawn() noexcept {
    if (spawnFailed_.load(std::memory_order_relaxed) || spawned_.load(std::memory_order_relaxed) >= maxWorkers_ ||
        seen_.load(std::memory_order_relaxed) < engageAt_)
      return;
    std::lock_guard<std::mutex> spawnLock(spawnMutex_);
    const std::size_t i = spawned_.load();
    if (stop_.load() || i >= maxWorkers_) return;
    opening_.fetch_add(1);  // its first allocation, as work() says
    // On a small stack of the walk's own: the default (8 MiB, or
    // RLIMIT_STACK) would take the address space a walk under RLIMIT_AS
    // needs for memory, and the C library keeps the stacks of threads that
    // ended (up to 40 MiB) for new ones; this one is unmapped once joined.
    Worker& w = workers_[i];
    pthread_attr_t attr;
    bool started = false;
    if (mapStack(w) && pthread_attr_init(&attr) == 0) {
      w.ahead = this;
      started = pthread_attr_setstack(&attr, static_cast<char*>(w.stack) + guardSize(), workerStack) == 0 &&
                pthread_create(&threads_[i], &attr, &Ahead::start, &w) == 0;
      pthread_attr_destroy(&attr);
    }
    if (started) {
      spawned_.store(i + 1);
    } else {  // no thread can be had now
      freeStack(w);
      opening_.fetch_sub(1);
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

  // Maps w's stack, its lowest page a guard; false where it cannot be had.
  static bool mapStack(Worker& w) noexcept {
    void* p = mmap(nullptr, guardSize() + workerStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    if (mprotect(p, guardSize(), PROT_NONE) != 0) {
      munmap(p, guardSize() + workerStack);
      return false;
    }
    w.stack = p;
    return true;
  }

  static void freeStack(Worker& w) noexcept {
    if (w.stack != nullptr) munmap(w.stack, guardSize() + workerStack);
    w.stack = nullptr;
  }

  static void* start(void* w) noexcept {
    Worker& me = *static_cast<Worker*>(w);
    me.ahead->work(me);
    return nullptr;
  }

  void work(Worker& w) noexcept {
    // A thread's first allocation may have the C library open a file of its
    // own for a moment (it counts the CPUs for its arenas). Made here, and
    // counted as a worker's open from before the thread starts, so that a
    // caller meeting EMFILE then waits for its close and opens again.
    (void)w.found.reserve(chunkSize);
    opening_.fetch_sub(1);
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
      run(j, w);
      release(j.node);
    }
  }

  // Whether a read job would open its directory now (not cut, not taken).
  bool startsRead(const Node& n) const noexcept {
    return n.cutoff.load(std::memory_order_relaxed) != 0 && n.state.load(std::memory_order_relaxed) == jobPending &&
           !readsOff_.load(std::memory_order_relaxed);
  }

  void run(const Job& j, Worker& w) noexcept {
    Node& d = *j.node;
    if (j.chunk != readJob) {
      if (j.chunk < chunksOf(d.slots.size()) && j.chunk * chunkSize < d.cutoff.load()) runChunk(d, j.chunk, w);
      return;
    }
    std::uint32_t s = jobPending;
    if (d.cutoff.load() == 0 || !d.state.compare_exchange_strong(s, jobTaken)) return;
    runRead(d, w, false);
  }

  Fs& fs_;
  const Options& opts_;
  const bool lazy_;
  const std::size_t maxWorkers_;
  const std::size_t engageAt_;  // names read before the first worker
  dev_t rootDev_ = 0;

  // The link guard, shared: openat2 is given up for every thread at once,
  // and probed once.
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
  } guard_;

  std::mutex mutex_;  // guards jobs_ and idle_
  std::condition_variable cv_;
  Vec<Job> jobs_;
  std::size_t idle_ = 0;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for a look without the lock
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> held_{0};   // bytes read ahead, not yet reached
  std::atomic<bool> readsOff_{false};  // no worker opens a directory again
  std::atomic<int> opening_{0};        // workers between their open and close; a new one until its first allocation

  std::mutex spawnMutex_;  // guards threads_ while one is started or joined
  std::atomic<std::size_t> spawned_{0};
  std::atomic<bool> spawnFailed_{false};
  std::atomic<std::size_t> seen_{0};  // names read so far
  pthread_t* threads_ = nullptr;
  Worker* workers_ = nullptr;  // one per worker, and the caller's last

  Vec<Node*> cutList_;  // the caller's, while it cuts
  bool retreated_ = false;  // the caller's: see retreat()
  std::size_t offOpens_ = 0;  // the caller's opens since reading ahead was turned off
  std::size_t offSpan_ = 16;
};

}  // namespace detail
WALKER_END_NAMESPACE
