// The descent of the walk with options, and the caller's half of a
// parallel walk. Beside each frame, a directory's DirMeta: its metadata
// (for its visit after its contents, and the loop check), where its path
// and name lie, and in a parallel walk its node, read ahead. The work ahead
// plugs in as Ahead (walker_parallel.hpp; Ahead::make() starts it, or gives
// null where the walk stays sequential): where the walk would make a call,
// it takes the result a worker made ahead, or makes the call itself where
// none has, so that it stays the sequential walk, step for step, whatever
// the number of threads. Lack of memory met here while the workers hold it
// stops them, frees the work ahead and goes on as the sequential walk.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sys/stat.h>
#include <utility>

#include "walker_as_read.hpp"
#include "walker_descent.hpp"
#include "walker_error.hpp"
#include "walker_handle_lookups.hpp"
#include "walker_handles.hpp"
#include "walker_options.hpp"
#include "walker_policy.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

template <FileSystem Fs, class Ahead>
class AheadDescent : protected Descent<Fs, AheadDescent<Fs, Ahead>>, protected HandleLookups<AheadDescent<Fs, Ahead>> {
  using Base = Descent<Fs, AheadDescent>;
  using Lookups = HandleLookups<AheadDescent>;
  friend Base;
  friend Lookups;

 protected:
  using Base::fs_, Base::guard_, Base::longest_, Base::pathLen_, Base::path_, Base::names_, Base::slots_,
      Base::frames_, Base::scratch_, Base::pathView, Base::popNames;
  using Lookups::handleOf, Lookups::climb, Lookups::openFrom, Lookups::climbs;
  using Node = typename Ahead::Node;
  using Kid = typename Ahead::Kid;

  // What the walk keeps of each directory on the descent: its metadata (for
  // its visit after its contents, and the loop check) and where its path
  // and name lie.
  struct DirMeta {
    struct stat st;
    std::size_t dirLen;
    std::size_t nameAt;
    std::size_t nameLen;
    int statErr;  // the failure of its lstat, made on demand, or 0
    bool have;    // st was taken
    Node* node;   // in a parallel walk, the directory as read ahead: its names
    std::uint64_t ino;  // its inode, from its record (0 for the root)
    std::size_t takenBase;  // with statAsRead, asRead_'s size before its read
    bool climbs;  // with statAsRead, a directory above it needs its handle again
  };

  static constexpr std::uint64_t notTaken = AsRead::notTaken;

  AheadDescent(Fs& fs, const Options& opts) noexcept : Base(fs), opts_(opts), handles_(fs) {
    handles_.setLimit(opts_.handles);
  }
  ~AheadDescent() = default;

  // With Lookup::handle, each directory's handle is kept in its slot of
  // handles_ from its read (Descent::readDir) until its frame goes.
  static constexpr bool keepsHandles = true;
  bool byHandle() const noexcept { return opts_.lookup == Lookup::handle; }
  bool keepHandle(int fd, bool read) noexcept {
    if (!read || !byHandle()) return false;
    handles_.push(fd);  // room reserved by readDir
    return true;
  }
  void dropHandle() noexcept { handles_.pop(); }

  // The walk ends before its last entry (a stop, a failure): a parallel
  // walk's workers are stopped now and waited for, each after the directory
  // or the name it is taking, and what they read ahead below the descent is
  // freed. Nothing of the walk runs after it; the descent itself stays,
  // for the visit still pending, until end() or the walk's destruction.
  void halt() noexcept {
    if (par_.ahead == nullptr) return;
    par_.ahead->finish();
    cutBelowDescent();
  }

  // Takes the metadata of the entry at path_, at depth: its lstat, and
  // where links are followed, for a link its target's if it has one. 0 or
  // the errno. The root's metadata follows its link with followRoot too.
  // With Lookup::handle, a child's is looked up from its directory's handle.
  int takeInfo(FileInfo& info, std::size_t depth) noexcept {
    if (depth == 0 || !byHandle()) {
      const bool follow = opts_.followLinks || (opts_.followRoot && depth == 0);
      return takeMetadata(fs_, path_.data(), info.st, follow);
    }
    const int dir = handleOf(depth - 1);
    if (dir < 0) return -dir;
    return takeMetadataAt(fs_, dir, path_.data() + frames_[depth - 1].childBase, info.st, opts_.followLinks);
  }

  // The metadata of the entry at path_, a child of the innermost directory,
  // before its visit: as taken ahead, where a worker has, or as read.
  int entryInfo(FileInfo& info) noexcept {
    if (par_.kid != nullptr && par_.kid->taken) {
      info.st = par_.kid->st;
      return par_.kid->err;
    }
    if (takenKid_ != notTaken) {
      info.st = asRead_[takenKid_].st;
      return asRead_[takenKid_].err;
    }
    return takeInfo(info, frames_.size());
  }

