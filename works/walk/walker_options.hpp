// walker options: what a caller may ask of one walk beyond the contract in
// walker.hpp, and the entry a visitor may take instead of three arguments.
//
// walkTree(root, visit, options[, fs]) runs the same walk with Options set;
// walkTree(root, visit[, fs]) is the walk with every option at its default,
// compiled without them. The visitor is either of:
//   Error visit(std::string_view filePath, const FileInfo* fileInfo, Error walkErr)
//   Error visit(walker::Entry& entry)
// The second gets the entry's depth, which of a directory's two visits this
// is, its type without its metadata, and the metadata on demand. The same
// walk pulled one entry at a time, as an input range (walker_walk.hpp):
//   walker::Entries entries(root, options);
//   for (walker::Entry& e : entries)
//     if (e.name() == ".git") entries.skipDir();   // or entries.stop(), or break
//
// Each option, with the defaults first; every guarantee of the contract
// holds unless its option says otherwise here.
//
//  - Entry::depth(): the root is 0, its children 1, and so on.
//      find -printf '%d %y %p\n':
//        [](walker::Entry& e) { std::printf("%zu %c %s\n", e.depth(),
//            e.isDir() ? 'd' : 'f', e.path().data()); return walker::Error(); }
//
//  - dirVisit = DirVisit::pre: a directory is visited before its contents.
//    DirVisit::post: only after them (everything below it comes first, as
//    find -depth); DirVisit::both: before and after, Entry::isPost() telling
//    them apart. A directory whose contents are not walked (a failure, the
//    maximum depth, another file system, a prune, a loop) still gets each
//    visit asked for: the failure goes with the first. skipDir() at the visit
//    before skips its contents and its visit after; at the visit after (as at
//    any entry that is not descended into) it skips the rest of the parent,
//    whose own visit after still comes. A tree hash combines a directory's
//    children's hashes at its visit after them (a stack of hashes by depth).
//    The rm -rf dry run:
//        walker::Options o{.dirVisit = walker::DirVisit::post};
//        walkTree(dir, [](walker::Entry& e) { std::printf("%s %s\n",
//            e.isDir() ? "rmdir" : "unlink", e.path().data()); return walker::Error(); }, o);
//
//  - maxDepth = unlimited: a directory at maxDepth is visited but never
//    opened (maxDepth 0: the root alone). minDepth = 0: entries above it are
//    walked but not handed to the visitor, unless they carry a failure (every
//    failure still reaches the caller). find -mindepth 1 -maxdepth 3:
//        walker::Options o{.minDepth = 1, .maxDepth = 3};
//
//  - prune (none): asked of every directory before it is opened, with its
//    name, depth, type and (on demand, Entry::info()) metadata: Prune::keep
//    walks it; Prune::contents visits it without opening it; Prune::entry
//    neither visits nor opens it. A pruned directory costs its lstat (none
//    at all with lazyStat, unless prune asks for its metadata). A find that
//    prunes .git:
//        auto noGit = [](walker::Entry& e) {
//          return e.name() == ".git" ? walker::Prune::entry : walker::Prune::keep; };
//        walker::Options o{.maxDepth = 3, .prune = noGit};
//
//  - oneFileSystem = false: when true, a directory on another device than
//    the root (st_dev) is visited and not opened, as find -xdev. du -sx:
//        walker::Options o{.oneFileSystem = true, .lazyStat = true};
//        for (walker::Entry& e : walker::Entries(dir, o))
//          if (const walker::FileInfo* i = e.info()) total += i->st.st_blocks * 512;
//
//  - order = Order::byName: the entries of each directory in ascending byte
//    order. Order::asRead: as the file system returned them (no sort);
//    Order::custom: as less orders them, a strict weak order of two names
//    (any other comparison gives some order of the same entries). Sorting by
//    name is what the default walk does; the others cost that sort or less.
//        auto byLength = [](std::string_view a, std::string_view b) {
//          return a.size() != b.size() ? a.size() < b.size() : a < b; };
//        walker::Options o{.order = walker::Order::custom, .less = byLength};
//
//  - lazyStat = false: when true (and the visitor takes an Entry), an entry
//    is typed from its directory record's d_type and lstat'ed only where the
//    file system gives none (DT_UNKNOWN), where an option needs its metadata
//    (oneFileSystem and followLinks: a directory's), or when the visitor or
//    prune calls Entry::info(); the root is always lstat'ed. A names-and-types
//    walk then makes no lstat at all on most file systems. Entry::info()
//    makes the lstat then, once; its failure is Entry::infoError(). A
//    directory typed DT_DIR is opened without an lstat first: the operations
//    of the contract lose those lstats, and nothing else changes.
//        walker::Options o{.lazyStat = true};   // e.type(), e.name(): no lstat
//
//  - followLinks = false: when true, as find -L: a link (the root too) is
//    walked as what it points to, its metadata its target's (stat after its
//    lstat); a dangling link, or one whose target cannot be taken, stays a
//    link, without failure. A link to a directory already on the current
//    descent (same st_dev and st_ino), or that directory itself reached
//    again, is a loop: visited with the failure Op::loop, ELOOP, and never
//    opened. This mode changes the guarantees: it opens what links point to
//    (openat without O_NOFOLLOW, and no openat2 RESOLVE_NO_SYMLINKS), so a
//    walk may leave the tree through a link, reach the same entry more than
//    once through several links, and take a link swapped in during the walk.
//    Every directory is lstat'ed (with lazyStat too). Without the option no
//    link is ever followed and the link guard stays.
//        walker::Options o{.followLinks = true};
//
//  - threads = 1: the number of threads making the walk's system calls.
//    1: the calling thread alone. 0: one per CPU this process may run on.
//    n > 1: the calling thread and up to n - 1 workers (at most 255), which
//    take metadata, open, read, close and sort directories ahead of the
//    caller; a directory's names have their metadata taken in chunks of 128
//    by several workers at once. What the caller sees is exactly the walk
//    with threads = 1 and the same other options: the same entries, in the
//    same order, with the same metadata, failures and depths, whatever the
//    number of threads (on a tree that does not change meanwhile). Every
//    visitor and prune call, and each Entry::info() made on demand, is made
//    on the calling thread, one at a time; Order::custom's less is called
//    from the workers, several at once, each on a stack of 128 KiB. The
//    fault seam is called from every thread: it must be safe to call
//    concurrently (SystemFs is).
//    The operations are the contract's, each made once, by one thread or
//    another, not in the walk's order: each worker holds at most one
//    directory handle, so at most threads are open at once; a directory is
//    still read whole and closed before its children are touched. Work
//    ahead of the caller is bounded: no worker starts a read while the
//    directories read ahead and not yet reached hold 16 MiB or more (about
//    200 bytes a name), so memory is the sequential walk's, plus 16 MiB,
//    plus one directory being read per thread. A directory the walk will
//    not descend into (at maxDepth, a loop where links are followed, on
//    another file system with oneFileSystem) is not read ahead; one the
//    caller skips (skipDir) or leaves before its last name has its work
//    ahead cut: nothing more is started below it. A prune runs on
//    the calling thread when the walk reaches the directory, so with one the
//    directories are read when the caller reaches them (their names'
//    metadata still ahead). Workers are started one at a time as work
//    appears, once 2,048 names have been read: a smaller tree is walked by
//    the calling thread alone. The walk returns only once every
//    worker has stopped; none is left running, and no handle is left open.
//    Where a worker cannot open for lack of descriptors (EMFILE, ENFILE) or
//    cannot have memory, it gives the directory back and the caller does it
//    (after the workers' handles are closed): the result stays the
//    sequential walk's; a thread that cannot be started is done without.
//    Where the caller cannot have memory to read a directory, it stops the
//    workers, frees what was read ahead below its descent, and walks on
//    alone as the sequential walk, that directory read anew:
//    short memory (RLIMIT_AS, say) gives the sequential walk's result too.
//    Each worker's stack is 128 KiB of the walk's own, unmapped once the
//    worker has stopped. The C library may open a file of its own on a
//    worker's first allocation (glibc reads /sys/devices/system/cpu/online
//    once in a process, as a ninth thread besides the first allocates).
//        walker::Options o{.threads = 0};   // every core
//
//  - Failures: Error::code() is the error number as a std::error_code
//    (system category), op() the operation, path() the path, depth() the
//    entry's depth, message() the text as a std::string.
//
// Memory stays the names on the current descent, with (when any option is
// given) one struct stat per directory on it; with threads, the work ahead
// as said there.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <utility>

