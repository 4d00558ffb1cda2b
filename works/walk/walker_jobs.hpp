// The jobs of a parallel walk and what runs them: a directory's read (open,
// read, close, sort: the caller's walk's own steps, as the workers make
// them) and a chunk of its names' metadata, in which each directory the
// caller will descend into becomes a node to read ahead, as
// walker_policy.hpp decides for both. Jobs owns which job the top of the
// stack hands out (the window's bound), each thread's buffers, and what a
// worker does without memory or descriptors (walker_opens.hpp): it gives
// the directory back, for the caller to read as the sequential walk would.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <sys/stat.h>

#include "walker_error.hpp"
#include "walker_nodes.hpp"
#include "walker_opens.hpp"
#include "walker_options.hpp"
#include "walker_policy.hpp"
#include "walker_pool.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// Names read before the first worker is started: a tree smaller than this
// (a system's /etc, say) gains less from threads than starting them costs.
inline constexpr std::size_t namesBeforeThreads = 2048;

template <FileSystem Fs>
class Jobs {
 public:
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

 protected:
  Jobs(Fs& fs, const Options& opts, bool lazyVisitor, std::size_t workers) noexcept
      : fs_(fs),
        opts_(opts),
        lazy_(opts.lazyStat && lazyVisitor),
        maxWorkers_(workers),
        engageAt_(engageAt(fs)),
        opens_(fs, opts.followLinks),
        nodes_(opts.followLinks, &Jobs::wake, this),
        pool_(*this, workers),
        workers_(new (std::nothrow) Worker[workers + 1]) {}
  ~Jobs() {
    pool_.finish();
    delete[] workers_;
  }

  // Whether the threads and their buffers could be had.
  bool ready() const noexcept { return workers_ != nullptr && pool_.ready(); }

  // The names read before the first worker: namesBeforeThreads, or what
  // the seam says (a test's, to walk small trees in parallel).
  static std::size_t engageAt(Fs& fs) noexcept {
    if constexpr (requires { { fs.namesBeforeThreads() } noexcept -> std::same_as<std::size_t>; }) {
      return fs.namesBeforeThreads();
    } else {
      return namesBeforeThreads;
    }
  }

  // What each thread keeps for its jobs.
  struct Worker {
    Vec<char> names;  // a directory's records as read, and its slots
    Vec<Slot> slots;
    Vec<char> path;
    SortScratch scratch;
    Vec<Job> found;  // the directories found in one chunk
  };

  std::size_t callerWorker() const noexcept { return maxWorkers_; }
  // runRead's: the open is runRead's own to make.
  static constexpr int notOpened = INT32_MIN + 1;

  // Returns once state (a job's, an atomic or an atomic_ref) leaves
  // jobTaken. Meanwhile the caller runs the jobs on top of the stack, the
  // next it will need, then spins a while, then sleeps.
  template <class State>
  void await(State& state) noexcept {
    int spins = 0;
    while (state.load(std::memory_order_acquire) == jobTaken) {
      if (pool_.help(callerWorker())) continue;
      if (spins < waitSpins) {
        ++spins;
        relax();
        continue;
      }
      state.wait(jobTaken, std::memory_order_acquire);
    }
  }

  // Reads d as worker; false where a worker gave it back to the caller.
  // The caller reads a directory it has reached as caller: its open waits
  // out EMFILE, and its lack of memory is its own.
  // With Lookup::handle the caller opens it from its own handle (opened),
  // and a path too long for a worker is the caller's to open; the handle
  // stays open for the names of d's first chunk, and where keep is given,
  // after them too: *keep is then the caller's to hold (-1 for none).
  bool runRead(Node& d, std::size_t worker, bool caller, int opened = notOpened, int* keep = nullptr) noexcept {
    int fd = opened;
    if (fd == notOpened) {
      fd = caller ? opens_.callerOpen(d.path, d.above, pool_.spawned() != 0) : opens_.workerOpen(d.path, d.above);
    }
    if (fd == Opens<Fs>::giveUp || (fd == -ENAMETOOLONG && byHandle() && !caller)) return giveBack(d);
    Op op = Op::open;
    int kept = -1;  // the handle d's first chunk looks its names up from
    int err = fd < 0 ? -fd : 0;
    if (fd >= 0) {
      op = Op::read;
      err = readInto(d, fd, workers_[worker], caller, op);
      if (byHandle() && err == 0) kept = fd;  // for the first chunk's lookups
      else if (byHandle()) closeKept(fd, caller);
      // A worker's own memory, not the directory's failure: the caller
      // reads it again, as the sequential walk would, with its own. The
      // caller's is left noRoom, for it to retreat.
      if (err == noRoom && !caller) return giveBack(d);
    }
    if (err != 0) {
      d.op = op;
      d.err = err;
    } else {
      nodes_.makeKids(d);
    }
    seen_.fetch_add(d.slots.size(), std::memory_order_relaxed);
    if (!caller) nodes_.readAhead(d);
    d.state.store(jobDone, std::memory_order_release);
    d.state.notify_all();
    takeChunks(d, worker, kept);
    if (keep != nullptr) *keep = kept;
    else closeKept(kept, caller);
    return true;
  }