  // statAsRead holds for this walk: by handle, on the calling thread alone,
  // every entry's metadata taken before its visit. Set as the walk starts.
  void setAsRead(bool lazy) noexcept {
    asRead_.set(opts_.statAsRead && byHandle() && par_.ahead == nullptr && !lazy);
  }

  // readNames' hook: with statAsRead, the names of each read looked up
  // right after it.
  AsRead::Hook<Fs> readHook(int fd) noexcept { return {asRead_, fs_, fd, names_, slots_, opts_.followLinks}; }

  // Whether a directory of this identity is already on the descent; if so
  // loopLen_ is the length of that ancestor's path, a prefix of the path.
  bool onDescent(const struct stat& st) noexcept {
    for (std::size_t i = 0; i < metas_.size(); ++i) {
      if (sameDir(metas_[i].st.st_dev, metas_[i].st.st_ino, st)) {
        loopLen_ = metas_[i].dirLen;
        return true;
      }
    }
    return false;
  }

  // Opens, reads whole and closes the directory at path_; on success pushes
  // its frame with the names in the walk's order. On failure nothing is kept.
  Error readDir(LinksAbove above) {
    if (byHandle() && !handles_.reserve(frames_.size() + 1))
      return Error::system(Op::open, ENOMEM, pathView(), frames_.size());
    readTakenBase_ = asRead_.size();
    // Until the walk has read enough names for threads to gain, it
    // reads as the sequential walk does, counting them.
    if (par_.ahead != nullptr && par_.ahead->engaged()) {
      Error e;
      if (readAhead(above, e)) return e;
    }
    const std::size_t namesBase = names_.size();
    const std::size_t slotBase = slots_.size();
    Error e = Base::readDir(above);
    if (e) asRead_.resize(readTakenBase_);
    if (!e && par_.ahead != nullptr) engage(namesBase, slotBase);
    return e;
  }

  // One guard for all the threads of a parallel walk: openat2 given up by
  // the caller (the root below a link, a kernel without it) is given up for
  // the workers too, and probed once.
  int openDir(LinksAbove above) noexcept {
    if (byHandle() && !frames_.empty()) {
      const int dir = handleOf(frames_.size() - 1);
      return dir < 0 ? dir : openFrom(frames_.size() - 1, path_.data() + frames_.back().childBase);
    }
    return openByPath(above, frames_.empty());
  }
  int openByPath(LinksAbove above, bool root) noexcept {
    int fd = openWith(above, opts_.followLinks);
    // With followRoot, a root that is a link to a directory (its metadata
    // the target's; refused as a link: ELOOP, or ENOTDIR where O_NOFOLLOW
    // meets it) is opened through it; the guard, which its children's paths
    // would fail, is then off for the walk, as for a root below a link.
    const bool link = fd == -ELOOP || fd == -ENOTDIR;
    if (link && opts_.followRoot && !opts_.followLinks && root) {
      if (par_.ahead != nullptr) par_.ahead->linkGuard().dropStrict();
      else guard_.dropStrict();
      fd = openWith(above, true);
    }
    return fd;
  }
  int openWith(LinksAbove above, bool follow) noexcept {
    if (par_.ahead != nullptr) return openDirectory(fs_, path_.data(), above, follow, par_.ahead->linkGuard());
    return openDirectory(fs_, path_.data(), above, follow, guard_);
  }

  // The walk's order of one directory's names; false without room for it.
  // Throws what less throws.
  bool sortNames(Slot* first, Slot* last, const char* names) {
    return sortInOrder(opts_, scratch_, first, last, names);
  }

  // going: the walk goes on from the directory above (not a stop, a
  // failure or the walk's end, after which no lookup is made).
  void popFrame(bool going = true) noexcept {
    const Frame& f = frames_.back();
    popNames();
    if (handles_.size() == frames_.size()) {
      if (going) climb();
      handles_.pop();
    }
    if (Node* n = metas_.back().node) {  // what was read ahead below its names not taken goes
      par_.ahead->cut(n, f.next);
      par_.ahead->release(n);
    }
    asRead_.resize(metas_.back().takenBase);
    metas_.popBack();
    frames_.popBack();
  }

  // After readDir's own read in a parallel walk: counts its names, and
  // where they engage the walk, takes the directory out of the arena into a
  // node, its names' metadata then taken ahead (a directory large enough
  // gains from threads on its own).
  void engage(std::size_t namesBase, std::size_t slotBase) noexcept {
    const std::size_t count = slots_.size() - slotBase;
    par_.ahead->saw(count);
    if (!par_.ahead->engaged()) return;
    Node* n = par_.ahead->newNode(path_.data(), pathLen_, frames_.size() - 1, LinksAbove::refused);
    if (n == nullptr) return;
    fillDescent(*n);
    const int dir = byHandle() ? handles_.at(frames_.size() - 1) : -1;  // held since its read
    if (!par_.ahead->adopt(n, names_, namesBase, slots_, slotBase, longest_, dir)) return;
    Frame& f = frames_.back();  // its bases are the arena's sizes again
    f.next = 0;                 // the node's slots from now on
    f.end = count;
    par_.readNode = n;
  }

