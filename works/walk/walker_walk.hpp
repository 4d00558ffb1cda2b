// The walk itself: one explicit stack of directories, their names read whole
// into one arena and sorted before the first child is taken. Included by
// walker.hpp; the contract is stated there, the options in walker_options.hpp.
// Walk<Fs, false> is the walk with every option at its default, compiled
// without them; Walk<Fs, true> reads them, per entry only where one is set.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "walker_error.hpp"
#include "walker_options.hpp"
#include "walker_parallel.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// A directory on the current descent whose children are being taken.
struct Frame {
  std::size_t childBase;  // path length at which its children's names start
  std::size_t namesBase;  // arena size before its names were read
  std::size_t slotBase;   // its first slot
  std::size_t next;       // the next slot to take
  std::size_t end;        // one past its last slot
};

// What the walk with options keeps of each directory on the descent: its
// metadata (for its visit after its contents, and the loop check) and where
// its path and name lie.
struct DirMeta {
  struct stat st;
  std::size_t dirLen;
  std::size_t nameAt;
  std::size_t nameLen;
  int statErr;  // the failure of its lstat, made on demand, or 0
  bool have;    // st was taken
  Node* node;   // in a parallel walk, the directory as read ahead: its names
};

struct NoOptions {};

// Whether each enum of the options holds one of its values: a walk is made
// with known options only, the same on every thread count.
inline bool knownOptions(const Options& o) noexcept {
  const auto dirVisit = static_cast<unsigned>(o.dirVisit);
  return dirVisit >= static_cast<unsigned>(DirVisit::pre) && dirVisit <= static_cast<unsigned>(DirVisit::both) &&
         static_cast<unsigned>(o.order) <= static_cast<unsigned>(Order::custom);
}

inline bool knownPrune(Prune p) noexcept { return static_cast<unsigned>(p) <= static_cast<unsigned>(Prune::entry); }

// What the walk with options does with the visitor's result for a visit:
// finish an entry not descended into; for a directory's visit before its
// contents, with them read (dirOpened), or not, and its visit after to come
// (dirThenPost) or not (dirAlone).
enum class After : unsigned char { finish, dirOpened, dirThenPost, dirAlone };

// The visit pending in the walk with options.
struct Current {
  FileInfo info;
  std::string_view path;
  Error err;
  std::size_t depth = 0;
  mode_t type = 0;
  int statErr = 0;
  bool have = false;
  bool post = false;
  After after = After::finish;
};

template <FileSystem Fs, bool Full = false>
class Walk {
 public:
  explicit Walk(Fs& fs) noexcept : fs_(fs) {}
  Walk(Fs& fs, const Options& opts) noexcept
    requires Full
      : fs_(fs), opts_(opts) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  // A parallel walk's workers are stopped and waited for: nothing of the
  // walk runs after it, and no handle stays open.
  ~Walk() {
    if constexpr (Full) {
      if (par_.ahead != nullptr) end();
    }
  }

  // Ends the walk with options where it stands (an exception thrown out of
  // it): the workers stopped and waited for, the work ahead freed, and no
  // step left to take.
  void end() noexcept
    requires Full
  {
    if (par_.ahead != nullptr) par_.ahead->finish();
    while (!frames_.empty()) popFrame();
    if (par_.ahead != nullptr) {
      if (par_.kidNode != nullptr) par_.ahead->drop(par_.kidNode);
      delete par_.ahead;
    }
    par_ = Par{};
    pending_ = false;
  }

  template <class Visitor>
  Error run(std::string_view root, Visitor& visit) {
    if constexpr (Full) {
      lazyVisitor_ = takesEntry<Visitor>();
      return runFull(root, visit);
    } else {
      return runPlain(root, visit);
    }
  }

 private:
  template <class Visitor>
  Error runPlain(std::string_view root, Visitor& visit) {
    Error r;
    FileInfo info;
    if (!setPath(0, root.data(), root.size()) || !setRootName(root, info)) {
      r = visit(root, nullptr, Error::system(Op::lstat, ENOMEM, root));
    } else if (root.empty() || root.find('\0') != std::string_view::npos) {
      // No file has such a path, and the kernel would read one cut at its
      // NUL: each child's path would resolve to the root again.
      r = visit(pathView(), nullptr, Error::system(Op::lstat, EINVAL, pathView()));
    } else {
      int e = retry([&] { return fs_.lstat(path_.data(), &info.st); });
      r = visitEntry(e == 0 ? &info : nullptr, e, visit, LinksAbove::resolved);
      while (r.isNone() && !frames_.empty()) {
        Error s = step(visit);
        if (!s.isNone()) return s ? std::move(s) : Error();  // a failure, or stop
      }
    }
    if (r) return r;
    return Error();
  }

