// Failure values and entry metadata: what walkTree and its visitor exchange.
// Error is none (success), a failure (an operation, an error number, a path
// and the entry's depth, or a message) or one of the visitor's two signals,
// skipDir() and stop(). It is move-only; a moved-from Error is none. The
// walk's own failures carry a system error number (code() is it in the
// system category); a visitor's failure (message(), or system() with an
// operation of its own choosing) comes back from walkTree unchanged, and is
// never confused with the signals. FileInfo is what lstat reported of an
// entry, and its name. Included by walker.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/stat.h>

#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

// The operation a failure comes from; its name leads the failure's text.
// loop: where links are followed, a link that leads back to a directory on
// the current descent (ELOOP). none: an Error that is none; for a failure,
// a value the walk cannot take (EINVAL: an option or a prune's result
// outside its enum), whose text starts at its path.
enum class Op : unsigned char { none, lstat, open, read, close, message, loop };

// None (success), a failure, or one of the visitor's two signals.
// Failures carry the operation, the path and the error number; only a
// failure allocates (its path), so none costs nothing.
class Error {
 public:
  Error() noexcept = default;
  // Inline, so that passing none along costs no call. The source is left
  // none in every respect: no op, no error number, no path.
  Error(Error&& other) noexcept
      : text_(other.text_),
        size_(other.size_),
        depth_(other.depth_),
        errnum_(other.errnum_),
        op_(other.op_),
        kind_(other.kind_) {
    other.clear();
  }
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      release();
      text_ = other.text_;
      size_ = other.size_;
      depth_ = other.depth_;
      errnum_ = other.errnum_;
      op_ = other.op_;
      kind_ = other.kind_;
      other.clear();
    }
    return *this;
  }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { release(); }

  // depth: the entry's, the root being 0.
  static Error system(Op op, int errnum, std::string_view path, std::size_t depth = 0) noexcept;
  static Error message(std::string_view text) noexcept;
  static Error skipDir() noexcept { return Error(Kind::skipDir); }
  static Error stop() noexcept { return Error(Kind::stop); }

  explicit operator bool() const noexcept { return kind_ == Kind::failure; }
  bool isSkipDir() const noexcept { return kind_ == Kind::skipDir; }
  bool isStop() const noexcept { return kind_ == Kind::stop; }
  bool isNone() const noexcept { return kind_ == Kind::none; }
  Op op() const noexcept { return op_; }
  int errnum() const noexcept { return errnum_; }
  // The error number in the system category; empty for none, the signals
  // and a message.
  std::error_code code() const noexcept {
    return std::error_code(kind_ == Kind::failure ? errnum_ : 0, std::system_category());
  }
  // The depth of the entry the failure was met at (the root is 0).
  std::size_t depth() const noexcept { return depth_; }
  // The path, or for a message its text ("?" if it could not be stored).
  std::string_view path() const noexcept;
  // "open /etc/ssl/private: permission denied", or a message's own text; an
  // empty path reads "": 'lstat "": invalid argument'; an operation without
  // a name (Op::none, a value outside Op) is left out: "/x: permission
  // denied"; an error number without a name reads "error 4242".
  // Writes at most cap bytes (no terminator) and returns the full length.
  std::size_t format(char* out, std::size_t cap) const noexcept;
  // The same text as a string; allocates (and may throw std::bad_alloc),
  // so it is for the caller's side, never the walk's.
  std::string message() const;

 private:
  enum class Kind : unsigned char { none, failure, skipDir, stop };
  explicit Error(Kind kind) noexcept : kind_(kind) {}
  void release() noexcept {
    if (text_ != nullptr) freeText();
  }
  void freeText() noexcept;
  // Forgets the text without freeing it: it has moved to another Error.
  void clear() noexcept {
    text_ = nullptr;
    size_ = 0;
    depth_ = 0;
    errnum_ = 0;
    op_ = Op::none;
    kind_ = Kind::none;
  }
  // 32-bit length and depth keep an Error at three words: passed along
  // once per entry, it stays cheap to move.
  char* text_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t depth_ = 0;
  int errnum_ = 0;
  Op op_ = Op::none;
  Kind kind_ = Kind::none;
};

// What lstat reported of an entry; a link is reported as a link.
struct FileInfo {
  struct stat st;
  // The path's last component, without separators ("/" for the root "/"),
  // followed by a NUL in the walk's buffer; valid during the visit.
  std::string_view name;
  bool isDir() const noexcept { return S_ISDIR(st.st_mode); }
  bool isSymlink() const noexcept { return S_ISLNK(st.st_mode); }
  mode_t mode() const noexcept { return st.st_mode; }
  off_t size() const noexcept { return st.st_size; }
  struct timespec modTime() const noexcept { return st.st_mtim; }
};

// Writes format to fd in one write(2), each "%v" replaced by err's text.
// The write's result is ignored. A line of up to 8 KiB takes no memory; a
// longer one takes memory for itself, and without it goes out cut at 8 KiB.
void writeLine(int fd, std::string_view format, const Error& err) noexcept;

WALKER_END_NAMESPACE