#include "walker_error.hpp"
#include "walker_sys.hpp"
#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

// A callable referred to, not owned: it must outlive the walk (a lambda
// written in the call to walkTree does). Calling it allocates nothing.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  FunctionRef() noexcept = default;
  // Implicit, standing in for the callable, so that `.prune = f` reads as it
  // should. Written as a pack of exactly one callable, never a FunctionRef
  // (copies stay copies): a forwarding constructor, not a conversion the
  // analysers take for a forgotten explicit.
  template <class... F>
    requires(sizeof...(F) == 1 && (!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && ...) &&
             (std::is_invocable_r_v<R, F&, A...> && ...))
  FunctionRef(F&&... f) noexcept : FunctionRef(Bind{}, f...) {}  // NOLINT(google-explicit-constructor)
  explicit operator bool() const noexcept { return call_ != nullptr; }
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  struct Bind {};
  template <class F>
  FunctionRef([[maybe_unused]] Bind tag, F& f) noexcept
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* obj, A... a) -> R { return (*static_cast<F*>(obj))(std::forward<A>(a)...); }) {}

  void* obj_ = nullptr;
  R (*call_)(void*, A...) = nullptr;
};

enum class DirVisit : unsigned char { pre = 1, post = 2, both = 3 };
enum class Order : unsigned char { byName, asRead, custom };
enum class Prune : unsigned char { keep, contents, entry };

namespace detail {
template <FileSystem Fs, bool Full>
class Walk;
}  // namespace detail
template <FileSystem Fs>
class Entries;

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

 private:
  template <FileSystem Fs, bool Full>
  friend class detail::Walk;
  template <FileSystem Fs>
  friend class Entries;
  Entry() noexcept = default;

  std::string_view path_;
  FileInfo* info_ = nullptr;  // storage; holds metadata when have_
  const Error* err_ = nullptr;
  std::size_t depth_ = 0;
  void (*take_)(void*, Entry&) noexcept = nullptr;
  void* walk_ = nullptr;
  int infoErr_ = 0;
  mode_t type_ = 0;
  bool have_ = false;
  bool post_ = false;
};

struct Options {
  DirVisit dirVisit = DirVisit::pre;
  std::size_t minDepth = 0;
  std::size_t maxDepth = std::numeric_limits<std::size_t>::max();
  FunctionRef<Prune(Entry&)> prune = {};
  bool oneFileSystem = false;
  Order order = Order::byName;
  FunctionRef<bool(std::string_view, std::string_view)> less = {};  // for Order::custom
  bool lazyStat = false;
  bool followLinks = false;
  std::size_t threads = 1;  // 1: the calling thread alone; 0: one per CPU
};

WALKER_END_NAMESPACE