  // Takes the next name of the innermost directory, or leaves it when done.
  template <class Visitor>
  Error step(Visitor& visit) {
    Frame& f = frames_.back();
    if (f.next == f.end) {
      if constexpr (Full) {
        leaveDir();
        return Error();
      } else {
        popFrame();
        return Error();
      }
    }
    // Everything is loaded before the first byte is stored: a char store
    // may alias anything, and would make the compiler load it all again.
    const std::size_t i = f.next++;
    const Slot* slots = slots_.data();
    const char* names = names_.data();
    [[maybe_unused]] Node* node = nullptr;
    if constexpr (Full) {
      node = metas_.back().node;
      if (node != nullptr) {  // read ahead: its names are its own
        slots = node->slots.data();
        names = node->names.data();
      }
    }
    const Slot slot = slots[i];
    const char* const name = names + slotOffset(slot);
    // The kernel's lstat evicts the walk's data: fetch the next name (this
    // one again after the last) now, so the copy after the call need not wait.
    __builtin_prefetch(names + slotOffset(slots[i + 1 < f.end ? i + 1 : i]));
    const std::size_t base = f.childBase;
    const std::size_t len = slotLen(slot);
    char* const path = path_.data();
    path[base - 1] = '/';  // over the directory's terminator, or its own separator
    // The name in 16-byte steps, its NUL and padding included, then the end
    // cut; readDir made room for the longest name and the slack. What the
    // steps read past the terminator is written: the scan cleared the
    // padding, the read the slack.
    char* const to = path + base;
    std::memcpy(to, name, 16);
    for (std::size_t k = 16; k < len; k += 16) std::memcpy(to + k, name + k, 16);
    to[len] = '\0';
    pathLen_ = base + len;
    FileInfo info;
    info.name = std::string_view(to, len);
    if constexpr (Full) {
      if (node != nullptr) {
        par_.kid = par_.ahead->kid(node, i);
        par_.kidNode = par_.kid != nullptr ? par_.ahead->takeKid(node, i) : nullptr;
      }
      takeEntry(info, static_cast<unsigned char>(name[-1]), LinksAbove::refused);
      if (node != nullptr) {
        par_.kid = nullptr;
        if (par_.kidNode != nullptr) {  // read ahead, and not walked
          par_.ahead->drop(par_.kidNode);
          par_.kidNode = nullptr;
        }
      }
      return Error();
    } else {
      int e = retry([&] { return fs_.lstat(path, &info.st); });
      return visitEntry(e == 0 ? &info : nullptr, e, visit, LinksAbove::refused);
    }
  }

  // ---- The walk with options, one entry at a time: start() and next()
  // make the next visit pending in cur_, apply() takes the visitor's result
  // for it. The visitor form and the iterator drive the same steps.
 public:
  template <class Visitor>
  Error runFull(std::string_view root, Visitor& visit) {
    start(root);
    while (next()) {
      Error e = apply(callVisitor(visit));
      if (!e.isNone()) return e ? std::move(e) : Error();  // a failure, or stop
    }
    return Error();
  }

  // The root is copied into the walk's path: it need not outlive this call.
  void start(std::string_view root) {
    const bool known = knownOptions(opts_);
    if (known && opts_.threads != 1 && par_.ahead == nullptr) startAhead();
    rootNameAt_ = static_cast<std::size_t>(rootName(root).data() - root.data());
    FileInfo info;
    if (!setPath(0, root.data(), root.size()) || !setRootName(root, info)) {
      cur_.info.name = std::string_view();
      present(root, Error::system(Op::lstat, ENOMEM, root), 0, 0, false, ENOMEM, false, After::finish);
    } else if (!known || root.empty() || root.find('\0') != std::string_view::npos) {
      // No file has such a path, and the kernel would read one cut at its
      // NUL: each child's path would resolve to the root again. Options
      // that say nothing known make no walk at all.
      cur_.info.name = info.name;
      present(pathView(), Error::system(known ? Op::lstat : Op::none, EINVAL, pathView()), 0, 0, false, EINVAL, false,
              After::finish);
    } else {
      takeEntry(info, 0, LinksAbove::resolved);
    }
  }

