// The sort of a directory's names: MSD radix passes on the cached keys
// through a scratch buffer and back, starting each range at the first byte
// in which its keys differ, and insertion on whole keys for small ranges.
#include "walker_sort.hpp"

#include <climits>
#include <cstdlib>

WALKER_BEGIN_NAMESPACE
namespace detail {

namespace {

const char* nameOf(const Slot& s, const char* names) noexcept { return names + slotOffset(s); }

// Whether a's name sorts before b's, given that their keys taken at depth
// are equal and that the names go on past them. Word by word: each load
// stays within the name's terminator and the slack after it.
bool restLess(const Slot& a, const Slot& b, const char* names, std::size_t depth) noexcept {
  const char* pa = nameOf(a, names);
  const char* pb = nameOf(b, names);
  const std::size_t la = slotLen(a);
  const std::size_t lb = slotLen(b);
  for (std::size_t i = depth + 8;; i += 8) {
    const std::uint64_t ka = nameKey(pa + i, la - i);
    const std::uint64_t kb = nameKey(pb + i, lb - i);
    if (ka != kb) return ka < kb;
    if ((ka & 0xff) == 0) return false;  // both end here: the same name
  }
}

// Orders each run of equal keys that the names go on past by the rest of
// the names. Runs here are short: at most a small range.
void settleTies(Slot* first, Slot* last, const char* names, std::size_t depth) noexcept {
  for (Slot* run = first; run < last;) {
    Slot* end = run + 1;
    while (end < last && end->key == run->key) ++end;
    if (end - run > 1 && (run->key & 0xff) != 0) {
      for (Slot* i = run + 1; i < end; ++i) {
        const Slot v = *i;
        Slot* j = i;
        for (; j > run && restLess(v, j[-1], names, depth); --j) *j = j[-1];
        *j = v;
      }
    }
    run = end;
  }
}

// Sorts n > 0 slots from src into dst (src itself, or its place in the
// other buffer) by insertion on their keys, noting whether two keys met are
// equal; equal keys end up side by side, so only then are runs looked for.
void insertionSort(const Slot* src, Slot* dst, std::size_t n, const char* names, std::size_t depth) noexcept {
  bool tie = false;
  dst[0] = src[0];
  for (std::size_t i = 1; i < n; ++i) {
    const Slot v = src[i];
    std::size_t j = i;
    for (; j > 0 && v.key < dst[j - 1].key; --j) dst[j] = dst[j - 1];
    tie |= j > 0 && dst[j - 1].key == v.key;
    dst[j] = v;
  }
  if (tie) settleTies(dst, dst + n, names, depth);
}

// Deals the n slots at from into to, bucket by bucket of the key's byte at
// shift, and returns the largest bucket. Apart from the recursion, so that
// its table is off the stack then.
[[gnu::noinline]] unsigned scatter(const Slot* from, Slot* to, std::size_t n, int shift, const std::uint32_t* count,
                                   unsigned lo, unsigned hi) noexcept {
  Slot* next[256];
  Slot* p = to;
  unsigned big = lo;
  for (unsigned b = lo; b <= hi; ++b) {
    next[b] = p;
    p += count[b];
    big = count[b] > count[big] ? b : big;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Slot v = from[i];
    *next[(v.key >> shift) & 0xff]++ = v;
  }
  return big;
}

// Deals the n slots at from into to by the key's two bytes at shift, which
// run from lo to hi; table holds their counts and is left holding where
// each bucket ends. Then sorts each bucket but the largest, whose place
// and size it returns, into dest (from or to): small ones by insertion,
// large ones by one-byte passes.
struct Bucket {
  std::size_t at;
  std::size_t size;
};
void radixSort(Slot* data, Slot* other, std::size_t n, bool home, const char* names, std::size_t depth,
               std::uint32_t* wide) noexcept;
Bucket widePass(Slot* from, Slot* to, std::size_t n, int shift, std::uint32_t* table, unsigned lo, unsigned hi,
                bool home, const char* names, std::size_t depth) noexcept {
  std::uint32_t at = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    const std::uint32_t c = table[b];
    table[b] = at;
    at += c;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Slot v = from[i];
    to[table[(v.key >> shift) & 0xffff]++] = v;
  }
  Slot* const dest = home ? from : to;
  Bucket big{0, 0};
  std::size_t start = 0;
  std::size_t run = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    const std::size_t end = table[b];
    const std::size_t c = end - start;
    if (c > sortSmall) {
      if (start > run) insertionSort(to + run, dest + run, start - run, names, depth);
      if (c > big.size) {
        if (big.size > sortSmall) radixSort(to + big.at, from + big.at, big.size, !home, names, depth, nullptr);
        big = Bucket{start, c};
      } else {
        radixSort(to + start, from + start, c, !home, names, depth, nullptr);
      }
      run = end;
    }
    start = end;
  }
  if (n > run) insertionSort(to + run, dest + run, n - run, names, depth);
  return big;
}