  // Reads the open directory fd into d: 0, the errno of the failed op, or
  // noRoom. Its handle is closed, unless entries are looked up from it.
  int readInto(Node& d, int fd, Worker& w, bool caller, Op& op) noexcept {
    // Read into the thread's own buffers, which keep their room from one
    // directory to the next; the node gets a copy of just what was read.
    w.names.resize(0);
    w.slots.resize(0);
    int err = readNames(fs_, fd, w.names, w.slots, d.longest);
    if (!byHandle()) {
      const int c = fs_.close(fd);  // never retried: the descriptor is gone
      if (!caller) opens_.closed();
      if (err == 0 && c < 0 && c != -EINTR) {
        op = Op::close;
        err = -c;
      }
    }
    if (err == 0 && !(sorted(d, w) && keepRead(d, w.names, w.slots))) err = noRoom;
    return err;
  }

  bool byHandle() const noexcept { return opts_.lookup == Lookup::handle; }
  void closeKept(int fd, bool caller) noexcept {
    if (fd < 0) return;
    fs_.close(fd);  // held for lookups only: its close is not checked
    if (!caller) opens_.closed();
  }

  // Offers the chunks of the read d's names after the first to any thread,
  // as one job that hands them out in order, and takes the first here.
  void takeChunks(Node& d, std::size_t worker, int dir) noexcept {
    if (d.kids == nullptr) return;
    if (chunksOf(d.slots.size()) > 1) {
      const Job j{&d, chunksJob};
      d.refs.fetch_add(1, std::memory_order_relaxed);
      if (!pool_.offer(&j, 1)) d.refs.fetch_sub(1, std::memory_order_relaxed);  // d lives: this job's
    }
    runChunk(d, 0, worker, dir);
  }

  // Takes the metadata of d's names in chunk c, unless another thread has
  // taken the job; each directory among them becomes a Node to read.
  // With Lookup::handle, from d's handle dir, or one opened by d's path
  // for the chunk: where none can be had, no name's metadata is taken
  // ahead, and the caller looks them up from its own.
  void runChunk(Node& d, std::size_t c, std::size_t worker, int dir = -1) noexcept {
    Worker& w = workers_[worker];
    std::atomic_ref<std::uint32_t> state(d.chunks[c]);
    std::uint32_t s = jobPending;
    if (!state.compare_exchange_strong(s, jobTaken)) return;
    w.found.resize(0);
    int own = -1;
    if (byHandle() && dir < 0 && (own = opens_.workerOpen(d.path, d.above)) >= 0) dir = own;
    if ((dir >= 0 || !byHandle()) && w.path.reserve(d.childBase + d.longest + 1 + slack) &&
        w.found.reserve(chunkSize))
      takeNames(d, c, w, dir);
    closeKept(own, false);
    state.store(jobDone, std::memory_order_release);
    state.notify_all();
    const std::size_t n = w.found.size();
    if (n == 0) return;
    if (!pool_.offer(w.found.data(), n)) {  // the caller reads them when it comes to them
      for (std::size_t i = 0; i < n; ++i) nodes_.release(w.found[i].node);
    }
    w.found.resize(0);
  }

  // The pool's: which job the top of the stack hands out, unless it would
  // start a read or a chunk and the window is full. A directory's chunks'
  // job hands out its next pending chunk, and stays while more are to come.
  Take take(Job& top, Job& j) noexcept {
    if (top.chunk == chunksJob) {
      Node& d = *top.node;
      const std::size_t chunks = chunksOf(d.slots.size());
      const std::size_t cutoff = d.cutoff.load(std::memory_order_relaxed);
      std::size_t c = d.nextChunk;
      while (c < chunks && c * chunkSize < cutoff &&
             std::atomic_ref<std::uint32_t>(d.chunks[c]).load(std::memory_order_relaxed) != jobPending)
        ++c;
      const bool starts = c < chunks && c * chunkSize < cutoff;
      if (starts && nodes_.windowFull()) return Take::none;
      j = Job{&d, static_cast<std::uint32_t>(starts ? c : chunks)};
      if (starts && c + 1 < chunks && (c + 1) * chunkSize < cutoff) {
        d.nextChunk = c + 1;
        d.refs.fetch_add(1, std::memory_order_relaxed);  // j's; the stack's stays
        return Take::keep;
      }
    } else {
      if (top.chunk == readJob && startsRead(*top.node) && nodes_.windowFull()) return Take::none;
      j = top;
    }
    return Take::pop;
  }