  // Steps until a visit is pending; false when the walk is over.
  bool next() {
    while (!pending_ && !frames_.empty()) step(*this);
    return pending_;
  }

  // What the visitor's result for the pending visit does; a failure or a
  // stop comes back: the walk is over then, and halted.
  Error apply(Error r) {
    Error e = applyVisit(std::move(r));
    if (!e.isNone()) halt();
    return e;
  }

  // The walk ends before its last entry (a stop, a failure): a parallel
  // walk's workers are stopped now and waited for, each after the directory
  // or the name it is taking, and what they read ahead below the descent is
  // freed. Nothing of the walk runs after it; the descent itself stays,
  // for the visit still pending, until end() or the walk's destruction.
  void halt() noexcept {
    if constexpr (Full) {
      if (par_.ahead == nullptr) return;
      par_.ahead->finish();
      for (std::size_t i = 0; i < frames_.size(); ++i) {
        if (Node* n = metas_[i].node) par_.ahead->cut(n, frames_[i].next);
      }
    }
  }

 private:
  Error applyVisit(Error r) {
    pending_ = false;
    switch (cur_.after) {
      case After::finish:
        return finishEntry(std::move(r));
      case After::dirOpened:
        if (r.isNone()) return r;
        popFrame();  // neither its contents nor its visit after
        return r.isSkipDir() ? Error() : std::move(r);
      case After::dirAlone:
        return r.isSkipDir() ? Error() : std::move(r);
      case After::dirThenPost:
        if (!r.isNone()) return r.isSkipDir() ? Error() : std::move(r);
        present(cur_.path, Error(), cur_.depth, cur_.type, cur_.have, cur_.statErr, true, After::finish);
        return Error();
    }
    return Error();
  }


 public:
  // The pending visit as an Entry.
  void fill(Entry& e) noexcept {
    e.path_ = cur_.path;
    e.info_ = &cur_.info;
    e.err_ = &cur_.err;
    e.depth_ = cur_.depth;
    e.type_ = cur_.type;
    e.have_ = cur_.have;
    e.infoErr_ = cur_.statErr;
    e.post_ = cur_.post;
    e.walk_ = this;
    e.take_ = [](void* w, Entry& en) noexcept { static_cast<Walk*>(w)->takeOnDemand(en); };
  }

 private:
  template <class Visitor>
  static constexpr bool takesEntry() {
    return std::is_invocable_r_v<Error, Visitor&, Entry&>;
  }

  template <class Visitor>
  Error callVisitor(Visitor& visit) {
    if constexpr (takesEntry<Visitor>()) {
      Entry e;
      fill(e);
      return visit(e);
    } else {
      return visit(cur_.path, cur_.have ? &cur_.info : nullptr, std::move(cur_.err));
    }
  }

  // Makes a visit pending, unless it lies above the minimum depth and
  // carries no failure: then it is passed over as if visited.
  void present(std::string_view path, Error err, std::size_t depth, mode_t type, bool have, int statErr, bool post,
               After after) {
    cur_.path = path;
    cur_.err = std::move(err);
    cur_.depth = depth;
    cur_.type = type;
    cur_.have = have;
    cur_.statErr = statErr;
    cur_.post = post;
    cur_.after = after;
    pending_ = true;
    if (depth < opts_.minDepth && !cur_.err) apply(Error());
  }

