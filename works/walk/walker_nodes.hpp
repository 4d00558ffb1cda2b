// The read-ahead nodes of a parallel walk and their lifetime: a Node is a
// directory to read, shared by the caller and the workers, and once read
// its names in walk order with, per chunk of them, the Kids that hold
// their metadata and the nodes of the directories among them. Nodes owns
// their making, their reference counts, their cutting (names the caller
// will not reach) and their freeing, and counts every byte of them in the
// window.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <sys/stat.h>

#include "walker_error.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_window.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// Names of a directory whose metadata one job takes.
inline constexpr std::size_t chunkSize = 128;

// With Lookup::handle a worker opens a directory by its path, a lookup for
// every component, where the caller opens it by one name from its parent's
// handle: deeper than this, the caller reads each directory itself rather
// than wait on a worker's walk down a long path (a deep chain holds no
// other work for the workers meanwhile).
inline constexpr std::size_t handleAheadDepth = 64;

// The state of one job: a Node's read, or a chunk of its names' metadata.
inline constexpr std::uint32_t jobPending = 0;
inline constexpr std::uint32_t jobTaken = 1;
inline constexpr std::uint32_t jobDone = 2;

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
  std::size_t nextChunk = 1;  // the next its chunks' job hands out; the job stack's lock held
  // Where links are followed: the directories on its descent, itself last
  // (none where no room could be had: then no kid is read ahead).
  DirId* ids = nullptr;
  std::size_t idCount = 0;
  std::uint32_t* chunks = nullptr;
  std::size_t bytes = 0;  // its names and slots, as counted
  std::size_t cost = 0;   // the rest of it, as counted
};

// A job on a node: its read, or its names' metadata, a chunk at a time.
inline constexpr std::uint32_t readJob = UINT32_MAX;
inline constexpr std::uint32_t chunksJob = UINT32_MAX - 1;
struct Job {
  Node* node;
  std::uint32_t chunk;  // readJob: the read of node; chunksJob: its chunks from nextChunk on
};

// The chunks of a directory of n names.
inline std::size_t chunksOf(std::size_t n) noexcept { return (n + chunkSize - 1) / chunkSize; }

// The kids of d's chunk c, where they were made.
inline Kid* kidsOf(Node& d, std::size_t c, std::memory_order order = std::memory_order_relaxed) noexcept {
  return std::atomic_ref<Kid*>(d.kids[c]).load(order);
}

// The nodes of one walk. wake(arg) wakes the workers idle at a full window
// once enough of it is free again.
class Nodes {
 public:
  using Wake = void (*)(void*) noexcept;
  Nodes(bool followLinks, Wake wake, void* arg) noexcept : followLinks_(followLinks), wake_(wake), arg_(arg) {}
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  bool windowFull() const noexcept { return window_.full(); }

  // A directory at path to be read, one reference its maker's; null where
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

  // Where links are followed, room for n's descent of count directories,
  // which its maker fills in before any other thread sees n; null where
  // none can be had.
  DirId* descent(Node& n, std::size_t count) noexcept {
    if (!followLinks_ || count > SIZE_MAX / sizeof(DirId)) return nullptr;
    n.ids = static_cast<DirId*>(std::malloc(count * sizeof(DirId)));
    n.idCount = n.ids != nullptr ? count : 0;
    if (n.ids != nullptr) add(n, count * sizeof(DirId) + perAlloc);
    return n.ids;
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

  // The kids of d's chunk c, made by its job, zeroed and counted; null
  // where no room can be had.
  Kid* makeChunkKids(Node& d, std::size_t c) noexcept {
    const std::size_t n = std::min(chunkSize, d.slots.size() - c * chunkSize);
    Kid* kids = static_cast<Kid*>(std::calloc(n, sizeof(Kid)));
    if (kids == nullptr) return nullptr;
    window_.add(n * sizeof(Kid) + perAlloc);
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

  // d, read by a worker ahead of the caller: its names and slots counted
  // until the caller reaches it.
  void readAhead(Node& d) noexcept {
    d.bytes = d.names.size() + slack + d.slots.size() * sizeof(Slot) + 2 * perAlloc;
    window_.addOrdered(d.bytes);
    d.ahead.store(true);
  }

  // n's names and slots, read ahead, no longer counted.
  void uncount(Node* n) noexcept {
    if (n->ahead.exchange(false)) sub(n->bytes);
  }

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

 private:
  // Counts bytes of n's own in the window (its cost), or frees them.
  void add(Node& n, std::size_t bytes) noexcept {
    n.cost += bytes;
    window_.add(bytes);
  }
  void sub(std::size_t bytes) noexcept {
    if (window_.sub(bytes)) wake_(arg_);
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

  static void lower(Node* n, std::size_t from) noexcept {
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

  Window window_;
  const bool followLinks_;
  const Wake wake_;
  void* const arg_;
  Vec<Node*> cutList_;  // the caller's, while it cuts
};

// A directory read of at least this many bytes is kept in the buffers it
// was read into, not copied.
inline constexpr std::size_t keepWhole = std::size_t{1} << 20;

// Copies a thread's read (names, slots) into d: the records with the slack
// after them, and the slots; false without room for them. A large
// directory takes the thread's buffers instead, which grow again for the
// next.
inline bool keepRead(Node& d, Vec<char>& names, Vec<Slot>& slots) noexcept {
  if (names.size() >= keepWhole) {
    d.names.swap(names);
    d.slots.swap(slots);
    return true;
  }
  const std::size_t bytes = names.size() + slack;
  if (!d.names.reserve(bytes) || !d.slots.reserve(slots.size())) return false;
  std::memcpy(d.names.data(), names.data(), bytes);  // the slack too: readNames kept room for it
  d.names.resize(names.size());
  if (!slots.empty()) std::memcpy(d.slots.data(), slots.data(), slots.size() * sizeof(Slot));
  d.slots.resize(slots.size());
  return true;
}

}  // namespace detail
WALKER_END_NAMESPACE
