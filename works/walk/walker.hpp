// walker: a depth-first, read-only walk of a directory tree.
//
// Contract of walker::walkTree(root, visit):
//  - Visits: the root, then every entry reachable through directories that
//    can be opened and read, each exactly once. A directory is visited after
//    its names are read and before its contents; the entries of a directory
//    follow in ascending byte order of their names ("B" < "a" < "b" < "\xff"),
//    each finished, with everything below it, before the next begins.
//    "." and ".." are never visited; other dot-names are, and names of any
//    length the kernel hands over (a path the kernel refuses is that entry's
//    lstat failure, ENAMETOOLONG say; its siblings go on).
//  - Operations, in this order and no others: lstat of the entry's full path
//    (newfstatat, AT_SYMLINK_NOFOLLOW); for a directory one open (openat2,
//    O_RDONLY|O_DIRECTORY|O_CLOEXEC|O_NOFOLLOW, RESOLVE_NO_SYMLINKS), getdents64
//    until it returns 0 or fails, one close; then its children. EINTR from
//    lstat, open and getdents64 is retried; close is never retried.
//    Nothing but a directory is ever opened, no link is followed, and at most
//    one handle is open at any moment: a directory is closed before its
//    visit. openat with O_NOFOLLOW takes openat2's place for the rest of the
//    walk, from the directory at which the kernel refuses openat2 itself:
//    ENOSYS; or EPERM, after which one probe (an openat2 of size 0, which a
//    kernel with openat2 fails with EINVAL before any lookup) is made, once
//    per walk, and says EPERM or ENOSYS too. Where the probe says EINVAL, the
//    EPERM is that directory's open failure and openat2 is kept. The root's
//    own path is resolved as given: where openat2 fails it with ELOOP (the
//    root lies below a link), openat opens it and every later directory.
//    Below such a root, and without openat2, only the last component of each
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
//  - A root that is empty or holds a NUL byte names no file: it is visited
//    once, with an lstat failure EINVAL, and no system call is made.
//  - Returns none unless the visitor returned a failure. Memory: the sorted
//    names of each directory on the current descent, and a scratch buffer
//    for sorting the largest directory read; stack: at most log2(n) levels
//    of about 1.5 KiB to sort n names, whatever the names. The walk throws
//    no exception of its own; where memory cannot be had, the entry
//    concerned is visited with ENOMEM.
//  - An exception the visitor throws ends the walk as a failure returned
//    would (no further operation or visit) and leaves walkTree to the
//    caller, with no handle open (none is during a visit) and the walk's
//    memory freed. A visitor may fork(): the child may go on with its own
//    copy of the walk, which shares nothing with the parent's. With
//    options, and with threads, walker_options.hpp says the same of prune
//    and less, and what a child may do there.
//  - Options (walker_options.hpp): walkTree(root, visit, options[, fs]) is
//    the same walk with depth limits, visits after a directory's contents,
//    pruning before the read, one file system, another order, metadata on
//    demand, links followed, or the calls spread over worker threads (the
//    same visits, in the same order, on the calling thread); visit may take a walker::Entry (its depth,
//    which visit, its type, its metadata on demand) in place of the three
//    arguments; walker::Entries(root, options) pulls the entries one at a
//    time. Without options the walk compiles without them.
//  - Fault seam: walkTree(root, visit, fs) makes every system call through
//    fs, of any type that models walker::FileSystem (walker_sys.hpp): the six
//    members of SystemFs, noexcept, such as a test's that fails chosen calls
//    (tests/fakefs.hpp).
#pragma once

#include "walker_error.hpp"    // Error, FileInfo, writeLine
#include "walker_options.hpp"  // Options, Entry
#include "walker_walk.hpp"     // walkTree, Entries: the public face of the walk
