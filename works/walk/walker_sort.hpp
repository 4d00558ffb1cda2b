// The order of one directory's names: their slots sorted into ascending
// byte order of the names they point at, as the walk takes them.
//
// Contract of sortSlots(first, last, names, scratch):
//  - Input: slots made by makeSlot, each pointing at a NUL-terminated name
//    in names, with at least slack readable bytes past each terminator.
//    The names are distinct (a directory's are).
//  - Result: [first, last) ordered by the names' bytes, compared unsigned,
//    a name before any name it is a prefix of. Keys may be rewritten.
//  - scratch: room for sortScratchSize(last - first) slots (none, and it may
//    be null, for at most sortSmall); nothing is left in it.
//  - Stack: each level of recursion holds one pass's byte counts (about
//    1.5 KiB a level in all), and a range recursed into is at most half of
//    its parent's, the largest bucket being taken by the loop: at most
//    log2(n / sortSmall) + 1 levels whatever the names, 16 for a million
//    (26 KiB measured for a million names that split in two at every byte).
//  - No allocation, no system call, no exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// One name of a directory: its first eight bytes as a big-endian integer,
// so that most comparisons are one integer compare, and where the name lies
// in the names arena, offset and length packed in one word.
struct Slot {
  std::uint64_t key;
  std::uint64_t ref;
};

// The packing of ref: the length in its low 16 bits (enough for any name a
// record of 16-bit length can carry), the offset above.
inline constexpr unsigned slotLenBits = 16;
inline constexpr std::uint64_t slotLenMask = (std::uint64_t{1} << slotLenBits) - 1;

inline std::uint64_t slotRef(std::size_t offset, std::size_t len) noexcept {
  return static_cast<std::uint64_t>(offset) << slotLenBits | len;
}
inline std::size_t slotOffset(const Slot& s) noexcept { return static_cast<std::size_t>(s.ref >> slotLenBits); }
inline std::size_t slotLen(const Slot& s) noexcept { return static_cast<std::size_t>(s.ref & slotLenMask); }

// The arena keeps this many bytes past its last record, so that a name may
// be read in whole words: one load for a key, a few for a length or a copy.
inline constexpr std::size_t slack = 16;

inline std::uint64_t loadWord(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first eight of len bytes at name (len < 8: zero-filled), big-endian.
inline std::uint64_t nameKey(const char* name, std::size_t len) noexcept {
  const std::uint64_t key = __builtin_bswap64(loadWord(name));
  return len >= 8 ? key : key & ~(~std::uint64_t{0} >> (8 * len));
}

inline Slot makeSlot(const char* names, std::size_t offset, std::size_t len) noexcept {
  return Slot{nameKey(names + offset, len), slotRef(offset, len)};
}

// Up to this many names are sorted in place by insertion on their keys;
// more take radix passes through the scratch.
inline constexpr std::size_t sortSmall = 32;

// From this many names on, a pass may deal by two bytes at once; its table
// of 65,536 counts lies in the scratch, past the slots.
inline constexpr std::size_t sortWide = 4096;

// The slots of scratch that sorting n names needs.
inline std::size_t sortScratchSize(std::size_t n) noexcept {
  if (n <= sortSmall) return 0;
  return n < sortWide ? n : n + 65536 * sizeof(std::uint32_t) / sizeof(Slot);
}

void sortSlots(Slot* first, const Slot* last, const char* names, Slot* scratch) noexcept;

// The scratch buffer of the walk's sorts: as large as the largest directory
// sorted so far needs; a very large one is given back after its sort. It is
// not initialised: a pass writes each slot it deals before one is read
// back, and zeroes the counts over the span of bytes it counts.
class SortScratch {
 public:
  SortScratch() = default;
  SortScratch(const SortScratch&) = delete;
  SortScratch& operator=(const SortScratch&) = delete;
  ~SortScratch();

  // Sorts as sortSlots does; false, with nothing sorted, when the scratch
  // needed cannot be had.
  bool sort(Slot* first, Slot* last, const char* names) noexcept {
    if (last - first > static_cast<std::ptrdiff_t>(sortSmall)) return sortLarge(first, last, names);
    sortFew(first, last, names);  // most directories
    return true;
  }

 private:
  static void sortFew(Slot* first, const Slot* last, const char* names) noexcept;
  bool sortLarge(Slot* first, Slot* last, const char* names) noexcept;

  // Kept for the next directory up to this many slots (256 KiB).
  static constexpr std::size_t keep = 16384;
  Slot* data_ = nullptr;
  std::size_t cap_ = 0;
};

}  // namespace detail
WALKER_END_NAMESPACE
