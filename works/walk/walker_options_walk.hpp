// The walk with options (walker_options.hpp), one entry at a time: start()
// and next() make the next visit pending, apply() takes the visitor's
// result for it; the visitor form and the Entries range drive the same
// steps. Its decisions are walker_policy.hpp's; its descent, and what it
// takes from the work ahead of a parallel walk, walker_ahead_descent.hpp's.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <utility>

#include "walker_ahead_descent.hpp"
#include "walker_descent.hpp"
#include "walker_error.hpp"
#include "walker_options.hpp"
#include "walker_policy.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"
#include "walker_visit.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// Ahead is the work ahead of a parallel walk: Ahead::make() starts it, or
// gives null where the walk stays sequential.
template <FileSystem Fs, class Ahead>
class OptionsWalk : AheadDescent<Fs, Ahead> {
  using Base = AheadDescent<Fs, Ahead>;
  using typename Base::DirMeta, typename Base::Node, typename Base::Par;
  using Base::fs_, Base::pathLen_, Base::path_, Base::names_, Base::slots_, Base::frames_, Base::pathView,
      Base::setPath, Base::setRootName, Base::rootName, Base::opts_, Base::metas_, Base::par_, Base::popFrame,
      Base::readDir, Base::metaRoom, Base::onDescent, Base::loopLen_, Base::takeInfo, Base::entryInfo,
      Base::handles_, Base::takenKid_, Base::notTaken, Base::readTakenBase_;


 public:
  OptionsWalk(Fs& fs, const Options& opts) noexcept : Base(fs, opts) {}
  // A parallel walk's workers are stopped and waited for: nothing of the
  // walk runs after it, and no handle stays open.
  ~OptionsWalk() {
    if (par_.ahead != nullptr) end();
  }

  // Ends the walk where it stands (an exception thrown out of it): the
  // workers stopped and waited for, the work ahead freed, and no step left
  // to take.
  void end() noexcept {
    if (par_.ahead != nullptr) par_.ahead->finish();
    while (!frames_.empty()) popFrame(false);
    handles_.clear();          // one kept by a read whose sort threw,
    this->asRead_.resize(0);   // and the metadata its names took
    if (par_.ahead != nullptr) {
      if (par_.kidNode != nullptr) par_.ahead->drop(par_.kidNode);
      delete par_.ahead;
    }
    par_ = Par{};
    pending_ = false;
  }

  template <class Visitor>
  Error run(std::string_view root, Visitor& visit) {
    lazyVisitor_ = takesEntry<Visitor>();
    start(root);
    while (next()) {
      Error e = apply(callVisitor(visit));
      if (!e.isNone()) return e;  // a failure, or stop: the caller tells them apart
    }
    return Error();
  }

  // The root is copied into the walk's path: it need not outlive this call.
  void start(std::string_view root) {
    ino_ = 0;  // the root has no record
    const bool known = knownOptions(opts_);
    if (known && opts_.threads != 1 && par_.ahead == nullptr) par_.ahead = Ahead::make(fs_, opts_, lazyVisitor_);
    this->setAsRead(opts_.lazyStat && lazyVisitor_);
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
    while (!pending_ && !frames_.empty()) step();
    return pending_;
  }

  // What the visitor's result for the pending visit does; a failure or a
  // stop comes back: the walk is over then, and halted.
  Error apply(Error r) {
    Error e = applyVisit(std::move(r));
    if (!e.isNone()) halt();
    return e;
  }

