// The sort of a directory's names: MSD radix passes on the cached keys
// through a scratch buffer and back, starting each range at the first byte
// in which its keys differ; in-place splits against a pivot where nearly
// all of a range goes one way; insertion on whole keys for small ranges,
// their ties settled by the names' next words.
#include "walker_sort.hpp"
#include "walker_sort_small.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

WALKER_BEGIN_NAMESPACE
namespace detail {

namespace {

using small::insertionSort;
using small::nameOf;
using small::sortPresorted;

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
#pragma GCC unroll 4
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

void radixSort(Range r, const char* names, std::size_t depth, std::uint32_t* wide, bool equal) noexcept;

// After a pass has dealt r into its other buffer, finishes the bucket
// [start, end): a small one joins the run of small buckets before it, for
// one insertion sort when a large bucket ends it; a large one is sorted by
// recursion, unless it is the largest so far, kept in big (the one it
// displaces is sorted then): a bucket recursed into is at most half.
struct Buckets {
  Range r;
  const char* names;
  std::size_t depth;
  bool equal;                     // the pass was by the key's last byte: each bucket's keys are equal
  std::size_t small = sortSmall;  // larger when the buckets come out nearly sorted
  std::size_t run = 0;
  Bucket big{0, 0};

  void take(std::size_t start, std::size_t end) noexcept {
    Bucket b{start, end - start};
    if (b.size <= small) return;
    if (start > run) insertionSort(r.other + run, (r.home ? r.data : r.other) + run, start - run, names, depth);
    run = end;
    if (b.size > big.size) std::swap(b, big);
    if (b.size > sortSmall) radixSort(Range{r.other + b.at, r.data + b.at, b.size, !r.home}, names, depth, nullptr, equal);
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
#pragma GCC unroll 4
  for (std::size_t i = 0; i < r.n; ++i) ++count[(r.data[i].key >> shift) & 0xff];
  Buckets buckets{r, names, depth, shift == 0};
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
  Buckets buckets{r, names, depth, shift == 0, small};
  std::size_t start = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    buckets.take(start, table[b]);
    start = table[b];
  }
  return buckets.finish();
}

// The lowest and highest key of the n > 0 slots at data, two at a time to
// halve the loop's own instructions; returns the bits in which they differ.
std::uint64_t keyBounds(const Slot* data, std::size_t n, std::uint64_t& lo, std::uint64_t& hi) noexcept {
  std::uint64_t lo0 = data[0].key;
  std::uint64_t hi0 = lo0;
  std::uint64_t lo1 = data[n - 1].key;  // the last one, which the pairs miss when n is even
  std::uint64_t hi1 = lo1;
  for (std::size_t i = 1; i + 1 < n; i += 2) {
    const std::uint64_t a = data[i].key;
    const std::uint64_t b = data[i + 1].key;
    lo0 = a < lo0 ? a : lo0;
    hi0 = a > hi0 ? a : hi0;
    lo1 = b < lo1 ? b : lo1;
    hi1 = b > hi1 ? b : hi1;
  }
  lo = std::min(lo0, lo1);
  hi = std::max(hi0, hi1);
  return lo ^ hi;
}

// The bits in which the keys of the n > 0 slots at data differ from the
// first one's: where they start to differ, without the bounds a pass needs.
std::uint64_t keyDiff(const Slot* data, std::size_t n) noexcept {
  const std::uint64_t k = data[0].key;
  std::uint64_t d = 0;
  for (std::size_t i = 1; i < n; ++i) d |= data[i].key ^ k;
  return d;
}

// For a range of equal keys: when the names go on past them, takes their
// next eight bytes as keys (true); when they end in them (equal names,
// never so in a directory), puts the range where it belongs (false).
bool nextKeys(Range r, const char* names, std::size_t& depth) noexcept {
  if ((r.data[0].key & 0xff) == 0) {
    if (!r.home) std::memcpy(r.other, r.data, r.n * sizeof(Slot));
    return false;
  }
  depth += 8;
  for (std::size_t i = 0; i < r.n; ++i) r.data[i].key = nameKey(nameOf(r.data[i], names) + depth, slotLen(r.data[i]) - depth);
  return true;
}

// The shift of the highest byte set in x != 0.
int topByte(std::uint64_t x) noexcept { return 56 - (__builtin_clzll(x) & ~7); }

// Splits r in place by its keys' byte at shift (all equal above) against a
// pivot's: a read of each key, a move only for those that differ, so that
// a byte that sends nearly all of r one way (names under a long prefix)
// costs little. Sorts the smaller parts and returns the largest; lopsided:
// whether it shares the pivot's byte and is most of r, diff its bits apart.
Range splitStep(Range r, int shift, const char* names, std::size_t depth, bool& lopsided, std::uint64_t& diff) noexcept {
  const std::uint64_t pivot = r.data[r.n / 2].key;
  const std::uint64_t same = (std::uint64_t{1} << shift) - 1;  // t <= same: the pivot's byte at shift
  Slot* lt = r.data;
  Slot* i = r.data;
  Slot* gt = r.data + r.n;
  diff = 0;
  while (i < gt) {
    const std::uint64_t t = i->key ^ pivot;
    if (t <= same) {
      diff |= t;
      ++i;
    } else if (i->key < pivot) {
      std::swap(*lt++, *i++);
    } else {
      std::swap(*i, *--gt);
    }
  }
  auto part = [&](const Slot* from, const Slot* to) {
    const auto at = static_cast<std::size_t>(from - r.data);
    return Range{r.data + at, r.other + at, static_cast<std::size_t>(to - from), r.home};
  };
  const Range parts[3] = {part(r.data, lt), part(lt, i), part(i, r.data + r.n)};
  const int most = parts[1].n >= parts[0].n && parts[1].n >= parts[2].n ? 1 : parts[0].n >= parts[2].n ? 0 : 2;
  for (int k = 0; k < 3; ++k)
    if (k != most && parts[k].n > 0) radixSort(parts[k], names, depth, nullptr, false);
  lopsided = most == 1 && parts[1].n * 4 >= r.n * 3;
  return parts[most];
}

// Deals r by the byte at shift, or by two with wide's table where r is
// much larger than their span (lo and hi: its bounds); returns the largest
// bucket, equal telling whether its keys are all equal.
Bucket passStep(Range& r, int shift, std::uint64_t lo, std::uint64_t hi, std::uint32_t* wide, const char* names,
                std::size_t depth, bool& equal) noexcept {
  const bool twoBytes = wide != nullptr && shift >= 8;
  const unsigned lo2 = twoBytes ? (lo >> (shift - 8)) & 0xffff : 0;
  const unsigned hi2 = twoBytes ? (hi >> (shift - 8)) & 0xffff : 0;
  const bool dealtWide = twoBytes && hi2 - lo2 < r.n / 2;
  equal = shift == (dealtWide ? 8 : 0);  // the pass took the key's last byte
  return dealtWide ? widePass(r, shift - 8, lo2, hi2, wide, names, depth)
                   : narrowPass(r, shift, (lo >> shift) & 0xff, (hi >> shift) & 0xff, names, depth);
}

// Sorts range r (equal: its keys are all equal). Each pass deals it by the
// first byte its keys do not all share (the bytes above are constant); a
// range of equal keys goes on to the names' next eight bytes; the largest
// bucket is left for the loop, every other large one to recursion, which
// so holds at most half of the level above. Only the outermost level, which
// owns wide's table, deals by two bytes. After a pass or split that sent
// most of a range one way, it is split in place until one no longer does.
void radixSort(Range r, const char* names, std::size_t depth, std::uint32_t* wide, bool equal) noexcept {
  bool lopsided = false;
  bool diffKnown = equal;  // from the pass or split before, rather than from the keys
  std::uint64_t diff = 0;  // the bits in which the keys differ
  while (r.n > sortSmall) {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    if (!diffKnown) diff = lopsided ? keyDiff(r.data, r.n) : keyBounds(r.data, r.n, lo, hi);
    if (diff == 0) {  // all keys equal
      if (!nextKeys(r, names, depth)) return;
      diffKnown = false;
      continue;
    }
    if (lopsided) {
      r = splitStep(r, topByte(diff), names, depth, lopsided, diff);
      diffKnown = lopsided;  // the next split needs no bounds
      continue;
    }
    const Bucket big = passStep(r, topByte(diff), lo, hi, wide, names, depth, diffKnown);
    if (big.size == 0) return;
    lopsided = big.size * 4 >= r.n * 3;
    diff = 0;
    r = Range{r.other + big.at, r.data + big.at, big.size, !r.home};
  }
  insertionSort(r.data, r.home ? r.data : r.other, r.n, names, depth);
}

}  // namespace

void sortSlots(Slot* first, const Slot* last, const char* names, Slot* scratch) noexcept {
  const auto n = static_cast<std::size_t>(last - first);
  std::uint32_t* wide = nullptr;
  if (n >= sortWide) wide = reinterpret_cast<std::uint32_t*>(scratch + n);
  if (n > 1) radixSort(Range{first, scratch, n, true}, names, 0, wide, false);
}

SortScratch::~SortScratch() { std::free(data_); }

void SortScratch::sortFew(Slot* first, const Slot* last, const char* names) noexcept {
  const auto n = static_cast<std::size_t>(last - first);
  if (n > 1) insertionSort<false>(first, first, n, names, 0);
}

bool SortScratch::sortLarge(Slot* first, Slot* last, const char* names) noexcept {
  const auto n = static_cast<std::size_t>(last - first);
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