  // Where links are followed, gives the node made here for the directory
  // readDir reads the identities of the directories on its descent, its
  // own last: the workers then pass over a link back up, as onDescent will.
  void fillDescent(Node& n) noexcept {
    auto* ids = par_.ahead->descent(n, metas_.size() + 1);
    if (ids == nullptr) return;
    for (std::size_t i = 0; i < metas_.size(); ++i) ids[i] = {metas_[i].st.st_dev, metas_[i].st.st_ino};
    ids[metas_.size()] = {par_.dirSt->st_dev, par_.dirSt->st_ino};
  }

  // readDir in a parallel walk: the directory as read ahead, or read now
  // (here, its names' metadata then taken ahead). False where no node for
  // it could be had: readDir reads it as the sequential walk does, the walk
  // retreated.
  bool readAhead(LinksAbove above, Error& out) {
    const std::size_t childBase = this->childBase();
    if (!frames_.reserve(frames_.size() + 1)) {
      retreat();
      return false;
    }
    Node* n = par_.kidNode;
    par_.kidNode = nullptr;
    if (n == nullptr) {
      n = par_.ahead->newNode(path_.data(), pathLen_, frames_.size(), above);
      if (n == nullptr) {
        retreat();
        return false;
      }
      fillDescent(*n);
    }
    // Read here from the caller's own handle, that handle is kept as the
    // frame's; read by a worker, it is opened again where a lookup needs it.
    int kept = -1;
    if (byHandle()) {
      kept = par_.ahead->read(n, [&]() noexcept { return openDir(above); });
    } else {
      par_.ahead->read(n);
    }
    const auto unkeep = [&]() noexcept {
      if (kept >= 0) fs_.close(kept);  // held for lookups only: its close is not checked
    };
    par_.ahead->reached(n);
    if (n->thrown) {  // less threw as its names were sorted: thrown here, where one thread would throw it
      unkeep();
      std::exception_ptr thrown;
      std::swap(thrown, n->thrown);
      par_.ahead->drop(n);
      std::rethrow_exception(thrown);
    }
    Op op = n->op;
    int err = n->err;
    // Room for the longest child's name, its terminator and the slack of a copy.
    if (err == 0 && !path_.reserve(childBase + n->longest + 1 + slack)) {
      op = Op::read;
      err = noRoom;
    }
    if (err != 0) unkeep();
    if (err == noRoom) {  // the caller's own memory: read again, alone
      if (retreat()) {
        par_.ahead->drop(n);
        return false;
      }
      err = ENOMEM;
    }
    if (err != 0) {
      par_.ahead->drop(n);
      out = Error::system(op, err, pathView(), frames_.size());
      return true;
    }
    if (byHandle()) handles_.push(kept >= 0 ? kept : Handles<Fs>::none);
    frames_.pushReserved(Frame{childBase, names_.size(), slots_.size(), 0, n->slots.size()});
    par_.readNode = n;
    out = Error();
    return true;
  }

  // Room for one more directory's DirMeta; where none can be had in a
  // parallel walk, it retreats and asks again.
  bool metaRoom() noexcept {
    if (metas_.reserve(frames_.size() + 1)) return true;
    return par_.ahead != nullptr && retreat() && metas_.reserve(frames_.size() + 1);
  }

  // Lack of memory met by the caller in a parallel walk, which the work
  // ahead may hold: the workers are stopped, everything read ahead below
  // the descent is freed, and the walk goes on as the sequential walk, its
  // directories read when it reaches them. False where it already does.
  bool retreat() noexcept {
    if (!par_.ahead->retreat()) return false;
    cutBelowDescent();
    return true;
  }

  // What was read ahead below the names each directory on the descent has
  // yet to take goes.
  void cutBelowDescent() noexcept {
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (Node* n = metas_[i].node) par_.ahead->cut(n, frames_[i].next);
    }
  }

  Options opts_;
  Handles<Fs> handles_;
  Vec<DirMeta> metas_;
  AsRead asRead_;                      // with statAsRead, the metadata of the names on the descent
  std::uint64_t takenKid_ = notTaken;  // the current entry's place there
  std::size_t readTakenBase_ = 0;      // its size before the last read
  std::size_t loopLen_ = 0;  // the last loop's ancestor, as onDescent found it
  // A parallel walk's work ahead, and the current entry's share of it.
  struct Par {
    Ahead* ahead = nullptr;
    const Kid* kid = nullptr;            // its metadata as taken ahead
    Node* kidNode = nullptr;             // its directory as read ahead
    Node* readNode = nullptr;            // the directory readDir took, for its DirMeta
    const struct stat* dirSt = nullptr;  // the metadata of the directory readDir reads
  };
  Par par_;
};

}  // namespace detail
WALKER_END_NAMESPACE
