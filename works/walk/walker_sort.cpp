// The sort of a directory's names: MSD radix passes on the cached keys
// through a scratch buffer and back, starting each range at the first byte
// in which its keys differ, and insertion on whole keys for small ranges.
#include "walker_sort.hpp"

#include <climits>
#include <cstdlib>
#include <utility>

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
// the names. Runs here are short: within one bucket of at most
// sortPresorted slots, each compare at most a name's 32 words.
void settleTies(Slot* first, const Slot* last, const char* names, std::size_t depth) noexcept {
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
    Slot* j = dst + i;
    if (v.key < dst[0].key) {  // a new first: no key to stop at
      for (; j > dst; --j) *j = j[-1];
    } else {  // dst[0] stops the search
      for (; v.key < j[-1].key; --j) *j = j[-1];
      tie |= v.key == j[-1].key;
    }
    *j = v;
  }
  if (tie) settleTies(dst, dst + n, names, depth);
}

// Deals the n slots at from into to, bucket by bucket of the key's byte at
// shift, and returns the largest bucket's size. Apart from the recursion,
// so that its table is off the stack then.
[[gnu::noinline]] std::uint32_t scatter(const Slot* from, Slot* to, std::size_t n, int shift,
                                        const std::uint32_t* count, unsigned lo, unsigned hi) noexcept {
  Slot* next[256];
  Slot* p = to;
  std::uint32_t most = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    next[b] = p;
    p += count[b];
    most = count[b] > most ? count[b] : most;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Slot v = from[i];
    *next[(v.key >> shift) & 0xff]++ = v;
  }
  return most;
}

// Deals the n slots at from into to by the key's byte at shift, keeping
// the order of those with the same byte.
[[gnu::noinline]] void stableByte(const Slot* from, Slot* to, std::size_t n, int shift) noexcept {
  std::uint32_t count[256] = {};
  for (std::size_t i = 0; i < n; ++i) ++count[(from[i].key >> shift) & 0xff];
  scatter(from, to, n, shift, count, 0, 255);
}

// Up to this many slots ordered by the bytes of their pass and the next one
// are finished by insertion: few of them move far.
constexpr std::size_t sortPresorted = 64;

// A range of n slots in data, whose counterpart in the other buffer is
// other; its sorted result belongs in data if home, else in other.
struct Range {
  Slot* data;
  Slot* other;
  std::size_t n;
  bool home;
};

// The largest bucket of a pass, left for the caller's loop: its place in
// the range, and its size (0: nothing left to sort).
struct Bucket {
  std::size_t at;
  std::size_t size;
};

void radixSort(Range r, const char* names, std::size_t depth, std::uint32_t* wide) noexcept;

// After a pass has dealt r into its other buffer, finishes the bucket
// [start, end): a small one joins the run of small buckets before it,
// which is sorted by one insertion sort when a large bucket ends it (no
// slot moves past its bucket); a large one is sorted by recursion, unless
// it is the largest so far, which is kept in big (the one it displaces is
// sorted then). A bucket recursed into is never the largest: at most half.
struct Buckets {
  Range r;
  const char* names;
  std::size_t depth;
  std::size_t small = sortSmall;  // larger when the buckets come out nearly sorted
  std::size_t run = 0;
  Bucket big{0, 0};

  void take(std::size_t start, std::size_t end) noexcept {
    Bucket b{start, end - start};
    if (b.size <= small) return;
    if (start > run) insertionSort(r.other + run, (r.home ? r.data : r.other) + run, start - run, names, depth);
    run = end;
    if (b.size > big.size) std::swap(b, big);
    if (b.size > sortSmall) radixSort(Range{r.other + b.at, r.data + b.at, b.size, !r.home}, names, depth, nullptr);
  }
  Bucket finish() noexcept {
    if (r.n > run) insertionSort(r.other + run, (r.home ? r.data : r.other) + run, r.n - run, names, depth);
    return big;
  }
};

// Deals r into its other buffer by the key's byte at shift, which runs from
// lo to hi over the range, and finishes the buckets.
Bucket narrowPass(Range r, int shift, unsigned lo, unsigned hi, const char* names, std::size_t depth) noexcept {
  std::uint32_t count[256];
  std::memset(count + lo, 0, (hi - lo + 1) * sizeof *count);
  for (std::size_t i = 0; i < r.n; ++i) ++count[(r.data[i].key >> shift) & 0xff];
  Buckets buckets{r, names, depth};
  if (scatter(r.data, r.other, r.n, shift, count, lo, hi) <= sortSmall) return buckets.finish();  // one run
  std::size_t at = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    buckets.take(at, at + count[b]);
    at += count[b];
  }
  return buckets.finish();
}

