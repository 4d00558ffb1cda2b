// walker::Entry: one visited entry as a visitor of one argument, a prune
// and the Entries range see it (walker_options.hpp says when each is given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/stat.h>

#include "walker_error.hpp"
#include "walker_sys.hpp"
#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

namespace detail {
template <FileSystem Fs, class Ahead>
class OptionsWalk;
}  // namespace detail
template <FileSystem Fs>
class Entries;

// What a visit is, one kind per entry, as fts's fts_info tells it.
enum class Kind : unsigned char {
  dir,         // a directory, at its visit before its contents (FTS_D)
  dirAfter,    // a directory, at its visit after its contents (FTS_DP)
  file,        // any other entry, type() saying which: file, link, ... (FTS_F, FTS_SL, FTS_DEFAULT)
  noMetadata,  // its lstat failed: error() says why (FTS_NS)
  unreadable,  // a directory that could not be opened or read (FTS_DNR, FTS_ERR)
  loop,        // a link back to a directory on the descent, with followLinks (FTS_DC)
  failed,      // any other failure: a prune's result or an option outside its enum
};

// Why a directory's contents are not walked; Cut::none where they are, and
// for every entry that is no directory.
enum class Cut : unsigned char {
  none,
  maxDepth,  // it lies at maxDepth
  otherFs,   // on another file system than the root, with oneFileSystem
  pruned,    // prune or pruneName said Prune::contents
  loop,      // it leads back up the descent (Kind::loop)
  failed,    // it could not be opened or read, or a result was unknown (error() says)
};

// One visited entry, valid during the visit (or the prune call) only.
class Entry {
 public:
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The path, as the three-argument visitor's filePath: NUL-terminated in place.
  std::string_view path() const noexcept { return path_; }
  // The last component, as FileInfo::name.
  std::string_view name() const noexcept { return info_->name; }
  std::size_t depth() const noexcept { return depth_; }
  // The visit of a directory after its contents.
  bool isPost() const noexcept { return post_; }
  // The failure met for the entry, as walkErr; none for a visit after.
  const Error& error() const noexcept { return *err_; }
  // The entry's type, S_IFMT bits (S_IFDIR, S_IFREG, S_IFLNK, ...): from
  // its metadata, or its directory record; 0 when neither tells.
  mode_t type() const noexcept { return type_; }
  bool isDir() const noexcept { return type_ == S_IFDIR; }
  bool isSymlink() const noexcept { return type_ == S_IFLNK; }
  // The metadata: taken now (one lstat, through the walk's seam) if it has
  // not been; null where that failed, or failed before (walkErr).
  const FileInfo* info() noexcept {
    if (!have_ && infoErr_ == 0 && take_ != nullptr) take_(walk_, *this);
    return have_ ? info_ : nullptr;
  }
  // The error number of a failed lstat (here or before the visit), or 0.
  int infoError() const noexcept { return infoErr_; }
  // For a loop (error().op() == Op::loop, with followLinks): the path of
  // the directory on the descent it leads back to, a prefix of path(), as
  // find -L names it; empty for any other entry.
  std::string_view loopAncestor() const noexcept { return path_.substr(0, loopLen_); }
  // The kind of this visit, from the accessors above.
  Kind kind() const noexcept {
    if (post_) return Kind::dirAfter;
    if (*err_) {
      switch (err_->op()) {
        case Op::lstat: return Kind::noMetadata;
        case Op::open:
        case Op::read:
        case Op::close: return Kind::unreadable;
        case Op::loop: return Kind::loop;
        default: return Kind::failed;
      }
    }
    return type_ == S_IFDIR ? Kind::dir : Kind::file;
  }
  // Why a directory's contents are not walked (at each of its visits).
  Cut cut() const noexcept { return cut_; }
  // The inode number, without a stat: from the directory record (d_ino,
  // the entry's own, a link's and not its target's; some file systems,
  // overlayfs among them, may give another number than st_ino); for the
  // root, from its metadata.
  std::uint64_t inode() const noexcept {
    if (ino_ != 0) return ino_;
    return have_ ? static_cast<std::uint64_t>(info_->st.st_ino) : 0;
  }

 private:
  template <FileSystem Fs, class Ahead>
  friend class detail::OptionsWalk;
  template <FileSystem Fs>
  friend class Entries;
  Entry() noexcept = default;

  std::string_view path_;
  FileInfo* info_ = nullptr;  // storage; holds metadata when have_
  const Error* err_ = nullptr;
  std::size_t depth_ = 0;
  std::size_t loopLen_ = 0;
  std::uint64_t ino_ = 0;
  void (*take_)(void*, Entry&) noexcept = nullptr;
  void* walk_ = nullptr;
  int infoErr_ = 0;
  mode_t type_ = 0;
  bool have_ = false;
  bool post_ = false;
  Cut cut_ = Cut::none;
};

WALKER_END_NAMESPACE