  // An entry, given its name in info and its record's d_type (0 for the
  // root), from its metadata to its first visit.
  void takeEntry(FileInfo& from, unsigned char dtype, LinksAbove above) {
    FileInfo& info = cur_.info;
    info.name = from.name;
    const std::size_t depth = frames_.size();
    bool have = false;
    int statErr = 0;
    const mode_t type = typeOf(info, dtype, have, statErr);
    if (depth == 0 && have) {
      rootDev_ = info.st.st_dev;
      if (par_.ahead != nullptr) par_.ahead->setRootDev(rootDev_);
    }
    if (!have && statErr != 0) {
      present(pathView(), Error::system(Op::lstat, statErr, pathView(), depth), depth, 0, false, statErr, false,
              After::finish);
      return;
    }
    if (type != S_IFDIR) {
      present(pathView(), Error(), depth, type, have, 0, false, After::finish);
      return;
    }
    const auto loop = [this](const struct stat& st) { return onDescent(st); };
    const Descend d = detail::descend(opts_, depth, info.st, rootDev_, loop);
    bool unknown = false;
    const Prune p = pruned(depth, type, have, statErr, d, unknown);
    if (p == Prune::entry) return;
    const bool enter = p == Prune::keep;
    Error readErr;
    if (d == Descend::loop) readErr = Error::system(Op::loop, ELOOP, pathView(), depth);
    else if (unknown) readErr = Error::system(Op::none, EINVAL, pathView(), depth);
    const std::size_t nameAt = static_cast<std::size_t>(info.name.data() - path_.data());
    const std::size_t dirLen = pathLen_;
    if (enter) {
      if constexpr (Full) par_.dirSt = &info.st;
      readErr = metaRoom() ? readDir(above) : Error::system(Op::open, ENOMEM, pathView(), depth);
    }
    info.name = std::string_view(path_.data() + nameAt, info.name.size());
    const bool opened = enter && !readErr;
    if (opened) metas_.pushReserved(DirMeta{info.st, dirLen, nameAt, info.name.size(), statErr, have, par_.readNode});
    par_.readNode = nullptr;
    const bool pre = (static_cast<unsigned>(opts_.dirVisit) & static_cast<unsigned>(DirVisit::pre)) != 0;
    const bool post = (static_cast<unsigned>(opts_.dirVisit) & static_cast<unsigned>(DirVisit::post)) != 0;
    if (pre) {
      const After after = opened ? After::dirOpened : post ? After::dirThenPost : After::dirAlone;
      present(pathView(), std::move(readErr), depth, type, have, statErr, false, after);
    } else if (!opened) {  // its one visit: there are no contents to come first
      present(pathView(), std::move(readErr), depth, type, have, statErr, true, After::finish);
    }
  }

  // The entry's type, from its record where metadata on demand allows,
  // else from its metadata, taken now (have, or its statErr).
  mode_t typeOf(FileInfo& info, unsigned char dtype, bool& have, int& statErr) noexcept {
    const mode_t type = direntMode(dtype);
    if (!needsMetadata(type, opts_.lazyStat && lazyVisitor_, opts_.oneFileSystem, opts_.followLinks)) return type;
    statErr = entryInfo(info);
    have = statErr == 0;
    return have ? (info.st.st_mode & S_IFMT) : 0;
  }

  // Whether the directory at path_ is walked (keep), visited alone
  // (contents: where d says so, or the caller's prunes) or passed over
  // (entry). prune may take its metadata: have, statErr. A result of a
  // prune's outside the enum is the directory's failure (unknown): visited
  // alone.
  Prune pruned(std::size_t depth, mode_t type, bool& have, int& statErr, Descend d, bool& unknown) {
    Prune p = d == Descend::yes ? Prune::keep : Prune::contents;
    const Prune named = prunedByName(opts_, cur_.info.name);
    if (!knownPrune(named)) {
      unknown = true;
      return Prune::contents;
    }
    if (named == Prune::entry) return named;
    if (named == Prune::contents) p = Prune::contents;
    if (!opts_.prune) return p;
    cur_.path = pathView();
    cur_.err = Error();
    cur_.depth = depth;
    cur_.type = type;
    cur_.have = have;
    cur_.statErr = statErr;
    cur_.post = false;
    cur_.after = After::finish;  // not yet pushed: no DirMeta to keep its metadata in
    Entry e;
    fill(e);
    const Prune asked = opts_.prune(e);
    have = cur_.have;
    statErr = cur_.statErr;
    if (!knownPrune(asked)) {
      unknown = true;
      return Prune::contents;
    }
    return asked == Prune::keep ? p : asked;
  }

