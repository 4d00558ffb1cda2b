// The rules of the walk with options, each in one place: the caller's walk
// (walker_options_walk.hpp) and the workers' read-ahead (walker_jobs.hpp)
// both ask them, so that the workers read ahead exactly what the caller
// will open. Whether options are known, whether an entry's metadata is
// taken before its visit, whether a directory is descended into, a prune
// by name, and the order of each directory's names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "walker_less.hpp"
#include "walker_options.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// Whether each enum of the options holds one of its values: a walk is made
// with known options only, the same on every thread count.
inline bool knownOptions(const Options& o) noexcept {
  const auto dirVisit = static_cast<unsigned>(o.dirVisit);
  return dirVisit >= static_cast<unsigned>(DirVisit::pre) && dirVisit <= static_cast<unsigned>(DirVisit::both) &&
         static_cast<unsigned>(o.order) <= static_cast<unsigned>(Order::custom) &&
         static_cast<unsigned>(o.lookup) <= static_cast<unsigned>(Lookup::handle);
}

inline bool knownPrune(Prune p) noexcept { return static_cast<unsigned>(p) <= static_cast<unsigned>(Prune::entry); }

// Whether a directory is visited before its contents, and after them.
inline bool visitsBefore(const Options& o) noexcept {
  return (static_cast<unsigned>(o.dirVisit) & static_cast<unsigned>(DirVisit::pre)) != 0;
}
inline bool visitsAfter(const Options& o) noexcept {
  return (static_cast<unsigned>(o.dirVisit) & static_cast<unsigned>(DirVisit::post)) != 0;
}

// A directory's prune by its name: the one rule by which the caller walks
// and the workers read ahead.
inline Prune prunedByName(const Options& o, std::string_view name) {
  return o.pruneName ? o.pruneName(name) : Prune::keep;
}

// Whether an entry of this record type (S_IFMT bits, 0 for none) has its
// metadata taken before its visit: always, but where metadata is on demand
// (lazy) and the type tells what the options need.
inline bool needsMetadata(mode_t type, bool lazy, bool oneFileSystem, bool followLinks) noexcept {
  if (!lazy || type == 0) return true;
  if (type == S_IFDIR && (oneFileSystem || followLinks)) return true;
  return type == S_IFLNK && followLinks;
}

// Whether a directory is descended into, or why not (a prune aside).
enum class Descend : unsigned char { yes, loop, maxDepth, otherFs };

// Two metadata name the same directory: the same device and inode (an inode
// number alone repeats from one file system to another).
inline bool sameDir(dev_t dev, ino_t ino, const struct stat& st) noexcept {
  return dev == st.st_dev && ino == st.st_ino;
}

// The rule the caller's walk and the workers' read-ahead both apply to a
// directory at depth, of metadata st (read only where followLinks or
// oneFileSystem is set, where needsMetadata has it taken). onDescent(st)
// tells whether its identity is on the current descent.
template <class OnDescent>
Descend descend(const Options& o, std::size_t depth, const struct stat& st, dev_t rootDev,
                OnDescent&& onDescent) noexcept {
  // A loop is one whatever else cuts the contents, as fts finds it when it
  // takes the metadata: one at the maximum depth is reported too.
  if (o.followLinks && onDescent(st)) return Descend::loop;
  if (depth >= o.maxDepth) return Descend::maxDepth;
  if (o.oneFileSystem && depth > 0 && st.st_dev != rootDev) return Descend::otherFs;
  return Descend::yes;
}

// Why a directory is not descended into, the strongest reason first:
// opened, or the reason descend() gave, a prune's, or its failure.
inline Cut cutOf(bool opened, Descend d, bool unknown, Prune p) noexcept {
  if (opened) return Cut::none;
  if (d == Descend::loop) return Cut::loop;
  if (d == Descend::maxDepth) return Cut::maxDepth;
  if (d == Descend::otherFs) return Cut::otherFs;
  if (!unknown && p == Prune::contents) return Cut::pruned;
  return Cut::failed;
}

// The order each directory's names take, for the caller and the workers
// alike: a less given with the default order selects Order::custom, and
// Order::custom without a less is byte order.
inline Order orderOf(const Options& o) noexcept {
  if (o.order == Order::byName) return o.less ? Order::custom : Order::byName;
  return o.order == Order::custom && !o.less ? Order::byName : o.order;
}

// The record of a slot's name: its type and inode lie in the directory
// record the name ends (walker_read.hpp), before it.
inline Record recordOf(const Slot& s, const char* names) noexcept {
  const char* name = names + slotOffset(s);
  std::uint64_t ino;
  std::memcpy(&ino, name - direntName, sizeof ino);
  return Record{std::string_view(name, slotLen(s)), direntMode(static_cast<unsigned char>(name[-1])), ino};
}

// Sorts the slots of [first, last) by o.less on their records: a heap
// sort, which stays within the range whatever the comparison does. Throws
// what less throws.
inline void sortByLess(const Options& o, Slot* first, Slot* last, const char* names) {
  auto less = [&](const Slot& a, const Slot& b) { return o.less(recordOf(a, names), recordOf(b, names)); };
  std::make_heap(first, last, less);
  std::sort_heap(first, last, less);
}

// Puts the slots of [first, last) in the walk's order, the caller's and
// the workers' alike; false without room for it. Throws what less throws.
inline bool sortInOrder(const Options& o, SortScratch& scratch, Slot* first, Slot* last, const char* names) {
  switch (orderOf(o)) {
    case Order::asRead:
      return true;
    case Order::custom:
      sortByLess(o, first, last, names);
      return true;
    case Order::byName:
      break;
  }
  return scratch.sort(first, last, names);
}

}  // namespace detail
WALKER_END_NAMESPACE