// Sorts the n slots at data, whose counterpart in the other buffer is
// other; the result lands in data if home, else in other. Each pass deals
// a range into the other buffer by the first byte its keys do not all
// share (from the lowest and highest key: the bytes above are constant).
// Each run of small buckets is finished by one insertion sort, in which no
// slot moves past its bucket; every large bucket but the largest is sorted
// by recursion, the largest by the loop, so that each level of recursion
// holds at most half of the one above. A range much larger than the
// two-byte span it differs in is dealt by both bytes in one pass, with
// wide's table (only at the outermost level, which owns it).
void radixSort(Slot* data, Slot* other, std::size_t n, bool home, const char* names, std::size_t depth,
               std::uint32_t* wide) noexcept {
  for (;;) {
    if (n <= sortSmall) {
      insertionSort(data, home ? data : other, n, names, depth);
      return;
    }
    std::uint64_t lo = data[0].key;
    std::uint64_t hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint64_t k = data[i].key;
      lo = k < lo ? k : lo;
      hi = k > hi ? k : hi;
    }
    if (lo == hi) {
      if ((lo & 0xff) == 0) {  // the names end within the key: equal, never so in a directory
        if (!home) std::memcpy(other, data, n * sizeof(Slot));
        return;
      }
      depth += 8;  // every name goes on past the key: on to its next eight bytes
      for (std::size_t i = 0; i < n; ++i) data[i].key = nameKey(nameOf(data[i], names) + depth, slotLen(data[i]) - depth);
      continue;
    }
    const int shift = 56 - (__builtin_clzll(lo ^ hi) & ~7);
    if (wide != nullptr && shift >= 8) {
      const unsigned lo2 = (lo >> (shift - 8)) & 0xffff;
      const unsigned hi2 = (hi >> (shift - 8)) & 0xffff;
      if (hi2 - lo2 < n / 2) {
        std::memset(wide + lo2, 0, (hi2 - lo2 + 1) * sizeof *wide);
        for (std::size_t i = 0; i < n; ++i) ++wide[(data[i].key >> (shift - 8)) & 0xffff];
        const Bucket big = widePass(data, other, n, shift - 8, wide, lo2, hi2, home, names, depth);
        if (big.size == 0) return;
        Slot* const from = other + big.at;
        other = data + big.at;
        data = from;
        n = big.size;
        home = !home;
        continue;
      }
    }
    const unsigned first = (lo >> shift) & 0xff;
    const unsigned last = (hi >> shift) & 0xff;
    std::uint32_t count[256];
    std::memset(count + first, 0, (last - first + 1) * sizeof *count);
    for (std::size_t i = 0; i < n; ++i) ++count[(data[i].key >> shift) & 0xff];
    const unsigned big = scatter(data, other, n, shift, count, first, last);
    // The buckets now lie in other; their results belong in dest.
    Slot* const dest = home ? data : other;
    std::size_t at = 0;
    std::size_t run = 0;
    std::size_t bigAt = 0;
    for (unsigned b = first; b <= last; ++b) {
      const std::size_t c = count[b];
      if (c > sortSmall) {
        if (at > run) insertionSort(other + run, dest + run, at - run, names, depth);
        if (b == big)
          bigAt = at;
        else
          radixSort(other + at, data + at, c, !home, names, depth, nullptr);
        run = at + c;
      }
      at += c;
    }
    if (n > run) insertionSort(other + run, dest + run, n - run, names, depth);
    if (count[big] <= sortSmall) return;
    Slot* const from = other + bigAt;
    other = data + bigAt;
    data = from;
    n = count[big];
    home = !home;
  }
}

}  // namespace

void sortSlots(Slot* first, Slot* last, const char* names, Slot* scratch) noexcept {
  const auto n = static_cast<std::size_t>(last - first);
  std::uint32_t* wide = nullptr;
  if (n >= sortWide) wide = reinterpret_cast<std::uint32_t*>(scratch + n);  // NOLINT: raw scratch memory
  if (n > 1) radixSort(first, scratch, n, true, names, 0, wide);
}

SortScratch::~SortScratch() { std::free(data_); }

bool SortScratch::sort(Slot* first, Slot* last, const char* names) noexcept {
  const auto n = static_cast<std::size_t>(last - first);
  if (n > sortSmall) {
    if (n > UINT32_MAX) return false;  // the counts of a pass are 32 bits
    const std::size_t need = sortScratchSize(n);
    if (need > cap_) {
      std::free(data_);
      data_ = static_cast<Slot*>(std::malloc(need * sizeof(Slot)));
      cap_ = data_ != nullptr ? need : 0;
      if (data_ == nullptr) return false;
    }
  }
  sortSlots(first, last, names, data_);
  if (cap_ > keep) {
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
  }
  return true;
}

}  // namespace detail
WALKER_END_NAMESPACE
