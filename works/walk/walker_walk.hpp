// The walk itself: one explicit stack of directories, their names read whole
// into one arena and sorted before the first child is taken. Included by
// walker.hpp; the contract is stated there.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "walker_error.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// A growable array of trivially copyable T on malloc, so that running out of
// memory is a result to report rather than an exception.
template <class T>
class Vec {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Vec() = default;
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;
  ~Vec() { std::free(data_); }

  T* data() noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  std::size_t size() const noexcept { return size_; }
  std::size_t room() const noexcept { return cap_ - size_; }
  bool empty() const noexcept { return size_ == 0; }
  void resize(std::size_t n) noexcept { size_ = n; }  // n <= capacity
  void popBack() noexcept { --size_; }

  // Makes room for n elements in all, at least doubling when it grows. The
  // new room is zeroed: the walk reads whole words past a name's end, and
  // every byte it reads has then been written.
  bool reserve(std::size_t n) noexcept {
    if (n <= cap_) return true;
    std::size_t cap = cap_ * 2 > n ? cap_ * 2 : n;
    if (cap > SIZE_MAX / sizeof(T)) return false;
    void* p = std::realloc(data_, cap * sizeof(T));
    if (p == nullptr) return false;
    std::memset(static_cast<char*>(p) + cap_ * sizeof(T), 0, (cap - cap_) * sizeof(T));
    data_ = static_cast<T*>(p);
    cap_ = cap;
    return true;
  }
  void pushReserved(const T& v) noexcept { data_[size_++] = v; }  // room() > 0
  bool push(const T& v) noexcept {
    if (size_ == cap_ && !reserve(size_ + 1)) return false;
    data_[size_++] = v;
    return true;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The NUL bytes of w, each marked by its high bit; the lowest mark is
// exact (a borrow can only mark bytes above a NUL).
inline std::uint64_t nulBytes(std::uint64_t w) noexcept {
  return (w - 0x0101010101010101) & ~w & 0x8080808080808080;
}

// The length of the NUL-terminated name, or room if no NUL comes first;
// most names end within the first two words.
inline std::size_t nameLen(const char* name, std::size_t room) noexcept {
  std::size_t i = 0;
  std::uint64_t z = nulBytes(loadWord(name));
  if (z == 0) {
    i = 8;
    z = nulBytes(loadWord(name + 8));
    while (z == 0 && i < room) z = nulBytes(loadWord(name + (i += 8)));
  }
  if (z == 0) return room;
  return std::min(room, i + static_cast<std::size_t>(__builtin_ctzll(z)) / 8);
}

// A directory on the current descent whose children are being taken.
struct Frame {
  std::size_t childBase;  // path length at which its children's names start
  std::size_t namesBase;  // arena size before its names were read
  std::size_t slotBase;   // its first slot
  std::size_t next;       // the next slot to take
  std::size_t end;        // one past its last slot
};

// Offsets into a linux_dirent64 record (glibc's struct dirent64 is its
// copy), and what the name scan and the keys assume of the platform.
inline constexpr std::size_t direntReclen = 16;
inline constexpr std::size_t direntName = 19;
static_assert(offsetof(struct dirent64, d_reclen) == direntReclen && sizeof(dirent64::d_reclen) == 2);
static_assert(offsetof(struct dirent64, d_name) == direntName);
static_assert(std::endian::native == std::endian::little,
              "name keys and the word-at-a-time scan read names as little-endian words");
// A slot keeps a name's length in 16 bits: enough for the longest name a
// record of 16-bit length can carry.
static_assert(std::numeric_limits<std::uint16_t>::max() - direntName - 1 <= 0xffff);

// How the path above an entry is taken when its directory is opened: the
// root's as given (links in it resolved), every other one with links refused.
enum class LinksAbove : bool { refused, resolved };

// The length of the name in the record at rec, of reclen >= direntName + 1
// bytes; reclen - direntName if the record holds no NUL after the name's
// start. The kernel pads each record to a multiple of eight bytes, the
// name's terminator in its last word: the first NUL of that word ends the
// name, found with one load. Any other record takes the exact scan.
inline std::size_t recordNameLen(const char* rec, std::size_t reclen) noexcept {
  const std::size_t room = reclen - direntName;
  if (reclen % 8 != 0 || reclen < direntName + 5) return nameLen(rec + direntName, room);
  std::uint64_t w = loadWord(rec + reclen - 8);
  if (reclen == direntName + 5) w |= 0xffffff;  // its first three bytes are the header's
  const std::uint64_t z = nulBytes(w);
  if (z == 0) return room;
  return reclen - 8 + static_cast<std::size_t>(__builtin_ctzll(z)) / 8 - direntName;
}

template <FileSystem Fs>
class Walk {
 public:
  explicit Walk(Fs& fs) noexcept : fs_(fs) {}

  template <class Visitor>
  Error run(std::string_view root, Visitor& visit) {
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

 private:
  // Takes the next name of the innermost directory, or leaves it when done.
  template <class Visitor>
  Error step(Visitor& visit) {
    Frame& f = frames_.back();
    if (f.next == f.end) {
      popFrame();
      return Error();
    }
    // Everything is loaded before the first byte is stored: a char store
    // may alias anything, and would make the compiler load it all again.
    const std::size_t i = f.next++;
    const Slot slot = slots_[i];
    const char* const names = names_.data();
    const char* const name = names + slotOffset(slot);
    // The kernel's lstat evicts the walk's data: fetch the next name (this
    // one again after the last) now, so the copy after the call need not wait.
    __builtin_prefetch(names + slotOffset(slots_[i + 1 < f.end ? i + 1 : i]));
    const std::size_t base = f.childBase;
    const std::size_t len = slotLen(slot);
    char* const path = path_.data();
    path[base - 1] = '/';  // over the directory's terminator, or its own separator
    // The name in 16-byte steps, its NUL and padding included, then the end
    // cut; readDir made room for the longest name and the slack.
    char* const to = path + base;
    std::memcpy(to, name, 16);
    for (std::size_t k = 16; k < len; k += 16) std::memcpy(to + k, name + k, 16);
    to[len] = '\0';
    pathLen_ = base + len;
    FileInfo info;
    info.name = std::string_view(to, len);
    int e = retry([&] { return fs_.lstat(path, &info.st); });
    return visitEntry(e == 0 ? &info : nullptr, e, visit, LinksAbove::refused);
  }

  // Visits the entry at path_, given lstat's result: info, or its -errno.
  template <class Visitor>
  Error visitEntry(FileInfo* info, int lstatErr, Visitor& visit, LinksAbove above) {
    if (info == nullptr)
      return finishNonDirectory(visit(pathView(), nullptr, Error::system(Op::lstat, -lstatErr, pathView())));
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
    const bool hasSep = pathLen_ > 0 && path_[pathLen_ - 1] == '/';
    const std::size_t childBase = pathLen_ + (hasSep ? 0 : 1);
    if (!frames_.reserve(frames_.size() + 1)) return Error::system(Op::open, ENOMEM, pathView());
    const int fd = openDir(above);
    if (fd < 0) return Error::system(Op::open, -fd, pathView());
    const std::size_t namesBase = names_.size();
    const std::size_t slotBase = slots_.size();
    Op op = Op::read;
    int err = 0;
    longest_ = 0;
    for (;;) {
      if (names_.room() < readMin + slack && !names_.reserve(names_.size() + readMin + slack)) {
        err = ENOMEM;
        break;
      }
      const std::size_t at = names_.size();
      const std::size_t offered = names_.room() - slack;
      const long n = retry([&] { return fs_.readDir(fd, names_.data() + at, offered); });
      if (n <= 0) {
        err = static_cast<int>(-n);
        break;
      }
      if (static_cast<std::size_t>(n) > offered) {  // more than it could have written
        err = EIO;
        break;
      }
      // A record holding a name takes direntName + 2 bytes at least: room
      // for every name read.
      if (!slots_.reserve(slots_.size() + static_cast<std::size_t>(n) / (direntName + 2) + 1)) {
        err = ENOMEM;
        break;
      }
      err = scan(at, static_cast<std::size_t>(n));
      if (err != 0) break;
      names_.resize(at + static_cast<std::size_t>(n));
    }
    const int c = fs_.close(fd);  // never retried: the descriptor is gone
    if (err == 0 && c < 0 && c != -EINTR) {
      op = Op::close;
      err = -c;
    }
    // Room for the longest child's name, its terminator and the slack of a copy.
    if (err == 0 && !path_.reserve(childBase + longest_ + 1 + slack)) err = ENOMEM;
    if (err == 0 && !scratch_.sort(slots_.data() + slotBase, slots_.data() + slots_.size(), names_.data()))
      err = ENOMEM;
    if (err != 0) {
      names_.resize(namesBase);
      slots_.resize(slotBase);
      return Error::system(op, err, pathView());
    }
    frames_.push(Frame{childBase, namesBase, slotBase, slotBase, slots_.size()});
    return Error();
  }

  // Opens with openat2 refusing links in every component, until the kernel
  // or a sandbox refuses openat2 itself, or the root itself lies below a
  // link; from then on with openat and O_NOFOLLOW. EPERM may be one
  // directory's verdict (a security module, a FUSE server): only a probe
  // refused too says that openat2 is.
  int openDir(LinksAbove above) noexcept {
    const char* p = path_.data();
    if (strict_) {
      int fd = retry([&] { return fs_.openStrict(p); });
      if (fd == -EPERM && !strictRefused()) return fd;
      if (fd != -ENOSYS && fd != -EPERM && !(above == LinksAbove::resolved && fd == -ELOOP)) return fd;
      strict_ = false;
    }
    return retry([&] { return fs_.openPlain(p); });
  }

  // Whether openat2 itself is refused; asked of the kernel once a walk.
  bool strictRefused() noexcept {
    if (probe_ == Probe::notYet) {
      const int r = retry([&] { return fs_.probeStrict(); });
      probe_ = r == -EPERM || r == -ENOSYS ? Probe::refused : Probe::works;
    }
    return probe_ == Probe::refused;
  }

  // Records the names of n bytes of dirents read at offset at; 0 or errno.
  int scan(std::size_t at, std::size_t n) noexcept {
    const char* buf = names_.data();
    const std::size_t end = at + n;
    // Slots go through a local pointer: a store through the vector's own
    // would make the compiler reload its size after every slot.
    Slot* const first = slots_.data() + slots_.size();
    Slot* out = first;
    int err = 0;
    while (at < end) {
      std::uint16_t reclen;
      if (end - at < direntName + 1) {
        err = EIO;
        break;
      }
      std::memcpy(&reclen, buf + at + direntReclen, sizeof reclen);
      if (reclen < direntName + 1 || reclen > end - at) {
        err = EIO;
        break;
      }
      const char* name = buf + at + direntName;
      const std::size_t room = reclen - direntName;
      const std::size_t len = recordNameLen(buf + at, reclen);
      if (len == 0 || len == room) {  // empty, or no terminator
        err = EIO;
        break;
      }
      longest_ = std::max(longest_, len);
      const bool dots = name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'));
      if (!dots) *out++ = makeSlot(buf, at + direntName, len);  // room reserved by readDir
      at += reclen;
    }
    slots_.resize(slots_.size() + static_cast<std::size_t>(out - first));
    return err;
  }

  void popFrame() noexcept {
    const Frame& f = frames_.back();
    names_.resize(f.namesBase);
    slots_.resize(f.slotBase);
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

  template <class F>
  static auto retry(F f) noexcept {
    auto r = f();
    while (r == -EINTR) r = f();
    return r;
  }

  // Room offered to each getdents64 at least: an ordinary directory fits in one.
  static constexpr std::size_t readMin = std::size_t{32} * 1024;

  enum class Probe : unsigned char { notYet, works, refused };

  Fs& fs_;
  bool strict_ = true;
  Probe probe_ = Probe::notYet;
  std::size_t longest_ = 0;  // the longest name of the directory being read
  std::size_t pathLen_ = 0;
  Vec<char> path_;
  Vec<char> names_;  // raw dirent records of every directory on the descent
  Vec<Slot> slots_;
  Vec<Frame> frames_;
  SortScratch scratch_;
};

}  // namespace detail

// Walks the tree under root; see the contract in walker.hpp. Every system
// call goes through fs.
template <class Visitor, FileSystem Fs>
Error walkTree(std::string_view root, Visitor&& visit, Fs& fs) {
  static_assert(std::is_invocable_r_v<Error, Visitor&, std::string_view, const FileInfo*, Error&&>,
                "visit(std::string_view filePath, const FileInfo* fileInfo, Error walkErr) -> Error");
  detail::Walk<Fs> w(fs);
  return w.run(root, visit);
}

template <class Visitor>
Error walkTree(std::string_view root, Visitor&& visit) {
  SystemFs fs;
  return walkTree(root, visit, fs);
}

WALKER_END_NAMESPACE
