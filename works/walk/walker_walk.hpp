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
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "walker_error.hpp"
#include "walker_options.hpp"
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
  // new room is left as malloc gives it: zeroing it would cost a store per
  // byte and commit its pages. Every user writes an element before reading
  // it; only the names arena is read past what it holds, in whole words,
  // and readDir and scan write those bytes themselves.
  bool reserve(std::size_t n) noexcept {
    if (n <= cap_) return true;
    std::size_t cap = cap_ * 2 > n ? cap_ * 2 : n;
    if (cap > SIZE_MAX / sizeof(T)) return false;
    void* p = std::realloc(data_, cap * sizeof(T));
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

// What the walk with options keeps of each directory on the descent: its
// metadata (for its visit after its contents, and the loop check) and where
// its path and name lie.
struct DirMeta {
  struct stat st;
  std::size_t dirLen;
  std::size_t nameAt;
  std::size_t nameLen;
  bool have;  // st was taken
};

struct NoOptions {};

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

template <FileSystem Fs, bool Full = false>
class Walk {
 public:
  explicit Walk(Fs& fs) noexcept : fs_(fs) {}
  Walk(Fs& fs, const Options& opts) noexcept
    requires Full
      : fs_(fs), opts_(opts) {}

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
    // cut; readDir made room for the longest name and the slack. What the
    // steps read past the terminator is written: scan cleared the padding,
    // readDir the slack.
    char* const to = path + base;
    std::memcpy(to, name, 16);
    for (std::size_t k = 16; k < len; k += 16) std::memcpy(to + k, name + k, 16);
    to[len] = '\0';
    pathLen_ = base + len;
    FileInfo info;
    info.name = std::string_view(to, len);
    if constexpr (Full) {
      takeEntry(info, static_cast<unsigned char>(name[-1]), LinksAbove::refused);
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
    rootNameAt_ = static_cast<std::size_t>(rootName(root).data() - root.data());
    FileInfo info;
    if (!setPath(0, root.data(), root.size()) || !setRootName(root, info)) {
      cur_.info.name = std::string_view();
      present(root, Error::system(Op::lstat, ENOMEM, root), 0, 0, false, ENOMEM, false, After::finish);
    } else if (root.empty() || root.find('\0') != std::string_view::npos) {
      // No file has such a path, and the kernel would read one cut at its
      // NUL: each child's path would resolve to the root again.
      cur_.info.name = info.name;
      present(pathView(), Error::system(Op::lstat, EINVAL, pathView()), 0, 0, false, EINVAL, false, After::finish);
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
  // stop comes back: the walk is over then.
  Error apply(Error r) {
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
    e.take_ = [](void* w, Entry& en) noexcept {
      en.infoErr_ = static_cast<Walk*>(w)->takeInfo(*en.info_);
      en.have_ = en.infoErr_ == 0;
      if (en.have_) en.type_ = en.info_->st.st_mode & S_IFMT;
      static_cast<Walk*>(w)->cur_.have = en.have_;  // an entry's metadata is taken once
      static_cast<Walk*>(w)->cur_.statErr = en.infoErr_;
    };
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
    if (depth == 0 && have) rootDev_ = info.st.st_dev;
    if (!have && statErr != 0) {
      present(pathView(), Error::system(Op::lstat, statErr, pathView(), depth), depth, 0, false, statErr, false,
              After::finish);
      return;
    }
    if (type != S_IFDIR) {
      present(pathView(), Error(), depth, type, have, 0, false, After::finish);
      return;
    }
    const Prune p = pruned(depth, type, have, statErr);
    if (p == Prune::entry) return;
    bool descend = p == Prune::keep;
    Error readErr;
    if (descend && opts_.followLinks && onDescent(info.st)) {
      readErr = Error::system(Op::loop, ELOOP, pathView(), depth);
      descend = false;
    }
    const std::size_t nameAt = static_cast<std::size_t>(info.name.data() - path_.data());
    const std::size_t dirLen = pathLen_;
    if (descend) {
      readErr = metas_.reserve(frames_.size() + 1) ? readDir(above) : Error::system(Op::open, ENOMEM, pathView(), depth);
    }
    info.name = std::string_view(path_.data() + nameAt, info.name.size());
    const bool opened = descend && !readErr;
    if (opened) metas_.pushReserved(DirMeta{info.st, dirLen, nameAt, info.name.size(), have});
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
    const bool lazy = opts_.lazyStat && lazyVisitor_;
    if (lazy && type != 0 && !(type == S_IFDIR && (opts_.oneFileSystem || opts_.followLinks)) &&
        !(type == S_IFLNK && opts_.followLinks))
      return type;
    statErr = takeInfo(info);
    have = statErr == 0;
    return have ? (info.st.st_mode & S_IFMT) : 0;
  }

  // Whether the directory at path_ is walked (keep), visited alone
  // (contents: the maximum depth, another file system, the caller's prune)
  // or passed over (entry). prune may take its metadata: have, statErr.
  Prune pruned(std::size_t depth, mode_t type, bool& have, int& statErr) {
    Prune p = depth < opts_.maxDepth ? Prune::keep : Prune::contents;
    if (opts_.oneFileSystem && depth > 0 && cur_.info.st.st_dev != rootDev_) p = Prune::contents;
    if (!opts_.prune) return p;
    cur_.path = pathView();
    cur_.err = Error();
    cur_.depth = depth;
    cur_.type = type;
    cur_.have = have;
    cur_.statErr = statErr;
    cur_.post = false;
    Entry e;
    fill(e);
    const Prune asked = opts_.prune(e);
    have = cur_.have;
    statErr = cur_.statErr;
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
    present(pathView(), Error(), frames_.size(), S_IFDIR, m.have, 0, true, After::finish);
  }

  // The visitor's result for an entry not descended into: skipDir skips the
  // rest of the parent, whose visit after its contents still comes.
  Error finishEntry(Error r) noexcept {
    if (!r.isSkipDir()) return r;
    if (!frames_.empty()) frames_.back().next = frames_.back().end;
    return Error();
  }

  // Takes the metadata of the entry at path_: its lstat, and where links
  // are followed, for a link its target's if it has one. 0 or the errno.
  int takeInfo(FileInfo& info) noexcept {
    const int e = -retry([&] { return fs_.lstat(path_.data(), &info.st); });
    if (e != 0 || !opts_.followLinks || !S_ISLNK(info.st.st_mode)) return e;
    struct stat target;
    int t;
    if constexpr (requires { fs_.stat(path_.data(), &target); }) {
      t = retry([&] { return fs_.stat(path_.data(), &target); });
    } else {
      t = retry([&] { return SystemFs().stat(path_.data(), &target); });
    }
    if (t == 0) info.st = target;  // a dangling link stays a link
    return 0;
  }

  // Whether a directory of this identity is already on the descent.
  bool onDescent(const struct stat& st) noexcept {
    for (std::size_t i = 0; i < metas_.size(); ++i) {
      if (metas_[i].st.st_dev == st.st_dev && metas_[i].st.st_ino == st.st_ino) return true;
    }
    return false;
  }

  // The caller's order of one directory's names: a heap sort, which stays
  // within the range whatever the comparison does.
  void sortByCaller(std::size_t slotBase) {
    if constexpr (Full) {
      const char* names = names_.data();
      auto less = [&](const Slot& a, const Slot& b) {
        return opts_.less(std::string_view(names + slotOffset(a), slotLen(a)),
                          std::string_view(names + slotOffset(b), slotLen(b)));
      };
      std::make_heap(slots_.data() + slotBase, slots_.data() + slots_.size(), less);
      std::sort_heap(slots_.data() + slotBase, slots_.data() + slots_.size(), less);
    }
  }

  Order order() const noexcept {
    if constexpr (Full) return opts_.order == Order::custom && !opts_.less ? Order::byName : opts_.order;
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
    const bool hasSep = pathLen_ > 0 && path_[pathLen_ - 1] == '/';
    const std::size_t childBase = pathLen_ + (hasSep ? 0 : 1);
    if (!frames_.reserve(frames_.size() + 1)) return Error::system(Op::open, ENOMEM, pathView(), frames_.size());
    const int fd = openDir(above);
    if (fd < 0) return Error::system(Op::open, -fd, pathView(), frames_.size());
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
      // The kernel writes nothing past its records: the slack after them,
      // which the word loads past the last name reach (the scan's first),
      // is cleared here. The next read writes its records over it; where a
      // directory's records are dropped, its parent's slack keeps their
      // first bytes, a record's header, or this slack.
      std::memset(names_.data() + at + static_cast<std::size_t>(n), 0, slack);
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
    return Error();
  }

  // Opens with openat2 refusing links in every component, until the kernel
  // or a sandbox refuses openat2 itself, or the root itself lies below a
  // link; from then on with openat and O_NOFOLLOW. EPERM may be one
  // directory's verdict (a security module, a FUSE server): only a probe
  // refused too says that openat2 is.
  int openDir(LinksAbove above) noexcept {
    const char* p = path_.data();
    if constexpr (Full) {
      if (opts_.followLinks) {
        if constexpr (requires { fs_.openFollow(p); }) {
          return retry([&] { return fs_.openFollow(p); });
        } else {
          return retry([&] { return SystemFs().openFollow(p); });
        }
      }
    }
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

  // Records the names of n bytes of dirents read at offset at, each
  // record's padding cleared; 0 or errno.
  int scan(std::size_t at, std::size_t n) noexcept {
    char* const buf = names_.data();
    const std::size_t end = at + n;
    // Slots go through a local pointer: a store through the vector's own
    // would make the compiler reload its size after every slot.
    Slot* const first = slots_.data() + slots_.size();
    Slot* out = first;
    std::size_t longest = longest_;  // a local too: the padding's stores may alias the member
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
      longest = std::max(longest, len);
      const bool dots = name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'));
      if (!dots) *out++ = makeSlot(buf, at + direntName, len);  // room reserved by readDir
      at += reclen;
    }
    longest_ = longest;
    slots_.resize(slots_.size() + static_cast<std::size_t>(out - first));
    return err;
  }

  void popFrame() noexcept {
    const Frame& f = frames_.back();
    names_.resize(f.namesBase);
    slots_.resize(f.slotBase);
    frames_.popBack();
    if constexpr (Full) metas_.popBack();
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
  Vec<char> path_;   // read up to its terminator only
  Vec<char> names_;  // raw dirent records of every directory on the descent
  Vec<Slot> slots_;  // each written by scan before it is sorted or taken
  Vec<Frame> frames_;
  SortScratch scratch_;
  // The options, and what the walk keeps for them; nothing without them.
  [[no_unique_address]] std::conditional_t<Full, Options, NoOptions> opts_;
  [[no_unique_address]] std::conditional_t<Full, Vec<DirMeta>, NoOptions> metas_;
  std::conditional_t<Full, std::size_t, NoOptions> rootNameAt_{};  // where the root's name lies in it
  std::conditional_t<Full, dev_t, NoOptions> rootDev_{};
  std::conditional_t<Full, Current, NoOptions> cur_;  // the pending visit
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
  // Ends the walk: no further operation; the loop ends at the next step.
  void stop() noexcept { done_ = true; }

 private:
  void advance() {
    if (done_) return;
    Error e = walk_.apply(std::move(result_));
    result_ = Error();
    if (!e.isNone()) {
      done_ = true;
      return;
    }
    settle();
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