  using Base::halt;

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
    e.loopLen_ = cur_.loopLen;
    e.cut_ = cur_.cut;
    e.ino_ = cur_.ino;
    e.walk_ = this;
    e.take_ = [](void* w, Entry& en) noexcept { static_cast<OptionsWalk*>(w)->takeOnDemand(en); };
  }

 private:
  // Takes the next name of the innermost directory, or leaves it when done.
  void step() {
    Frame& f = frames_.back();
    if (f.next == f.end) {
      leaveDir();
      return;
    }
    const std::size_t i = f.next++;
    const Slot* slots = slots_.data();
    const char* names = names_.data();
    Node* node = metas_.back().node;
    if (node != nullptr) {  // read ahead: its names are its own
      slots = node->slots.data();
      names = node->names.data();
    }
    const auto dtype = static_cast<unsigned char>(names[slotOffset(slots[i]) - 1]);  // just before its name
    std::memcpy(&ino_, names + slotOffset(slots[i]) - direntName, sizeof ino_);       // the record's start
    char* path;
    FileInfo info;
    info.name = this->takeName(f, slots, names, i, path);
    if (node != nullptr) {
      par_.kid = par_.ahead->kid(node, i);
      par_.kidNode = par_.kid != nullptr ? par_.ahead->takeKid(node, i) : nullptr;
    } else if (this->asRead_.on()) {
      takenKid_ = AsRead::placeOf(names, slotOffset(slots[i]));
    }
    takeEntry(info, dtype, LinksAbove::refused);
    takenKid_ = notTaken;
    if (node != nullptr) {
      par_.kid = nullptr;
      if (par_.kidNode != nullptr) {  // read ahead, and not walked
        par_.ahead->drop(par_.kidNode);
        par_.kidNode = nullptr;
      }
    }
  }

  Error applyVisit(Error r) {
    pending_ = false;
    switch (cur_.after) {
      case After::finish:
        return finishEntry(std::move(r));
      case After::dirOpened:
        if (r.isNone()) return r;
        popFrame(r.isSkipDir());  // neither its contents nor its visit after
        return r.isSkipDir() ? Error() : std::move(r);
      case After::dirAlone:
        return r.isSkipDir() ? Error() : std::move(r);
      case After::dirThenPost:
        if (!r.isNone()) return r.isSkipDir() ? Error() : std::move(r);
        cut_ = cur_.cut;  // its visit after says why, as its first did
        ino_ = cur_.ino;
        present(cur_.path, Error(), cur_.depth, cur_.type, cur_.have, cur_.statErr, true, After::finish);
        return Error();
    }
    return Error();
  }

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
    cur_.loopLen = std::exchange(loopLen_, 0);
    cur_.cut = std::exchange(cut_, Cut::none);
    cur_.ino = std::exchange(ino_, 0);
    pending_ = true;
    if (depth < opts_.minDepth && !cur_.err) apply(Error());
  }

  // An entry, given its name in info and its record's d_type (0 for the
  // root), from its metadata to its first visit.
  void takeEntry(FileInfo& from, unsigned char dtype, LinksAbove above) {
    loopLen_ = 0;  // what the entry before left, if it was pruned away
    cut_ = Cut::none;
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
      if (direntMode(dtype) == S_IFDIR) cut_ = Cut::failed;  // a directory by its record, not opened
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
    const bool walkIn = p == Prune::keep;
    Error readErr;
    if (d == Descend::loop) readErr = Error::system(Op::loop, ELOOP, pathView(), depth);
    else if (unknown) readErr = Error::system(Op::none, EINVAL, pathView(), depth);
    const std::size_t nameAt = static_cast<std::size_t>(info.name.data() - path_.data());
    const std::size_t dirLen = pathLen_;
    bool climbs = true;
    if (walkIn) {
      climbs = this->climbs();
      par_.dirSt = &info.st;
      readErr = metaRoom() ? readDir(above) : Error::system(Op::open, ENOMEM, pathView(), depth);
    }
    info.name = std::string_view(path_.data() + nameAt, info.name.size());
    const bool opened = walkIn && !readErr;
    cut_ = cutOf(opened, d, unknown, p);
    if (opened) {
      metas_.pushReserved(
          DirMeta{info.st, dirLen, nameAt, info.name.size(), statErr, have, par_.readNode, ino_, readTakenBase_, climbs});
    }
    par_.readNode = nullptr;
    if (visitsBefore(opts_)) {
      const After after = opened ? After::dirOpened : visitsAfter(opts_) ? After::dirThenPost : After::dirAlone;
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
    cur_.loopLen = 0;
    cur_.cut = Cut::none;        // not yet known: the prune's answer is part of it
    cur_.ino = ino_;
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
    if (!visitsAfter(opts_)) return;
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
    ino_ = m.ino;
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
    en.infoErr_ = takeInfo(*en.info_, cur_.depth);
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

  std::size_t rootNameAt_ = 0;  // where the root's name lies in the path
  dev_t rootDev_ = 0;
  Current cur_;  // the pending visit
  bool pending_ = false;
  bool lazyVisitor_ = true;  // the visitor takes an Entry, and can ask for metadata
  Cut cut_ = Cut::none;      // the next visit's, as takeEntry found it
  std::uint64_t ino_ = 0;    // the next visit's inode, from its record
};

}  // namespace detail
WALKER_END_NAMESPACE