  // A directory's contents are done: its visit after them, if asked for.
  void leaveDir() {
    const DirMeta m = metas_.back();
    popFrame();
    if ((static_cast<unsigned>(opts_.dirVisit) & static_cast<unsigned>(DirVisit::post)) == 0) return;
    pathLen_ = m.dirLen;
    path_[pathLen_] = '\0';
    cur_.info.st = m.st;
    cur_.info.name = std::string_view(path_.data() + m.nameAt, m.nameLen);
    if (frames_.empty() && m.nameAt != rootNameAt_) {
      // The root's name, copied past the path's end, lay where its children's
      // names went since: copied again, into the room kept for it.
      std::memmove(path_.data() + m.nameAt, path_.data() + rootNameAt_, m.nameLen);
      path_[m.nameAt + m.nameLen] = '\0';
    }
    present(pathView(), Error(), frames_.size(), S_IFDIR, m.have, m.statErr, true, After::finish);
  }

  // The visitor's result for an entry not descended into: skipDir skips the
  // rest of the parent, whose visit after its contents still comes.
  Error finishEntry(Error r) noexcept {
    if (!r.isSkipDir()) return r;
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (Node* n = metas_.back().node) par_.ahead->cut(n, f.next);
      f.next = f.end;
    }
    return Error();
  }

  // Entry::info() for the pending visit (or prune call). An entry's
  // metadata is taken once: kept for its later visits, a directory's visit
  // after its contents too, whose DirMeta is the innermost then.
  void takeOnDemand(Entry& en) noexcept {
    en.infoErr_ = takeInfo(*en.info_);
    en.have_ = en.infoErr_ == 0;
    if (en.have_) en.type_ = en.info_->st.st_mode & S_IFMT;
    cur_.have = en.have_;
    cur_.statErr = en.infoErr_;
    if (cur_.after == After::dirOpened) {
      DirMeta& m = metas_.back();
      m.st = en.info_->st;
      m.have = en.have_;
      m.statErr = en.infoErr_;
    }
  }

  // Takes the metadata of the entry at path_: its lstat, and where links
  // are followed, for a link its target's if it has one. 0 or the errno.
  int takeInfo(FileInfo& info) noexcept { return takeMetadata(fs_, path_.data(), info.st, opts_.followLinks); }

  // The metadata of the entry at path_ before its visit: as taken ahead,
  // where a worker has.
  int entryInfo(FileInfo& info) noexcept {
    if (par_.kid != nullptr && par_.kid->taken) {
      info.st = par_.kid->st;
      return par_.kid->err;
    }
    return takeInfo(info);
  }

  // Starts the parallel walk's work ahead, where more than one thread is
  // asked for and the memory for it can be had; else the walk is sequential.
  void startAhead() noexcept {
    const std::size_t threads = opts_.threads == 0 ? onlineCores() : opts_.threads;
    if (threads < 2) return;
    auto* a = new (std::nothrow) Ahead<Fs>(fs_, opts_, lazyVisitor_, std::min(threads - 1, maxWorkers));
    if (a != nullptr && !a->ready()) {
      delete a;
      a = nullptr;
    }
    par_.ahead = a;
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
    if (!par_.ahead->adopt(n, names_, namesBase, slots_, slotBase, longest_)) return;
    Frame& f = frames_.back();  // its bases are the arena's sizes again
    f.next = 0;                 // the node's slots from now on
    f.end = count;
    par_.readNode = n;
  }

  // Where links are followed, gives the node made here for the directory
  // readDir reads the identities of the directories on its descent, its
  // own last: the workers then pass over a link back up, as onDescent will.
  void fillDescent(Node& n) noexcept {
    DirId* ids = par_.ahead->descent(n, metas_.size() + 1);
    if (ids == nullptr) return;
    for (std::size_t i = 0; i < metas_.size(); ++i) ids[i] = DirId{metas_[i].st.st_dev, metas_[i].st.st_ino};
    ids[metas_.size()] = DirId{par_.dirSt->st_dev, par_.dirSt->st_ino};
  }

  // readDir in a parallel walk: the directory as read ahead, or read now
  // (here, its names' metadata then taken ahead). False where no node for
  // it could be had: readDir reads it as the sequential walk does, the walk
  // retreated.
  bool readAhead(LinksAbove above, Error& out) {
    const bool hasSep = pathLen_ > 0 && path_[pathLen_ - 1] == '/';
    const std::size_t childBase = pathLen_ + (hasSep ? 0 : 1);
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
    par_.ahead->read(n);
    par_.ahead->reached(n);
    if (n->thrown) {  // less threw as its names were sorted: thrown here, where one thread would throw it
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
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (Node* n = metas_[i].node) par_.ahead->cut(n, frames_[i].next);
    }
    return true;
  }

  // Whether a directory of this identity is already on the descent.
  bool onDescent(const struct stat& st) noexcept {
    for (std::size_t i = 0; i < metas_.size(); ++i) {
      if (sameDir(metas_[i].st.st_dev, metas_[i].st.st_ino, st)) return true;
    }
    return false;
  }

  // The caller's order of one directory's names.
  void sortByCaller(std::size_t slotBase) {
    if constexpr (Full) sortByLess(opts_, slots_.data() + slotBase, slots_.data() + slots_.size(), names_.data());
  }

  Order order() const noexcept {
    if constexpr (Full) return orderOf(opts_);
    return Order::byName;
  }

  // Visits the entry at path_, given lstat's result: info, or its -errno.
  template <class Visitor>
  Error visitEntry(FileInfo* info, int lstatErr, Visitor& visit, LinksAbove above) {
    if (info == nullptr)
      return finishNonDirectory(
          visit(pathView(), nullptr, Error::system(Op::lstat, -lstatErr, pathView(), frames_.size())));
    if (!info->isDir()) return finishNonDirectory(visit(pathView(), info, Error()));
    const std::size_t nameAt = static_cast<std::size_t>(info->name.data() - path_.data());
    Error readErr = readDir(above);
    // Making room for its children may have moved the path, and the name in it.
    info->name = std::string_view(path_.data() + nameAt, info->name.size());
    const bool opened = !readErr;
    Error r = visit(pathView(), info, std::move(readErr));
    if (opened && !r.isNone()) popFrame();  // its contents are not visited
    if (r.isSkipDir()) return Error();
    return r;
  }

  // The visitor's result for an entry that is not descended into: its
  // skipDir skips the rest of the parent directory.
  Error finishNonDirectory(Error r) noexcept {
    if (!r.isSkipDir()) return r;
    if (!frames_.empty()) popFrame();
    return Error();
  }

  // Opens, reads whole and closes the directory at path_; on success pushes
  // its frame with the names sorted. On failure nothing is kept.
  Error readDir(LinksAbove above) {
    if constexpr (Full) {
      // Until the walk has read enough names for threads to gain, it
      // reads as the sequential walk does, counting them.
      if (par_.ahead != nullptr && par_.ahead->engaged()) {
        Error e;
        if (readAhead(above, e)) return e;
      }
    }
    const bool hasSep = pathLen_ > 0 && path_[pathLen_ - 1] == '/';
    const std::size_t childBase = pathLen_ + (hasSep ? 0 : 1);
    if (!frames_.reserve(frames_.size() + 1)) return Error::system(Op::open, ENOMEM, pathView(), frames_.size());
    const int fd = openDir(above);
    if (fd < 0) return Error::system(Op::open, -fd, pathView(), frames_.size());
    const std::size_t namesBase = names_.size();
    const std::size_t slotBase = slots_.size();
    Op op = Op::read;
    longest_ = 0;
    int err = readNames(fs_, fd, names_, slots_, longest_);
    if (err == noRoom) err = ENOMEM;
    const int c = fs_.close(fd);  // never retried: the descriptor is gone
    if (err == 0 && c < 0 && c != -EINTR) {
      op = Op::close;
      err = -c;
    }
    // Room for the longest child's name, its terminator and the slack of a copy.
    if (err == 0 && !path_.reserve(childBase + longest_ + 1 + slack)) err = ENOMEM;
    if (err == 0 && order() == Order::byName &&
        !scratch_.sort(slots_.data() + slotBase, slots_.data() + slots_.size(), names_.data()))
      err = ENOMEM;
    if (err != 0) {
      names_.resize(namesBase);
      slots_.resize(slotBase);
      return Error::system(op, err, pathView(), frames_.size());
    }
    if (order() == Order::custom) sortByCaller(slotBase);
    frames_.push(Frame{childBase, namesBase, slotBase, slotBase, slots_.size()});
    if constexpr (Full) {
      if (par_.ahead != nullptr) engage(namesBase, slotBase);
    }
    return Error();
  }

  int openDir(LinksAbove above) noexcept {
    if constexpr (Full) {
      // One guard for all the threads of a parallel walk: openat2 given up
      // by the caller (the root below a link, a kernel without it) is given
      // up for the workers too, and probed once.
      if (par_.ahead != nullptr) return openDirectory(fs_, path_.data(), above, opts_.followLinks, par_.ahead->linkGuard());
      return openDirectory(fs_, path_.data(), above, opts_.followLinks, guard_);
    }
    return openDirectory(fs_, path_.data(), above, false, guard_);
  }

  void popFrame() noexcept {
    const Frame& f = frames_.back();
    names_.resize(f.namesBase);
    slots_.resize(f.slotBase);
    if constexpr (Full) {
      if (Node* n = metas_.back().node) {  // what was read ahead below its names not taken goes
        par_.ahead->cut(n, f.next);
        par_.ahead->release(n);
      }
      metas_.popBack();
    }
    frames_.popBack();
  }

  // Puts len bytes of s at offset base of the path, NUL-terminated.
  bool setPath(std::size_t base, const char* s, std::size_t len) noexcept {
    if (len >= SIZE_MAX - base || !path_.reserve(base + len + 1)) return false;  // no wrap-around
    if (len != 0) std::memcpy(path_.data() + base, s, len);  // s may be null then
    pathLen_ = base + len;
    path_[pathLen_] = '\0';
    return true;
  }

  // Points info's name at the root's last component in the path buffer, NUL
  // after it: in place, or copied past the path's terminator when trailing
  // separators follow it. False if no room for the copy can be had.
  bool setRootName(std::string_view root, FileInfo& info) noexcept {
    const std::string_view name = rootName(root);
    std::size_t at = static_cast<std::size_t>(name.data() - root.data());
    if (at + name.size() != pathLen_) {
      at = pathLen_ + 1;
      if (!path_.reserve(at + name.size() + 1)) return false;
      std::memcpy(path_.data() + at, name.data(), name.size());
      path_[at + name.size()] = '\0';
    }
    info.name = std::string_view(path_.data() + at, name.size());
    return true;
  }

  // The root's last component, trailing separators aside ("/" for "/").
  static std::string_view rootName(std::string_view root) noexcept {
    std::size_t end = root.size();
    while (end > 1 && root[end - 1] == '/') --end;
    root = root.substr(0, end);
    const std::size_t slash = root.rfind('/');
    if (slash == std::string_view::npos || root.size() == 1) return root;
    return root.substr(slash + 1);
  }

  std::string_view pathView() noexcept { return std::string_view(path_.data(), pathLen_); }

  Fs& fs_;
  LinkGuard guard_;
  std::size_t longest_ = 0;  // the longest name of the directory being read
  std::size_t pathLen_ = 0;
  Vec<char> path_;   // read up to its terminator only
  Vec<char> names_;  // raw dirent records of every directory on the descent
  Vec<Slot> slots_;  // each written by the scan before it is sorted or taken
  Vec<Frame> frames_;
  SortScratch scratch_;
  // The options, and what the walk keeps for them; nothing without them.
  [[no_unique_address]] std::conditional_t<Full, Options, NoOptions> opts_;
  [[no_unique_address]] std::conditional_t<Full, Vec<DirMeta>, NoOptions> metas_;
  std::conditional_t<Full, std::size_t, NoOptions> rootNameAt_{};  // where the root's name lies in it
  std::conditional_t<Full, dev_t, NoOptions> rootDev_{};
  std::conditional_t<Full, Current, NoOptions> cur_;  // the pending visit
  // A parallel walk's work ahead, and the current entry's share of it.
  struct Par {
    Ahead<Fs>* ahead = nullptr;
    const Kid* kid = nullptr;   // its metadata as taken ahead
    Node* kidNode = nullptr;    // its directory as read ahead
    Node* readNode = nullptr;   // the directory readDir took, for its DirMeta
    const struct stat* dirSt = nullptr;  // the metadata of the directory readDir reads
  };
  [[no_unique_address]] std::conditional_t<Full, Par, NoOptions> par_;
  bool pending_ = false;
  bool lazyVisitor_ = true;  // the visitor takes an Entry, and can ask for metadata
};

}  // namespace detail

