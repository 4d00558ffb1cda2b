// The sort of a directory's names: MSD radix passes on the cached keys
// through a scratch buffer and back, starting each range at the first byte
// in which its keys differ, and insertion on whole keys for small ranges.
#include "walker_sort.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

WALKER_BEGIN_NAMESPACE
namespace detail {

namespace {

const char* nameOf(const Slot& s, const char* names) noexcept { return names + slotOffset(s); }

// Sorts the n slots at s in place by insertion on their keys; returns
// where the first two equal keys met were (n: none). Equal keys end up side
// by side, and one moves only rightwards after it is met.
std::size_t keyInsertion(Slot* s, std::size_t n) noexcept {
  std::size_t tie = n;
  for (std::size_t i = 1; i < n; ++i) {
    const Slot v = s[i];
    Slot* j = s + i;
    if (v.key < s[0].key) {  // a new first: no key to stop at
      for (; j > s; --j) *j = j[-1];
    } else {  // s[0] stops the search
      for (; v.key < j[-1].key; --j) *j = j[-1];
      if (v.key == j[-1].key) tie = std::min(tie, static_cast<std::size_t>(j - s));
    }
    *j = v;
  }
  return tie;
}

// Up to this many slots ordered by the bytes of their pass and the next one
// are finished by insertion: few of them move far.
constexpr std::size_t sortPresorted = 64;

// A run of equal keys at depth, which the names go on past.
struct Tie {
  Slot* first;
  Slot* last;
  std::size_t depth;
};

// The first run of equal keys that the names go on past among [p - 1,
// last), with end past it; last if there is none.
Slot* findTie(Slot* p, Slot* last, Slot*& end) noexcept {
  while (p < last) {
    if (p->key != p[-1].key) {
      ++p;
      continue;
    }
    Slot* run = p - 1;
    end = p + 1;
    while (end < last && end->key == run->key) ++end;
    if ((run->key & 0xff) != 0) return run;
    if (end == last) break;
    p = end + 1;  // end's key differs from the run's
  }
  return last;
}

// From depth on (a multiple of eight within every name of [first, last)),
// the first word in which the names differ or one of them ends. Whole
// words compared, so that a prefix the names share costs a load a word.
std::size_t sharedWords(const Slot* first, const Slot* last, const char* names, std::size_t depth) noexcept {
  const char* p0 = nameOf(*first, names);
  for (;; depth += 8) {
    if (slotLen(*first) < depth + 8) return depth;
    const std::uint64_t w = loadWord(p0 + depth);
    for (const Slot* s = first + 1; s < last; ++s)
      if (slotLen(*s) < depth + 8 || loadWord(nameOf(*s, names) + depth) != w) return depth;
  }
}

// Orders each run of equal keys that the names go on past by the rest of
// the names: the run's next eight bytes they do not all share become its keys, sorted by
// insertion, and so on for the runs of equal keys within. Rather than
// comparing the names' shared words again at every compare, each is loaded
// once a level. A run lies within one bucket of at most sortPresorted
// slots, and the runs pending are disjoint, two slots long at least. The
// first tie is at from or after.
void settleTies(Slot* from, Slot* last, const char* names, std::size_t depth) noexcept {
  static_assert(sortSmall <= sortPresorted);
  Tie pending[sortPresorted / 2];
  Slot* end = last;
  for (Slot* run = findTie(from, last, end); run < last; run = end < last ? findTie(end + 1, last, end) : last) {
    Tie* top = pending;
    *top++ = Tie{run, end, depth};
    while (top > pending) {
      const Tie t = *--top;
      const std::size_t d = sharedWords(t.first, t.last, names, t.depth + 8);
      const auto n = static_cast<std::size_t>(t.last - t.first);
      for (Slot* s = t.first; s < t.last; ++s) s->key = nameKey(nameOf(*s, names) + d, slotLen(*s) - d);
      const std::size_t tie = keyInsertion(t.first, n);
      Slot* e = t.last;
      for (Slot* r = tie < n ? findTie(t.first + tie, t.last, e) : t.last; r < t.last;
           r = e < t.last ? findTie(e + 1, t.last, e) : t.last)
        *top++ = Tie{r, e, d};
    }
  }
}

// Sorts n > 0 slots from src into dst (src itself, or its place in the
// other buffer) by insertion on their keys, noting where two keys met were
// equal; only then are runs of them looked for, from there on.
void insertionSort(const Slot* src, Slot* dst, std::size_t n, const char* names, std::size_t depth) noexcept {
  std::size_t tie = n;
  dst[0] = src[0];
  for (std::size_t i = 1; i < n; ++i) {
    const Slot v = src[i];
    Slot* j = dst + i;
    if (v.key < dst[0].key) {  // a new first: no key to stop at
      for (; j > dst; --j) *j = j[-1];
    } else {  // dst[0] stops the search
      for (; v.key < j[-1].key; --j) *j = j[-1];
      if (v.key == j[-1].key) tie = std::min(tie, static_cast<std::size_t>(j - dst));
    }
    *j = v;
  }
  if (tie < n) settleTies(dst + tie, dst + n, names, depth);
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
// [start, end): a small one joins the run of small buckets before it,
// which is sorted by one insertion sort when a large bucket ends it (no
// slot moves past its bucket); a large one is sorted by recursion, unless
// it is the largest so far, which is kept in big (the one it displaces is
// sorted then). A bucket recursed into is never the largest: at most half.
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

// The lowest and highest key of the n > 0 slots at data.
void keyBounds(const Slot* data, std::size_t n, std::uint64_t& lo, std::uint64_t& hi) noexcept {
  std::uint64_t lo0 = data[0].key;
  std::uint64_t hi0 = lo0;
  std::uint64_t lo1 = lo0;
  std::uint64_t hi1 = lo0;
  std::size_t i = 1;
  for (; i + 1 < n; i += 2) {  // two at a time: half the loop's own instructions
    const std::uint64_t a = data[i].key;
    const std::uint64_t b = data[i + 1].key;
    lo0 = a < lo0 ? a : lo0;
    hi0 = a > hi0 ? a : hi0;
    lo1 = b < lo1 ? b : lo1;
    hi1 = b > hi1 ? b : hi1;
  }
  if (i < n) {
    const std::uint64_t a = data[i].key;
    lo0 = a < lo0 ? a : lo0;
    hi0 = a > hi0 ? a : hi0;
  }
  lo = lo0 < lo1 ? lo0 : lo1;
  hi = hi0 > hi1 ? hi0 : hi1;
}

// The bits in which the keys of the n > 0 slots at data differ from the
// first one's: where they start to differ, without the bounds a pass needs.
std::uint64_t keyDiff(const Slot* data, std::size_t n) noexcept {
  const std::uint64_t k = data[0].key;
  std::uint64_t d0 = 0;
  std::uint64_t d1 = 0;
  std::size_t i = 1;
  for (; i + 1 < n; i += 2) {
    d0 |= data[i].key ^ k;
    d1 |= data[i + 1].key ^ k;
  }
  if (i < n) d0 |= data[i].key ^ k;
  return d0 | d1;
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

// The parts of a range split by one byte of a pivot key: below it, sharing
// it (diff: the bits in which those differ from the pivot), above it.
struct Split {
  std::size_t below;
  std::size_t equal;
  std::uint64_t diff;
};

// Splits the n slots at data in place by their keys' byte at shift against
// pivot's, all of them sharing the bytes above it: one read of each key, a
// move only for those that differ, so that a byte that sends nearly all of
// a range one way costs little (the names under one long prefix).
Split splitByPivot(Slot* data, std::size_t n, int shift, std::uint64_t pivot) noexcept {
  const std::uint64_t below = (std::uint64_t{1} << shift) - 1;  // t <= below: the same byte at shift
  Slot* lt = data;
  Slot* i = data;
  Slot* gt = data + n;
  std::uint64_t diff = 0;
  while (i < gt) {
    const std::uint64_t t = i->key ^ pivot;
    if (t <= below) {
      diff |= t;
      ++i;
    } else if (i->key < pivot) {
      std::swap(*lt++, *i++);
    } else {
      std::swap(*i, *--gt);
    }
  }
  return Split{static_cast<std::size_t>(lt - data), static_cast<std::size_t>(i - lt), diff};
}

// The shift of the highest byte set in x != 0.
int topByte(std::uint64_t x) noexcept { return 56 - (__builtin_clzll(x) & ~7); }

// Sorts range r. Each pass deals it into the other buffer by the first
// byte its keys do not all share (from the lowest and highest key: the
// bytes above are constant); a range whose keys are all equal goes on to
// the names' next eight bytes. The largest bucket of each pass is taken by
// the loop, every other large one by recursion, so that each level of
// recursion holds at most half of the one above. A range much larger than
// the two-byte span it differs in is dealt by both bytes in one pass, with
// wide's table (only at the outermost level, which owns it). Where most of
// a range went one way, it is split in place against a pivot instead, as
// long as most keep going one way: only the few that leave are moved.
void radixSort(Range r, const char* names, std::size_t depth, std::uint32_t* wide, bool equal) noexcept {
  bool lopsided = false;
  std::uint64_t diff = 0;    // the bits in which the keys differ
  bool diffKnown = equal;    // from the pass or split before, rather than from their bounds
  for (;;) {
    if (r.n <= sortSmall) {
      insertionSort(r.data, r.home ? r.data : r.other, r.n, names, depth);
      return;
    }
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    if (diffKnown) {
    } else if (lopsided) {
      diff = keyDiff(r.data, r.n);
    } else {
      keyBounds(r.data, r.n, lo, hi);
      diff = lo ^ hi;
    }
    diffKnown = false;
    if (diff == 0) {  // all keys equal
      if (!nextKeys(r, names, depth)) return;
      continue;
    }
    const int shift = topByte(diff);
    if (lopsided) {
      const std::uint64_t pivot = r.data[r.n / 2].key;
      const Split s = splitByPivot(r.data, r.n, shift, pivot);
      const std::size_t above = r.n - s.below - s.equal;
      auto part = [&](std::size_t at, std::size_t size) { return Range{r.data + at, r.other + at, size, r.home}; };
      const Range parts[3] = {part(0, s.below), part(s.below, s.equal), part(s.below + s.equal, above)};
      const int most = s.equal >= s.below && s.equal >= above ? 1 : s.below >= above ? 0 : 2;
      for (int k = 0; k < 3; ++k)
        if (k != most && parts[k].n > 0) radixSort(parts[k], names, depth, nullptr, false);
      lopsided = most == 1 && s.equal * 4 >= r.n * 3;
      diffKnown = lopsided;  // the next split needs no bounds
      diff = s.diff;
      r = parts[most];
      continue;
    }
    const bool twoBytes = wide != nullptr && shift >= 8;
    const unsigned lo2 = twoBytes ? (lo >> (shift - 8)) & 0xffff : 0;
    const unsigned hi2 = twoBytes ? (hi >> (shift - 8)) & 0xffff : 0;
    const bool dealtWide = twoBytes && hi2 - lo2 < r.n / 2;
    const Bucket big = dealtWide ? widePass(r, shift - 8, lo2, hi2, wide, names, depth)
                                 : narrowPass(r, shift, (lo >> shift) & 0xff, (hi >> shift) & 0xff, names, depth);
    if (big.size == 0) return;
    lopsided = big.size * 4 >= r.n * 3;
    diffKnown = shift == (dealtWide ? 8 : 0);
    diff = 0;
    r = Range{r.other + big.at, r.data + big.at, big.size, !r.home};
  }
}

}  // namespace

void sortSlots(Slot* first, const Slot* last, const char* names, Slot* scratch) noexcept {
  const auto n = static_cast<std::size_t>(last - first);
  std::uint32_t* wide = nullptr;
  if (n >= sortWide) wide = reinterpret_cast<std::uint32_t*>(scratch + n);
  if (n > 1) radixSort(Range{first, scratch, n, true}, names, 0, wide, false);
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
