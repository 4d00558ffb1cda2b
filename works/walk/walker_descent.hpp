// What the default walk and the walk with options share: the current
// descent as one explicit stack of frames, the path buffer the entries'
// paths are built in, the arena every directory on the descent has its
// names in, and one directory's read: its records taken whole into the
// arena, its handle closed, its names put in order before the first child
// is taken.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "walker_error.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// Where one walk keeps what the other does not.
struct NoState {};

// A directory on the current descent whose children are being taken.
struct Frame {
  std::size_t childBase;  // path length at which its children's names start
  std::size_t namesBase;  // arena size before its names were read
  std::size_t slotBase;   // its first slot
  std::size_t next;       // the next slot to take
  std::size_t end;        // one past its last slot
};

// Walk is the walk built on it, which says how a directory is opened,
// openDir(above), what is done with the names of each read of it,
// readHook(fd) (readNames' hook), and how its names are put in order,
// sortNames(first, last, names).
template <FileSystem Fs, class Walk>
class Descent {
 public:
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;

 protected:
  explicit Descent(Fs& fs) noexcept : fs_(fs) {}
  ~Descent() = default;

  // Where the children's names of the directory at path_ start.
  std::size_t childBase() noexcept { return pathLen_ + (pathLen_ > 0 && path_[pathLen_ - 1] == '/' ? 0 : 1); }

  // Opens, reads whole and closes the directory at path_, as the walk's
  // openDir(above) does (a descriptor or -errno); its records go into the
  // arena, and the walk's sortNames puts its slots in order, false without
  // room for it. On success pushes its frame; on failure nothing is kept.
  Error readDir(LinksAbove above) {
    const bool hasSep = pathLen_ > 0 && path_[pathLen_ - 1] == '/';
    const std::size_t childAt = pathLen_ + (hasSep ? 0 : 1);
    if (!frames_.reserve(frames_.size() + 1)) return Error::system(Op::open, ENOMEM, pathView(), frames_.size());
    const int fd = static_cast<Walk*>(this)->openDir(above);
    if (fd < 0) return Error::system(Op::open, -fd, pathView(), frames_.size());
    const std::size_t namesBase = names_.size();
    const std::size_t slotBase = slots_.size();
    Op op = Op::read;
    longest_ = 0;
    Walk& self = *static_cast<Walk*>(this);
    int err = readNames(fs_, fd, names_, slots_, longest_, self.readHook(fd));
    if (err == noRoom) err = ENOMEM;
    // A walk that looks entries up from their directory's handle keeps it,
    // as the next directory down's, until the frame goes (or the read fails).
    bool kept = false;
    if constexpr (Walk::keepsHandles) kept = self.keepHandle(fd, err == 0);
    if (!kept) {
      const int c = fs_.close(fd);  // never retried: the descriptor is gone
      if (err == 0 && c < 0 && c != -EINTR) {
        op = Op::close;
        err = -c;
      }
    }
    // Room for the longest child's name, its terminator and the slack of a copy.
    if (err == 0 && !path_.reserve(childAt + longest_ + 1 + slack)) err = ENOMEM;
    if (err == 0 && !self.sortNames(slots_.data() + slotBase, slots_.data() + slots_.size(), names_.data()))
      err = ENOMEM;
    if (err != 0) {
      if constexpr (Walk::keepsHandles) {
        if (kept) self.dropHandle();
      }
      names_.resize(namesBase);
      slots_.resize(slotBase);
      return Error::system(op, err, pathView(), frames_.size());
    }
    frames_.push(Frame{childAt, namesBase, slotBase, slotBase, slots_.size()});
    return Error();
  }

  // Puts the name of slot i of slots (its record in names, of the
  // directory of frame f) after f's path: the child's path, NUL-terminated
  // in place, at path. Its name comes back, in the path.
  [[gnu::always_inline]] std::string_view takeName(const Frame& f, const Slot* slots, const char* names, std::size_t i,
                                                   char*& path) noexcept {
    // Everything is loaded before the first byte is stored: a char store
    // may alias anything, and would make the compiler load it all again.
    const Slot slot = slots[i];
    const char* const name = names + slotOffset(slot);
    // The kernel's lstat evicts the walk's data: fetch the next name (this
    // one again after the last) now, so the copy after the call need not wait.
    __builtin_prefetch(names + slotOffset(slots[i + 1 < f.end ? i + 1 : i]));
    const std::size_t base = f.childBase;
    const std::size_t len = slotLen(slot);
    path = path_.data();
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
    return std::string_view(to, len);
  }

  // The innermost directory's names leave the arena, and its frame the descent.
  void popNames() noexcept {
    const Frame& f = frames_.back();
    names_.resize(f.namesBase);
    slots_.resize(f.slotBase);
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
};

}  // namespace detail
WALKER_END_NAMESPACE