// The two forms a visitor may take.
template <class Visitor>
concept PlainVisitor = std::is_invocable_r_v<Error, Visitor&, std::string_view, const FileInfo*, Error&&>;
template <class Visitor>
concept EntryVisitor = std::is_invocable_r_v<Error, Visitor&, Entry&>;

// Walks the tree under root; see the contract in walker.hpp. Every system
// call goes through fs.
template <class Visitor, FileSystem Fs>
Error walkTree(std::string_view root, Visitor&& visit, Fs& fs) {
  static_assert(PlainVisitor<Visitor> || EntryVisitor<Visitor>,
                "visit(std::string_view filePath, const FileInfo* fileInfo, Error walkErr) -> Error, "
                "or visit(walker::Entry&) -> Error");
  if constexpr (PlainVisitor<Visitor>) {
    detail::Walk<Fs> w(fs);
    return w.run(root, visit);
  } else {
    detail::Walk<Fs, true> w(fs, Options{});
    return w.run(root, visit);
  }
}

template <class Visitor>
Error walkTree(std::string_view root, Visitor&& visit) {
  SystemFs fs;
  return walkTree(root, visit, fs);
}

// The same walk with options (walker_options.hpp).
template <class Visitor, FileSystem Fs>
Error walkTree(std::string_view root, Visitor&& visit, const Options& options, Fs& fs) {
  static_assert(PlainVisitor<Visitor> || EntryVisitor<Visitor>,
                "visit(std::string_view filePath, const FileInfo* fileInfo, Error walkErr) -> Error, "
                "or visit(walker::Entry&) -> Error");
  detail::Walk<Fs, true> w(fs, options);
  return w.run(root, visit);
}

