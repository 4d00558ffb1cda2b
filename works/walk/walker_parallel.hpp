// The work ahead of a parallel walk (Options::threads), as the caller's
// walk sees it: Ahead is what plugs into the walk with options, and gives
// it each directory read and each name's metadata, made ahead by worker
// threads or here. The pool is walker_pool.hpp's, the jobs
// walker_jobs.hpp's, the nodes walker_nodes.hpp's, the window
// walker_window.hpp's; what follows is how they work together.
//
// The caller's walk (walker_ahead_descent.hpp) stays the sequential walk,
// step for step: where it would make a call, it takes the result a worker made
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
// worker opens one for a while (walker_opens.hpp); one that cannot have
// memory for a directory gives that one back; a thread that cannot be started is done
// without. The caller does what is left, as the sequential walk would. A
// caller that cannot have memory for a read stops the workers, frees the
// work ahead and goes on as the sequential walk (retreat()). Each worker
// runs on a small stack of its own (workerStack, walker_pool.hpp), not the
// default 8 MiB.
//
// What the caller will not descend into is not read ahead: with a prune
// no directory is (the caller reads each as it reaches it), nor one a
// prune by name, asked by the workers too, prunes, nor one at the maximum
// depth, on another file system with oneFileSystem, or where links are followed one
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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <sys/stat.h>

#include "walker_jobs.hpp"
#include "walker_nodes.hpp"
#include "walker_options.hpp"
#include "walker_pool.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

template <FileSystem Fs>
class Ahead : Jobs<Fs> {
  using Base = Jobs<Fs>;
  using typename Base::Worker;
  using Base::await, Base::callerWorker, Base::engageAt_, Base::maxWorkers_, Base::opens_, Base::nodes_,
      Base::opts_, Base::pool_, Base::retreated_, Base::rootDev_, Base::runChunk, Base::runRead, Base::seen_,
      Base::takeChunks, Base::workers_;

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
      : Base(fs, opts, lazyVisitor, workers) {}
  ~Ahead() { finish(); }

  void setRootDev(dev_t dev) noexcept { rootDev_ = dev; }
  // The caller's open of a directory by open(), which may fail for the
  // workers' handles: see Opens::callerOpen.
  template <class Open>
  int callerOpen(Open open) noexcept {
    return opens_.callerOpenWith(open, pool_.spawned() != 0);
  }
  // The link guard every thread opens with, the caller's too.
  auto& linkGuard() noexcept { return opens_.guard(); }

  // Whether the walk has read enough names for its directories to be read
  // through nodes, ahead; before, the caller reads them as the sequential
  // walk does, and says how many names each held.
  bool engaged() const noexcept { return !retreated_ && seen_.load(std::memory_order_relaxed) >= engageAt_; }
  void saw(std::size_t names) noexcept { seen_.fetch_add(names, std::memory_order_relaxed); }

  // A directory at path to be read, one reference the caller's; null where
  // no memory could be had.
  Node* newNode(const char* path, std::size_t len, std::size_t depth, LinksAbove above) noexcept {
    return nodes_.newNode(path, len, depth, above);
  }

  // Returns once n is read: by a worker, or here, where open() (the
  // caller's, from its own handle), if given, opens it. The handle it
  // opened, read, is returned for the caller to hold; otherwise -1.
  template <class Open = std::nullptr_t>
  int read(Node* n, Open open = nullptr) noexcept {
    for (;;) {
      std::uint32_t s = n->state.load(std::memory_order_acquire);
      if (s == jobDone) return -1;
      if (s == jobPending && n->state.compare_exchange_strong(s, jobTaken)) {
        int kept = -1;
        if constexpr (std::is_same_v<Open, std::nullptr_t>) {
          runRead(*n, callerWorker(), true);
        } else {
          runRead(*n, callerWorker(), true, open(), &kept);
        }
        return kept;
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
    if (i % chunkSize == 0 && c > 0) nodes_.freeKids(*n, c - 1);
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
  // is then taken ahead, the first chunk's here, from dir, the caller's
  // handle of it (with Lookup::handle; else -1). False, n released, where
  // no room can be had, and names and slots stay.
  bool adopt(Node* n, Vec<char>& names, std::size_t base, Vec<Slot>& slots, std::size_t slotBase,
             std::size_t longest, int dir) noexcept {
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
    nodes_.makeKids(*n);
    n->state.store(jobDone, std::memory_order_relaxed);  // never seen by another thread before
    takeChunks(*n, callerWorker(), dir);
    return true;
  }

  // Where links are followed, room for n's descent of count directories,
  // which the caller fills in before any worker sees n; null where none
  // can be had.
  DirId* descent(Node& n, std::size_t count) noexcept { return nodes_.descent(n, count); }

  // n is on the caller's descent now: its names and slots are the
  // sequential walk's, no longer counted as read ahead.
  void reached(Node* n) noexcept { nodes_.uncount(n); }

  // Cuts n's names from index from on, and everything read ahead below them.
  void cut(Node* n, std::size_t from) noexcept { nodes_.cut(n, from); }
  // A directory read ahead that the caller will not walk.
  void drop(Node* n) noexcept { nodes_.drop(n); }
  // Drops one reference to n; the last frees it, and drops its kids'.
  void release(Node* n) noexcept { nodes_.release(n); }

  // Stops the workers and waits for them: no job runs after, no handle is
  // left open. Jobs not run are dropped.
  void finish() noexcept { pool_.finish(); }

  // Lack of memory met by the caller: the workers are stopped and their
  // buffers freed, and no directory is read through a node again (the
  // caller cuts what was read ahead below its descent). False where the
  // walk has retreated already.
  bool retreat() noexcept {
    if (retreated_) return false;
    retreated_ = true;
    const std::size_t spawned = pool_.spawned();
    finish();
    for (std::size_t i = 0; i < spawned; ++i) {
      std::destroy_at(&workers_[i]);
      std::construct_at(&workers_[i]);
    }
    // Of the caller's own, what it read directories into; it still takes
    // metadata with the rest.
    Worker& c = workers_[callerWorker()];
    Vec<char>().swap(c.names);
    Vec<Slot>().swap(c.slots);
    std::destroy_at(&c.scratch);
    std::construct_at(&c.scratch);
    return true;
  }

 private:
  using Base::ready;
};

}  // namespace detail
WALKER_END_NAMESPACE
