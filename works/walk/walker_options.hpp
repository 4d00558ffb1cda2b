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
//     if (e.isDir() && e.name() == ".git") entries.skipDir();   // or stop(), or break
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
//    The rm -rf dry run, in rm's order: rm -rf removes a directory's entries
//    in the order the directory gives them, not by name, so Order::asRead
//    (with the default byte order the same removals come in another order):
//        walker::Options o{.dirVisit = walker::DirVisit::post, .order = walker::Order::asRead};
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
//    at all with lazyStat, unless prune asks for its metadata). A result
//    outside the enum is the directory's failure: EINVAL of Op::none, with
//    its first visit, and it is not opened (as Prune::contents), on every
//    thread count. Being asked of directories only, a prune by name is
//    find's -type d -name: find -maxdepth 3 -type d -name .git -prune -o
//    -print (a .git file, as a submodule has, is still visited):
//        auto noGit = [](walker::Entry& e) {
//          return e.name() == ".git" ? walker::Prune::entry : walker::Prune::keep; };
//        walker::Options o{.maxDepth = 3, .prune = noGit};
//
//  - pruneName (none): a prune by the name alone (Entry::name(), a NUL
//    after it), answered as prune is, which a parallel walk asks ahead too
//    so as to read ahead what it keeps. Asked of every directory as the
//    walk reaches it (the root too), on the calling thread, before prune:
//    that answer holds. With threads it is also asked ahead, of the
//    directories found, on the workers, several at once (as Order::custom's
//    less): it must be safe to call from any thread, and a pure function of
//    the name for the work ahead to count (a directory kept ahead and then
//    pruned is read for nothing; one pruned ahead is read when reached).
//    What it throws on a worker is dropped, nothing read ahead there: the
//    walk's own call, on the calling thread, throws it as prune would.
//    Never asked of anything but a directory, nor of anything below a
//    directory it pruned. With prune too, prune is asked of each directory
//    pruneName does not answer Prune::entry for, and the stronger answer
//    holds (entry over contents over keep). find -type d -name .git
//    -prune -o -print, at the speed of every core:
//        auto noGit = [](std::string_view n) {
//          return n == ".git" ? walker::Prune::entry : walker::Prune::keep; };
//        walker::Options o{.threads = 0, .pruneName = noGit};
//
//  - oneFileSystem = false: when true, a directory on another device than
//    the root (st_dev) is visited and not opened, as find -xdev. du -sx
//    also counts each inode once, however many hard links name it, and
//    leaves out what is on another device, the mount point's directory
//    itself included (its metadata is the mounted file system's root's):
//        walker::Options o{.oneFileSystem = true};
//        std::set<std::pair<dev_t, ino_t>> seen;   // du counts a hard-linked file once
//        dev_t dev = 0;
//        for (walker::Entry& e : walker::Entries(dir, o))
//          if (const walker::FileInfo* i = e.info()) {
//            if (e.depth() == 0) dev = i->st.st_dev;
//            if (i->st.st_dev == dev && seen.emplace(i->st.st_dev, i->st.st_ino).second)
//              total += i->st.st_blocks * 512;
//          }
//
//  - order = Order::byName: the entries of each directory in ascending byte
//    order. Order::asRead: as the file system returned them (no sort);
//    Order::custom: as less orders them, a strict weak order of two names
//    (any other comparison gives some order of the same entries). A less
//    given alone, with the default order, selects Order::custom; with
//    Order::asRead it is not read, and Order::custom without one is byte
//    order. Sorting by name is what the default walk does; the others cost
//    that sort or less.
//        auto byLength = [](std::string_view a, std::string_view b) {
//          return a.size() != b.size() ? a.size() < b.size() : a < b; };
//        walker::Options o{.less = byLength};   // Order::custom
//
//  - lazyStat = false: when true (and the visitor takes an Entry; with the
//    three-argument visitor it is ignored, every entry lstat'ed), an entry
//    is typed from its directory record's d_type and lstat'ed only where the
//    file system gives none (DT_UNKNOWN), where an option needs its metadata
//    (oneFileSystem and followLinks: a directory's), or when the visitor or
//    prune calls Entry::info(); the root is always lstat'ed. A names-and-types
//    walk then makes no lstat at all on most file systems. Entry::info()
//    makes the lstat then, once: what it gives (or its failure,
//    Entry::infoError()) stays the entry's, a directory's visit after its
//    contents reporting the metadata of its visit before or of its prune. A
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
//    opened; at maxDepth too, and where a prune gives Prune::contents (as
//    find -L reports one at -maxdepth; Prune::entry leaves it unvisited,
//    and one below maxDepth is never reached). This mode changes the
//    guarantees: it opens what links point to (openat without O_NOFOLLOW,
//    and no openat2 RESOLVE_NO_SYMLINKS), so a walk may leave the tree
//    through a link, reach the same entry more than once through several
//    links, and take a link swapped in during the walk.
//    Every directory is lstat'ed (with lazyStat too). Without the option no
//    link is ever followed and the link guard stays.
//        walker::Options o{.followLinks = true};
//
//  - followRoot = false: when true, as find -H (fts's FTS_COMFOLLOW): the
//    root, if it is a link, is walked as what it points to, with its
//    target's metadata; no other link is followed, and no loop is looked
//    for. Through a root that is a link to a directory, the link guard is
//    off for the rest of the walk (directories opened with openat and
//    O_NOFOLLOW), as for a root below a link; otherwise the guarantees
//    stand. With followLinks it changes nothing.
//        walker::Options o{.followRoot = true};   // a root given as a link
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
//    on the calling thread, one at a time; Order::custom's less and
//    pruneName are called from the workers, several at once, each on a
//    stack of 128 KiB. The fault seam is called from every thread: it must
//    be safe to call concurrently (SystemFs is).
//    The operations are the contract's, each made once, by one thread or
//    another, not in the walk's order: each worker holds at most one
//    directory handle, so at most threads are open at once; a directory is
//    still read whole and closed before its children are touched (with
//    Lookup::handle, see there: the caller's handles besides, and a
//    worker's kept for the names it takes). Work
//    ahead of the caller is bounded. It is counted in bytes: the names of
//    each directory read ahead and not yet reached, the metadata of each
//    chunk (about 160 bytes a name) until the caller has passed it, and
//    each directory's node (about 300 bytes and its path, so that an empty
//    directory counts too). No read or chunk ahead of the caller is
//    started while the count is 16 MiB or more, so memory is the sequential
//    walk's, plus 16 MiB, plus per thread the job it is making (one
//    directory being read, or one chunk's metadata and the directories
//    found in it) and the buffers it reads and sorts in (32 KiB at least,
//    the room of the largest directory under 1 MiB it has read, and up to
//    256 KiB to sort), plus per directory on the caller's descent its node
//    and the metadata of the chunk it is in (20 KiB at most). With
//    lazyStat, a chunk of names whose types the directory gives and that
//    holds no directory read ahead takes no metadata room. A directory the walk will
//    not descend into (at maxDepth, a loop where links are followed, on
//    another file system with oneFileSystem) is not read ahead; one the
//    caller skips (skipDir) or leaves before its last name has its work
//    ahead cut: nothing more is started below it. A stop or a failure
//    returned by the visitor, and Entries::stop(), stop every worker before
//    the walk goes on: each finishes the directory or the name it is taking,
//    and nothing more is started. A range loop left by break without stop()
//    leaves its work ahead going on, within the window, until the range is
//    destroyed. A prune runs on
//    the calling thread when the walk reaches the directory, so with one the
//    directories are read when the caller reaches them (their names'
//    metadata still ahead); a pruneName alone keeps the read ahead, the
//    workers asking it of what they find. Workers are started one at a time as work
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
//  - lookup = Lookup::path: each entry's metadata is taken, and each
//    directory opened, by its path from the working directory, as the
//    contract says. Lookup::handle: from its directory's handle instead
//    (fstatat(dir, name, AT_SYMLINK_NOFOLLOW); openat(dir, name, O_NOFOLLOW),
//    or through a link where links are followed), the root alone by its
//    path. No path is ever longer than one name then, so a tree of any
//    depth is walked whole (the path mode fails past 4,096 bytes with
//    ENAMETOOLONG), each lookup costs one component, not the whole path, and
//    no component above an entry is resolved again: a component above the
//    walk's position replaced by a link during the walk cannot lead it
//    outside the root (a directory it holds that is moved elsewhere is
//    walked where it is, as with fts or nftw). A directory's handle is kept
//    from its open until its last child is taken (its names still read
//    whole first), so the walk adds no system call to the path mode's, but
//    holds handles: at most handles of them (below). Deeper, the shallowest
//    held but the root's is closed; a directory whose handle was closed and
//    that has children left is opened again as its child is left, by ".."
//    from the child's handle, and kept only where it is the same directory
//    (its metadata's device and inode, or without metadata its record's
//    inode; one lstat of "." to tell), else from the nearest ancestor
//    held, one name at a time (openat with O_NOFOLLOW each): reopenings the
//    path mode does not make. Where an open fails with EMFILE or ENFILE, every
//    handle held but the root's and the one needed is closed and the open
//    made again. The visits, their order, depths, metadata and failures
//    are the path mode's on any tree that mode can walk and that does not
//    change meanwhile; where a directory is removed or replaced after its
//    read, its children are looked up in what its handle holds (or, where
//    its handle had to be opened again, in what lies at its path then, as
//    the path mode would). The close of a handle held is not checked (the
//    path mode reports a failed close as the directory's failure).
//    With threads, each worker holds at most one handle, which it opens by
//    the directory's path with openat2 refusing links in every component
//    (or the path mode's fallbacks); a directory whose path is too long
//    for the kernel, and every directory more than 64 levels below the
//    root, is left to the calling thread, which opens it by one name from
//    its own handles.
//        walker::Options o{.lookup = walker::Lookup::handle};
//  - handles = 64: the most directory handles a walk with Lookup::handle
//    has open at once on the calling thread, the one it is opening
//    included (at least 3: the root's, the current directory's and its
//    child's). A descent deeper than this opens again the directories it
//    returns to that have children left.
//  - statAsRead = false: with Lookup::handle, on one thread, and where
//    every entry's metadata is taken before its visit (no lazyStat, or a
//    visitor of three arguments), each getdents64 of a directory is offered
//    32 KiB at most and the names it returns are looked up from the
//    directory's handle right after it, in the order of their records,
//    before the next read; each is kept until its visit. The kernel's
//    records of those names are then still in the caches, where a lookup
//    made as its visit comes finds them evicted by the rest of the read.
//    The visits, their
//    order, depths, metadata and failures stay the same on a tree that does
//    not change meanwhile; but the names are looked up as their directory
//    is read, so a visit that skips the rest of its directory (skipDir) or
//    ends the walk leaves names looked up that are not visited. A directory
//    whose handle was given up (deeper than handles) is not opened again
//    for names left that were all looked up and are no directories. Memory:
//    one struct stat and its failure (about 150 bytes) per name of each
//    directory on the descent, besides the names; where room for them
//    cannot be had, those names are looked up as their visits come. With
//    threads, the workers take the metadata ahead already: the option does
//    nothing there.
//        walker::Options o{.lookup = walker::Lookup::handle, .statAsRead = true};
//
//  - Exceptions: one thrown by the visitor, prune or Order::custom's less
//    ends the walk and reaches the caller out of walkTree, or out of the
//    Entries constructor or iterator step that made the call; by then every
//    worker has stopped and been waited for, no handle is open and the
//    work ahead is freed, and a range stays at its end (a loop body's own
//    throw leaves the range as a break does: the walk ends when the range
//    is destroyed). It is the same at every number of threads: the visits
//    and prune calls before it are those of one thread, then the same
//    exception. A less that throws for some pair of names (a function of
//    the two alone, as a strict weak order is) throws when the walk
//    reaches the directory whose names it sorts, after its prune call and
//    before any visit of it or below it, whichever thread sorted them: a
//    worker keeps what it throws for the caller to throw there. A less
//    that throws on some other ground (a count of its calls, say) is
//    called in another order by the workers, and may throw elsewhere.
//
//  - fork() from the visitor or prune: with threads = 1 the child may go
//    on with its own copy of the walk, which shares nothing with the
//    parent's (no handle is open during a call). With any other threads
//    the workers do not exist in the child, whose copy of the walk still
//    waits for them and for locks they held: as POSIX asks of the child of
//    any process with threads, it makes only async-signal-safe calls until
//    it execs or _exits, and never returns into the walk, goes on with it
//    or ends it (its end waits for workers that are not there). The
//    parent's walk goes on unchanged.
//
//  - Failures: Error::code() is the error number as a std::error_code
//    (system category), op() the operation, path() the path, depth() the
//    entry's depth, message() the text as a std::string.
//
//  - Values outside their enums: Options whose dirVisit, order or lookup is none
//    of its enum's make no walk, whatever threads says: the root is visited
//    once, without metadata, with the failure EINVAL of Op::none (its text
//    "<root>: invalid argument"), and no system call is made; what the
//    visitor returns is then walkTree's result, as for any visit.
//
// Memory stays the names on the current descent, with (when any option is
// given) one struct stat per directory on it, and with statAsRead one per
// name; with threads, the work ahead as said there.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include "walker_entry.hpp"
#include "walker_function.hpp"
#include "walker_less.hpp"
#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

enum class DirVisit : unsigned char { pre = 1, post = 2, both = 3 };
enum class Order : unsigned char { byName, asRead, custom };
enum class Prune : unsigned char { keep, contents, entry };
enum class Lookup : unsigned char { path, handle };

struct Options {
  DirVisit dirVisit = DirVisit::pre;
  std::size_t minDepth = 0;
  std::size_t maxDepth = std::numeric_limits<std::size_t>::max();
  Function<Prune(Entry&)> prune = {};
  bool oneFileSystem = false;
  Order order = Order::byName;
  Less less = {};  // of names or of records (walker_less.hpp): Order::custom
  bool lazyStat = false;
  bool followLinks = false;
  std::size_t threads = 1;  // 1: the calling thread alone; 0: one per CPU
  // Last, so that the members before it keep their places for code that
  // lists them in order.
  Function<Prune(std::string_view)> pruneName = {};  // from any thread: see above
  bool followRoot = false;  // the root's link only, as find -H
  Lookup lookup = Lookup::path;
  std::size_t handles = 64;  // held at most with Lookup::handle
  bool statAsRead = false;   // with Lookup::handle: metadata taken as names are read
};

WALKER_END_NAMESPACE