template <class Visitor>
Error walkTree(std::string_view root, Visitor&& visit, const Options& options) {
  SystemFs fs;
  return walkTree(root, visit, options, fs);
}

// The same walk as entries pulled one at a time: an input range, for a
// range-for loop or std::ranges algorithms. The walk starts when the range
// is made (the root's lstat, and its read if it is a directory) and takes
// one step each time the iterator moves on; each entry is valid until then.
// skipDir() and stop() stand for what a visitor would return for the
// current entry; a loop may also just break: nothing is left open. fs and
// the options' callables must outlive the range, which neither moves nor
// copies; the root need not.
template <FileSystem Fs = SystemFs>
class Entries {
 public:
  explicit Entries(std::string_view root, const Options& options = Options())
    requires std::same_as<Fs, SystemFs>
      : walk_(own_, options) {
    walk_.start(root);
    settle();
  }
  Entries(std::string_view root, const Options& options, Fs& fs) : walk_(fs, options) {
    walk_.start(root);
    settle();
  }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  class iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;
    iterator() noexcept = default;
    Entry& operator*() const noexcept { return r_->entry_; }
    iterator& operator++() {
      r_->advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& i, [[maybe_unused]] std::default_sentinel_t end) noexcept { return i.atEnd(); }

   private:
    bool atEnd() const noexcept { return r_ == nullptr || r_->done_; }
    friend class Entries;
    explicit iterator(Entries* r) noexcept : r_(r) {}
    Entries* r_ = nullptr;
  };

  iterator begin() noexcept { return iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

  // For the current entry: as a visitor's skipDir() (for a directory its
  // contents, for any other entry the rest of its parent).
  void skipDir() noexcept { result_ = Error::skipDir(); }
  // Ends the walk at once: a parallel walk's workers are stopped before it
  // returns (each after the directory or the name it is taking), what they
  // read ahead is freed, and no further operation is made; the loop ends
  // at the next step. A loop that breaks without it leaves the walk where
  // it was: the work ahead, which stays within its window, goes on until
  // the range is destroyed. Call stop() before break to end it at once.
  void stop() noexcept {
    done_ = true;
    walk_.halt();
  }

 private:
  void advance() {
    if (done_) return;
    Error e = walk_.apply(std::move(result_));
    result_ = Error();
    if (!e.isNone()) {
      done_ = true;
      return;
    }
    try {
      settle();
    } catch (...) {  // from prune or less: the walk is over, the range at its end
      done_ = true;
      walk_.end();
      throw;
    }
  }
  void settle() {
    if (walk_.next()) {
      walk_.fill(entry_);
    } else {
      done_ = true;
    }
  }

  [[no_unique_address]] SystemFs own_;
  detail::Walk<Fs, true> walk_;
  Entry entry_;
  Error result_;
  bool done_ = false;
};

WALKER_END_NAMESPACE
