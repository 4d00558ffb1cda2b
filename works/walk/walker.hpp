// walker: a depth-first, read-only walk of a directory tree.
//
// Contract of walker::walkTree(root, visit):
//  - Visits: the root, then every entry reachable through directories that
//    can be opened and read, each exactly once. A directory is visited after
//    its names are read and before its contents; the entries of a directory
//    follow in ascending byte order of their names ("B" < "a" < "b" < "\xff"),
//    each finished, with everything below it, before the next begins.
//    "." and ".." are never visited; other dot-names are.
//  - Operations, in this order and no others: lstat of the entry's full path
//    (newfstatat, AT_SYMLINK_NOFOLLOW); for a directory one open (openat2,
//    O_RDONLY|O_DIRECTORY|O_CLOEXEC|O_NOFOLLOW, RESOLVE_NO_SYMLINKS), getdents64
//    until it returns 0 or fails, one close; then its children. EINTR from
//    lstat, open and getdents64 is retried; close is never retried.
//    Nothing but a directory is ever opened, no link is followed, and at most
//    one handle is open at any moment: a directory is closed before its
//    visit. Where the kernel lacks openat2, openat with O_NOFOLLOW is used.
//    The root's own path is resolved as given (it may lie below a link);
//    below such a root, and without openat2, only the last component of each
//    open is guarded. An lstat may still be resolved through a component
//    swapped for a link during the walk: it reports that entry's metadata,
//    never its contents.
//  - visit(filePath, fileInfo, walkErr) -> Error is called once per entry, on
//    the calling thread. filePath views the walk's own buffer (valid during
//    the call, NUL-terminated in place); fileInfo is null when lstat failed;
//    walkErr is the failure met for the entry (lstat, open, read or close of
//    a directory, with all its names dropped) or none. Its result:
//      none       go on;
//      a failure  end the walk at once: no further operation or visit, and
//                 walkTree returns that failure;
//      skipDir()  for a directory: skip its contents; for any other entry:
//                 skip the rest of its parent directory;
//      stop()     end the walk at once; walkTree returns none.
//  - Returns none unless the visitor returned a failure. Memory: the sorted
//    names of each directory on the current descent; stack: about 1.5 KiB per level, log2 n levels, to sort n names. No exception is thrown;
//    where memory cannot be had, the entry concerned is visited with ENOMEM.
//  - Fault seam: walkTree(root, visit, fs) makes every system call through
//    fs: any type with SystemFs's five members (walker_sys.hpp), such as a
//    test's that fails chosen calls (tests/fakefs.hpp).
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/stat.h>

#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

// The operation a failure comes from; its name leads the failure's text.
enum class Op : unsigned char { none, lstat, open, read, close, message };

// None (success), a failure, or one of the visitor's two signals.
// Failures carry the operation, the path and the error number; only a
// failure allocates (its path), so none costs nothing.
class Error {
 public:
  Error() noexcept = default;
  // Inline, so that passing none along costs no call.
  Error(Error&& other) noexcept
      : text_(other.text_), size_(other.size_), errnum_(other.errnum_), op_(other.op_), kind_(other.kind_) {
    other.text_ = nullptr;
    other.kind_ = Kind::none;
  }
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      release();
      text_ = other.text_;
      size_ = other.size_;
      errnum_ = other.errnum_;
      op_ = other.op_;
      kind_ = other.kind_;
      other.text_ = nullptr;
      other.kind_ = Kind::none;
    }
    return *this;
  }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { release(); }

  static Error system(Op op, int errnum, std::string_view path) noexcept;
  static Error message(std::string_view text) noexcept;
  static Error skipDir() noexcept { return Error(Kind::skipDir); }
  static Error stop() noexcept { return Error(Kind::stop); }

  explicit operator bool() const noexcept { return kind_ == Kind::failure; }
  bool isSkipDir() const noexcept { return kind_ == Kind::skipDir; }
  bool isStop() const noexcept { return kind_ == Kind::stop; }
  bool isNone() const noexcept { return kind_ == Kind::none; }
  Op op() const noexcept { return op_; }
  int errnum() const noexcept { return errnum_; }
  // The path, or for a message its text ("?" if it could not be stored).
  std::string_view path() const noexcept;
  // "open /etc/ssl/private: permission denied", or a message's own text.
  // Writes at most cap bytes (no terminator) and returns the full length.
  std::size_t format(char* out, std::size_t cap) const noexcept;

 private:
  enum class Kind : unsigned char { none, failure, skipDir, stop };
  explicit Error(Kind kind) noexcept : kind_(kind) {}
  void release() noexcept {
    if (text_ != nullptr) freeText();
  }
  void freeText() noexcept;
  char* text_ = nullptr;
  std::size_t size_ = 0;
  int errnum_ = 0;
  Op op_ = Op::none;
  Kind kind_ = Kind::none;
};

// What lstat reported of an entry; a link is reported as a link.
struct FileInfo {
  struct stat st;
  std::string_view name;  // last component of the path
  bool isDir() const noexcept { return S_ISDIR(st.st_mode); }
  bool isSymlink() const noexcept { return S_ISLNK(st.st_mode); }
  mode_t mode() const noexcept { return st.st_mode; }
  off_t size() const noexcept { return st.st_size; }
  struct timespec modTime() const noexcept { return st.st_mtim; }
};

// Writes format to fd in one write(2), each "%v" replaced by err's text.
// The write's result is ignored.
void writeLine(int fd, std::string_view format, const Error& err) noexcept;

WALKER_END_NAMESPACE

#include "walker_walk.hpp"  // walkTree: the walk itself