// The same by the key's two bytes at shift, with table's 65,536 counts.
Bucket widePass(Range& r, int shift, unsigned lo, unsigned hi, std::uint32_t* table, const char* names,
                std::size_t depth) noexcept {
  std::memset(table + lo, 0, (hi - lo + 1) * sizeof *table);
  for (std::size_t i = 0; i < r.n; ++i) ++table[(r.data[i].key >> shift) & 0xffff];
  // Buckets that would hold more than a small range on average: deal the
  // range by the next byte first, stably, so that each bucket comes out
  // ordered by all three bytes and an insertion sort finishes it.
  std::size_t small = sortSmall;
  if (shift >= 8) {
    std::size_t used = 0;
    for (unsigned b = lo; b <= hi; ++b) used += table[b] != 0 ? 1 : 0;
    if (r.n > used * sortSmall) {
      stableByte(r.data, r.other, r.n, shift - 8);
      r = Range{r.other, r.data, r.n, !r.home};
      small = sortPresorted;
    }
  }
  std::uint32_t at = 0;
  for (unsigned b = lo; b <= hi; ++b) {  // counts become where each bucket starts
    const std::uint32_t c = table[b];
    table[b] = at;
    at += c;
  }
  for (std::size_t i = 0; i < r.n; ++i) {  // and then where each ends
    const Slot v = r.data[i];
    r.other[table[(v.key >> shift) & 0xffff]++] = v;
  }
  Buckets buckets{r, names, depth, small};
  std::size_t start = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    buckets.take(start, table[b]);
    start = table[b];
  }
  return buckets.finish();
}

// The lowest and highest key of the n > 0 slots at data.
void keyBounds(const Slot* data, std::size_t n, std::uint64_t& lo, std::uint64_t& hi) noexcept {
  lo = data[0].key;
  hi = lo;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t k = data[i].key;
    lo = k < lo ? k : lo;
    hi = k > hi ? k : hi;
  }
}

// For a range whose keys are all equal: when the names go on past them,
// takes each one's next eight bytes as its key and returns true; when they
// end within them (equal names, never so in a directory), puts the range
// where it belongs and returns false.
bool nextKeys(Range r, const char* names, std::size_t& depth) noexcept {
  if ((r.data[0].key & 0xff) == 0) {
    if (!r.home) std::memcpy(r.other, r.data, r.n * sizeof(Slot));
    return false;
  }
  depth += 8;
  for (std::size_t i = 0; i < r.n; ++i) r.data[i].key = nameKey(nameOf(r.data[i], names) + depth, slotLen(r.data[i]) - depth);
  return true;
}

// Sorts range r. Each pass deals it into the other buffer by the first
// byte its keys do not all share (from the lowest and highest key: the
// bytes above are constant); a range whose keys are all equal goes on to
// the names' next eight bytes. The largest bucket of each pass is taken by
// the loop, every other large one by recursion, so that each level of
// recursion holds at most half of the one above. A range much larger than
// the two-byte span it differs in is dealt by both bytes in one pass, with
// wide's table (only at the outermost level, which owns it).
void radixSort(Range r, const char* names, std::size_t depth, std::uint32_t* wide) noexcept {
  for (;;) {
    if (r.n <= sortSmall) {
      insertionSort(r.data, r.home ? r.data : r.other, r.n, names, depth);
      return;
    }
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    keyBounds(r.data, r.n, lo, hi);
    if (lo == hi) {
      if (!nextKeys(r, names, depth)) return;
      continue;
    }
    const int shift = 56 - (__builtin_clzll(lo ^ hi) & ~7);
    const bool twoBytes = wide != nullptr && shift >= 8;
    const unsigned lo2 = twoBytes ? (lo >> (shift - 8)) & 0xffff : 0;
    const unsigned hi2 = twoBytes ? (hi >> (shift - 8)) & 0xffff : 0;
    const Bucket big = twoBytes && hi2 - lo2 < r.n / 2
                           ? widePass(r, shift - 8, lo2, hi2, wide, names, depth)
                           : narrowPass(r, shift, (lo >> shift) & 0xff, (hi >> shift) & 0xff, names, depth);
    if (big.size == 0) return;
    r = Range{r.other + big.at, r.data + big.at, big.size, !r.home};
  }
}

}  // namespace

void sortSlots(Slot* first, const Slot* last, const char* names, Slot* scratch) noexcept {
  const auto n = static_cast<std::size_t>(last - first);
  std::uint32_t* wide = nullptr;
  if (n >= sortWide) wide = reinterpret_cast<std::uint32_t*>(scratch + n);
  if (n > 1) radixSort(Range{first, scratch, n, true}, names, 0, wide);
}

SortScratch::~SortScratch() { std::free(data_); }

bool SortScratch::sort(Slot* first, Slot* last, const char* names) noexcept {
  const auto n = static_cast<std::size_t>(last - first);
  if (n <= sortSmall) {  // most directories: straight to the insertion sort
    if (n > 1) insertionSort(first, first, n, names, 0);
    return true;
  }
  if (n > UINT32_MAX) return false;  // the counts of a pass are 32 bits
  const std::size_t need = sortScratchSize(n);
  if (need > cap_) {
    std::free(data_);
    data_ = static_cast<Slot*>(std::malloc(need * sizeof(Slot)));
    cap_ = data_ != nullptr ? need : 0;
    if (data_ == nullptr) return false;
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
