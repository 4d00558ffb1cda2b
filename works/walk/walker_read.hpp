// What every walk shares below its policy: the growable buffers, the
// reading of one directory's records into names and slots, the opening of a
// directory behind the link guard, and the taking of an entry's metadata.
// Every system call of the walk is made here, through the seam.
#pragma once

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <sys/stat.h>
#include <type_traits>
#include <utility>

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
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  std::size_t size() const noexcept { return size_; }
  std::size_t room() const noexcept { return cap_ - size_; }
  bool empty() const noexcept { return size_ == 0; }
  void resize(std::size_t n) noexcept { size_ = n; }  // n <= capacity
  void popBack() noexcept { --size_; }
  void swap(Vec& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
  }

  // Makes room for n elements in all, at least doubling when it grows. The
  // new room is left as malloc gives it: zeroing it would cost a store per
  // byte and commit its pages. Every user writes an element before reading
  // it; only a names buffer is read past what it holds, in whole words, and
  // readNames and scanRecords write those bytes themselves.
  bool reserve(std::size_t n) noexcept {
    // T may be a pointer: its size is what each element takes.
    constexpr std::size_t elementSize = sizeof(T);  // NOLINT(bugprone-sizeof-expression)
    if (n <= cap_) return true;
    std::size_t cap = cap_ * 2 > n ? cap_ * 2 : n;
    if (cap > SIZE_MAX / elementSize) return false;
    void* p = std::realloc(data_, cap * elementSize);
    if (p == nullptr) return false;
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

// Offsets into a linux_dirent64 record (glibc's struct dirent64 is its
// copy), and what the name scan and the keys assume of the platform.
inline constexpr std::size_t direntReclen = 16;
inline constexpr std::size_t direntName = 19;
inline constexpr std::size_t direntOff = 8;
static_assert(offsetof(struct dirent64, d_reclen) == direntReclen && sizeof(dirent64::d_reclen) == 2);
static_assert(offsetof(struct dirent64, d_off) == direntOff && sizeof(dirent64::d_off) == 8);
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
// The bytes after the terminator up to the record's end are cleared: the
// kernel leaves them unwritten, and the word loads past a name (its key,
// the 16-byte copies, a later scan's) reach them. In a padded record they
// lie in the terminator's word: one masked store of it, which puts back
// the bytes before them (the shortest record's first three are header
// bytes) as they were. The mask is shifts by the terminator's position, not
// arithmetic on z, whose carries memcheck would take to spread the padding's
// undefined bits into the bytes stored (the fuzz target checks them).
inline std::size_t recordNameLen(char* rec, std::size_t reclen) noexcept {
  const std::size_t room = reclen - direntName;
  if (reclen % 8 != 0 || reclen < direntName + 5) {
    const std::size_t len = nameLen(rec + direntName, room);
    if (len < room) std::memset(rec + direntName + len + 1, 0, room - len - 1);
    return len;
  }
  char* const last = rec + reclen - 8;
  const std::uint64_t w = loadWord(last);
  const std::uint64_t z = nulBytes(reclen == direntName + 5 ? w | 0xffffff : w);
  if (z == 0) return room;
  const auto nul = static_cast<unsigned>(__builtin_ctzll(z));  // the terminator's high bit
  const std::uint64_t kept = w << (63 - nul) >> (63 - nul);
  std::memcpy(last, &kept, sizeof kept);
  return reclen - 8 + nul / 8 - direntName;
}

// The type a directory record's d_type gives, as S_IFMT bits; 0 for none.
inline mode_t direntMode(unsigned char type) noexcept {
  switch (type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

template <class F>
auto retry(F f) noexcept {
  auto r = f();
  while (r == -EINTR) r = f();
  return r;
}

// Room offered to each getdents64 at least: an ordinary directory fits in one.
inline constexpr std::size_t readMin = std::size_t{32} * 1024;

// Records the names of n bytes of dirents read at offset at of buf, as
// slots appended to slots (room for them reserved), each record's padding
// cleared; widens longest to the longest name seen. 0, or EIO for a
// malformed record: nothing past it is read.
inline int scanRecords(char* buf, std::size_t at, std::size_t n, Vec<Slot>& slots,
                       std::size_t& longest) noexcept {
  const std::size_t end = at + n;
  // Slots go through a local pointer, the longest name in a local: a store
  // through the vector's own would make the compiler reload its size after
  // every slot, and the padding's stores may alias the caller's longest.
  Slot* const first = slots.data() + slots.size();
  Slot* out = first;
  std::size_t most = longest;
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
    most = std::max(most, len);
    const bool dots = name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'));
    if (!dots) *out++ = makeSlot(buf, at + direntName, len);
    at += reclen;
  }
  slots.resize(slots.size() + static_cast<std::size_t>(out - first));
  longest = most;
  return err;
}

// readNames' result where no room for the names could be had, told apart
// from a read that failed with ENOMEM.
inline constexpr int noRoom = -1;

// What readNames does with each getdents64's names: nothing, by default.
// A hook may cap the room offered to each read, and is called with the
// slots of each read's names once they are in the arena.
struct NoReadHook {
  static std::size_t offer(std::size_t room) noexcept { return room; }
  void operator()([[maybe_unused]] std::size_t from, [[maybe_unused]] std::size_t to) const noexcept {}
};

// Reads the open directory fd whole: its records appended to names, a slot
// for each name but "." and ".." appended to slots, longest widened to its
// longest name. 0, the errno of the failed read (EIO for a malformed record
// or a count past the room), or noRoom.
template <FileSystem Fs, class Hook = NoReadHook>
[[gnu::always_inline]] inline int readNames(Fs& fs, int fd, Vec<char>& names, Vec<Slot>& slots, std::size_t& longest,
                                            Hook hook = {}) noexcept {
  for (;;) {
    if (names.room() < readMin + slack && !names.reserve(names.size() + readMin + slack)) return noRoom;
    const std::size_t at = names.size();
    const std::size_t offered = hook.offer(names.room() - slack);
    const long n = retry([&] { return fs.readDir(fd, names.data() + at, offered); });
    if (n <= 0) return static_cast<int>(-n);
    if (static_cast<std::size_t>(n) > offered) return EIO;  // more than it could have written
    // The kernel writes nothing past its records: the slack after them,
    // which the word loads past the last name reach (the scan's first), is
    // cleared here. The next read writes its records over it; where a
    // directory's records are dropped, its parent's slack keeps their first
    // bytes, a record's header, or this slack.
    std::memset(names.data() + at + static_cast<std::size_t>(n), 0, slack);
    // A record holding a name takes direntName + 2 bytes at least: room
    // for every name read.
    if (!slots.reserve(slots.size() + static_cast<std::size_t>(n) / (direntName + 2) + 1)) return noRoom;
    const std::size_t from = slots.size();
    const int err = scanRecords(names.data(), at, static_cast<std::size_t>(n), slots, longest);
    if (err != 0) return err;
    names.resize(at + static_cast<std::size_t>(n));
    hook(from, slots.size());
  }
}

enum class Probe : unsigned char { notYet, works, refused };

// The link guard of one walk: whether directories are still opened with
// openat2, and whether openat2 itself is refused (asked of the kernel once).
struct LinkGuard {
  bool strict = true;
  Probe probe = Probe::notYet;

  bool isStrict() const noexcept { return strict; }
  void dropStrict() noexcept { strict = false; }
  template <FileSystem Fs>
  bool strictRefused(Fs& fs) noexcept {
    if (probe == Probe::notYet) {
      const int r = retry([&] { return fs.probeStrict(); });
      probe = r == -EPERM || r == -ENOSYS ? Probe::refused : Probe::works;
    }
    return probe == Probe::refused;
  }
};

// Opens the directory at p: fd or -errno. Where links are followed, with
// openat as is. Otherwise with openat2 refusing links in every component,
// until the kernel or a sandbox refuses openat2 itself, or the root itself
// lies below a link; from then on with openat and O_NOFOLLOW. EPERM may be
// one directory's verdict (a security module, a FUSE server): only a probe
// refused too says that openat2 is.
template <FileSystem Fs, class Guard>
[[gnu::always_inline]] inline int openDirectory(Fs& fs, const char* p, LinksAbove above, bool followLinks, Guard& guard) noexcept {
  if (followLinks) {
    if constexpr (requires { fs.openFollow(p); }) {
      return retry([&] { return fs.openFollow(p); });
    } else {
      return retry([&] { return SystemFs().openFollow(p); });
    }
  }
  if (guard.isStrict()) {
    const int fd = retry([&] { return fs.openStrict(p); });
    if (fd == -EPERM && !guard.strictRefused(fs)) return fd;
    if (fd != -ENOSYS && fd != -EPERM && !(above == LinksAbove::resolved && fd == -ELOOP)) return fd;
    guard.dropStrict();
  }
  return retry([&] { return fs.openPlain(p); });
}

// The metadata of the entry at path into st: its lstat, and where links
// are followed, for a link its target's if it has one. 0 or the errno.
template <FileSystem Fs>
int takeMetadata(Fs& fs, const char* path, struct stat& st, bool followLinks) noexcept {
  const int e = -retry([&] { return fs.lstat(path, &st); });
  if (e != 0 || !followLinks || !S_ISLNK(st.st_mode)) return e;
  struct stat target;
  int t;
  if constexpr (requires { fs.stat(path, &target); }) {
    t = retry([&] { return fs.stat(path, &target); });
  } else {
    t = retry([&] { return SystemFs().stat(path, &target); });
  }
  if (t == 0) st = target;  // a dangling link stays a link
  return 0;
}

// The seam's call of a lookup from a directory's handle, or the real
// system's where the seam has no such member.
#define WALKER_CALL_AT(fs, member, ...)                                        \
  [&]() noexcept {                                                             \
    if constexpr (requires { fs.member(__VA_ARGS__); }) {                      \
      return retry([&] { return fs.member(__VA_ARGS__); });                    \
    } else {                                                                   \
      return retry([&] { return SystemFs().member(__VA_ARGS__); });            \
    }                                                                          \
  }()

// Opens the directory name (one component) of the directory dir: with
// O_NOFOLLOW, which refuses a link in the one component there is, so no
// link is resolved anywhere (openat2's guard is needed only for a path of
// several); where links are followed, through a link. fd or -errno.
template <FileSystem Fs>
int openChild(Fs& fs, int dir, const char* name, bool followLinks) noexcept {
  if (followLinks) return WALKER_CALL_AT(fs, openFollowAt, dir, name);
  return WALKER_CALL_AT(fs, openAt, dir, name);
}

// takeMetadata for the entry name of the directory dir.
template <FileSystem Fs>
int takeMetadataAt(Fs& fs, int dir, const char* name, struct stat& st, bool followLinks) noexcept {
  const int e = -WALKER_CALL_AT(fs, lstatAt, dir, name, &st);
  if (e != 0 || !followLinks || !S_ISLNK(st.st_mode)) return e;
  struct stat target;
  if (WALKER_CALL_AT(fs, statAt, dir, name, &target) == 0) st = target;  // a dangling link stays a link
  return 0;
}

#undef WALKER_CALL_AT

}  // namespace detail
WALKER_END_NAMESPACE
