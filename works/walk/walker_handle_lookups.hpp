// The lookups of a walk with Lookup::handle on the calling thread that
// need more than the handle held: a directory whose handle was given up
// opened again, from the nearest ancestor held (handleOf) or as the walk
// climbs back to it (climb), and each open from a handle, which meets a
// lack of descriptors by closing the others (openFrom). Walk is the walk
// with options (walker_ahead_descent.hpp): its descent, its handles
// (walker_handles.hpp) and, with statAsRead, what its names have taken.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>

#include "walker_descent.hpp"
#include "walker_policy.hpp"
#include "walker_read.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

template <class Walk>
class HandleLookups {
 protected:
  // For the directory about to be read, a child of the innermost: whether
  // the walk will need the handle of a directory above it again once it
  // is left, so that climb() opens its parent again. Without statAsRead,
  // always. With it, where a name left of some directory on the descent
  // needs its handle (AsRead::needHandle); each DirMeta says so for those
  // above its own parent, so one directory's names are looked at, from the
  // next one on, up to the first that needs it.
  bool climbs() noexcept {
    Walk& w = self();
    if (w.frames_.empty()) return false;  // the root: none above it
    if (!w.asRead_.on() || w.metas_.back().climbs) return true;
    const Frame& f = w.frames_.back();
    return w.asRead_.needHandle(w.names_.data(), w.slots_.data(), f.next, f.end);
  }

  // The handle of frame k's directory: held, or opened again from the
  // nearest ancestor held, one name at a time, each kept as its own. fd or
  // -errno. The root's is held while its frame is.
  int handleOf(std::size_t k) noexcept {
    Walk& w = self();
    std::size_t i = k;
    while (i > 0 && w.handles_.at(i) < 0) --i;
    if (w.handles_.at(i) < 0) {  // the root, read ahead: opened by its path
      char* const end = w.path_.data() + w.metas_[0].dirLen;
      const char c = *end;
      *end = '\0';
      w.handles_.makeRoom(0);
      const int fd = w.openByPath(LinksAbove::resolved, true);
      *end = c;
      if (fd < 0) return fd;
      w.handles_.set(0, fd);
    }
    while (i < k) {
      ++i;
      char* const end = w.path_.data() + w.frames_[i].childBase - 1;  // its name's end: a separator, or the path's
      const char sep = *end;
      *end = '\0';
      const int fd = openFrom(i - 1, w.path_.data() + w.frames_[i - 1].childBase);
      *end = sep;
      if (fd < 0) return fd;
      w.handles_.set(i, fd);
    }
    return w.handles_.at(k);
  }

  // The innermost directory is left: where the one above it has names
  // left and its handle was given up, that one is opened again from this
  // one's, by "..", and kept if it is still the directory read (its
  // metadata's identity, or without it its record's inode); otherwise
  // handleOf opens it from an ancestor when a lookup needs it. One open
  // and one lstat where a deep descent would open every name down again.
  void climb() noexcept {
    Walk& w = self();
    const std::size_t k = w.frames_.size() - 1;
    if (k == 0 || w.handles_.at(k) < 0 || w.handles_.at(k - 1) >= 0 || w.frames_[k - 1].next == w.frames_[k - 1].end) return;
    if (!w.metas_[k].climbs) return;  // every name left above has what it needs
    const auto& up = w.metas_[k - 1];
    if (!up.have && up.ino == 0) return;
    w.handles_.makeRoom(k);
    const int fd = openChild(w.fs_, w.handles_.at(k), "..", false);
    if (fd < 0) return;
    struct stat st;
    const bool same = takeMetadataAt(w.fs_, fd, ".", st, false) == 0 &&
                      (up.have ? sameDir(up.st.st_dev, up.st.st_ino, st) : st.st_ino == up.ino);
    if (!same) {
      w.fs_.close(fd);
      return;
    }
    w.handles_.set(k - 1, fd);
  }

  // Opens the directory name of frame k's directory, whose handle is held;
  // for lack of descriptors, every other handle but the root's is closed
  // (and the workers' waited for) before the open is made again.
  int openFrom(std::size_t k, const char* name) noexcept {
    Walk& w = self();
    w.handles_.makeRoom(k);
    const auto open = [&]() noexcept {
      int fd = openChild(w.fs_, w.handles_.at(k), name, w.opts_.followLinks);
      if ((fd == -EMFILE || fd == -ENFILE) && w.handles_.shed(k)) fd = openChild(w.fs_, w.handles_.at(k), name, w.opts_.followLinks);
      return fd;
    };
    return w.par_.ahead != nullptr ? w.par_.ahead->callerOpen(open) : open();
  }

 private:
  Walk& self() noexcept { return *static_cast<Walk*>(this); }
};

}  // namespace detail
WALKER_END_NAMESPACE