  void run(const Job& j, std::size_t worker) noexcept {
    Node& d = *j.node;
    if (j.chunk != readJob) {
      if (j.chunk < chunksOf(d.slots.size()) && j.chunk * chunkSize < d.cutoff.load()) runChunk(d, j.chunk, worker);
      return;
    }
    std::uint32_t s = jobPending;
    if (d.cutoff.load() == 0 || !d.state.compare_exchange_strong(s, jobTaken)) return;
    runRead(d, worker, false);
  }

  void done(const Job& j) noexcept { nodes_.release(j.node); }
  bool mayGrow() const noexcept { return seen_.load(std::memory_order_relaxed) >= engageAt_; }
  // A thread's first allocation, counted as an open (Opens::starting()).
  void starting() noexcept { opens_.starting(); }
  void notStarted() noexcept { opens_.started(); }
  void began(std::size_t worker) noexcept {
    (void)workers_[worker].found.reserve(chunkSize);
    opens_.started();
  }

  static void wake(void* jobs) noexcept { static_cast<Jobs*>(jobs)->pool_.wakeAll(); }

  Fs& fs_;
  const Options& opts_;
  const bool lazy_;
  const std::size_t maxWorkers_;
  const std::size_t engageAt_;  // names read before the first worker
  dev_t rootDev_ = 0;

  Opens<Fs> opens_;
  Nodes nodes_;
  Pool<Job, Jobs> pool_;
  friend Pool<Job, Jobs>;
  std::atomic<std::size_t> seen_{0};   // names read so far
  Worker* const workers_;              // one per worker, and the caller's last
  bool retreated_ = false;  // the caller's: see Ahead::retreat()

 private:
  // A worker's read of d undone, for the caller to make: d is pending again.
  static bool giveBack(Node& d) noexcept {
    d.longest = 0;
    d.state.store(jobPending, std::memory_order_release);
    d.state.notify_all();
    return false;
  }

  // The walk's sort, where a job may not throw: what less throws is kept in
  // d, which then holds no names, and the caller throws it on reaching d, as
  // the sequential walk throws it on reading d (a worker's sort or its own).
  bool sorted(Node& d, Worker& w) noexcept {
    try {
      return sortInOrder(opts_, w.scratch, w.slots.data(), w.slots.data() + w.slots.size(), w.names.data());
    } catch (...) {
      d.thrown = std::current_exception();
      w.names.resize(0);
      w.slots.resize(0);
      return true;
    }
  }

  // The body of d's chunk c: each name's metadata where it is needed, and
  // each directory to read ahead on w's list.
  void takeNames(Node& d, std::size_t c, Worker& w, int dir) noexcept {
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
      if (pool_.stopping()) break;
      const Slot slot = d.slots[i];
      const char* name = names + slotOffset(slot);
      const std::size_t len = slotLen(slot);
      mode_t type = direntMode(static_cast<unsigned char>(name[-1]));
      const bool stat = needsMetadata(type, lazy_, opts_.oneFileSystem, opts_.followLinks);
      if (!stat && !(type == S_IFDIR && readsAhead(d, nullptr))) continue;
      if (kids == nullptr && (kids = nodes_.makeChunkKids(d, c)) == nullptr) break;
      std::memcpy(path + d.childBase, name, len);
      path[d.childBase + len] = '\0';
      Kid& k = kids[i - from];
      if (stat) {
        k.err = dir >= 0 ? takeMetadataAt(fs_, dir, path + d.childBase, k.st, opts_.followLinks)
                         : takeMetadata(fs_, path, k.st, opts_.followLinks);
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
    if (opts_.prune || d.depth + 1 >= opts_.maxDepth || (byHandle() && d.depth + 1 > handleAheadDepth)) return false;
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
    Node* n = nodes_.newNode(path, len, d.depth + 1, LinksAbove::refused);
    if (n == nullptr) return;
    if (DirId* ids = nodes_.descent(*n, d.idCount + 1)) {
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
        nodes_.release(late);
      }
      nodes_.release(n);
      return;
    }
    w.found.pushReserved(Job{n, readJob});
  }

  // Whether a read job would open its directory now (not cut, not taken).
  bool startsRead(const Node& n) const noexcept {
    return n.cutoff.load(std::memory_order_relaxed) != 0 && n.state.load(std::memory_order_relaxed) == jobPending &&
           !opens_.off();
  }
};

}  // namespace detail
WALKER_END_NAMESPACE
