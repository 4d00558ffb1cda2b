// The sort's small ranges (walker_sort.cpp's own, not installed): insertion
// on the cached keys, and the ties it leaves, runs of names whose keys are
// equal, settled by the next words the names do not all share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "walker_sort.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {
namespace small {

inline const char* nameOf(const Slot& s, const char* names) noexcept { return names + slotOffset(s); }

// Sorts n > 0 slots from src into dst (src itself, or its place in the
// other buffer) by insertion on their keys; returns n if no two were
// equal, else where the first equal keys met were (later ones only move
// them rightwards), or 1 unless where: cheaper for a few slots to scan.
// Copied first, then sorted in place: a slot already in order costs a
// compare and no store, and a new first is moved by memmove.
template <bool where>
inline std::size_t insertByKey(const Slot* src, Slot* dst, std::size_t n) noexcept {
  if (src != dst) std::memcpy(dst, src, n * sizeof(Slot));
  std::size_t tie = n;
  auto met = [&](const Slot* at) { tie = where ? std::min(tie, static_cast<std::size_t>(at - dst)) : 1; };
  Slot* const end = dst + n;
  for (Slot* p = dst + 1; p < end; ++p) {
    const std::uint64_t k = p->key;
    if (k > p[-1].key) continue;  // most: already in place
    if (k == p[-1].key) {
      met(p);
      continue;
    }
    const Slot v = *p;
    Slot* j = p;
    if (k < dst[0].key) {  // a new first
      std::memmove(dst + 1, dst, static_cast<std::size_t>(p - dst) * sizeof(Slot));
      j = dst;
    } else {  // dst[0] stops the search
      do {
        *j = j[-1];
        --j;
      } while (k < j[-1].key);
      if (k == j[-1].key) met(j);
    }
    *j = v;
  }
  return tie;
}

// Up to this many slots ordered by the bytes of their pass and the next one
// are finished by insertion: few of them move far.
inline constexpr std::size_t sortPresorted = 64;

// A tie: a run of equal keys at depth, which the names go on past.
struct Tie {
  Slot* first;
  Slot* last;
  std::size_t depth;
};

// The first tie among [p - 1, last), with end past it; last if none.
inline Slot* findTie(Slot* p, Slot* last, Slot*& end) noexcept {
  for (; p < last; ++p) {
    if (p->key != p[-1].key) continue;
    for (end = p + 1; end < last && end->key == p->key;) ++end;
    if ((p->key & 0xff) != 0) return p - 1;
    p = end - 1;  // the next compare is end's with the run's last
  }
  return last;
}

// From depth on (a multiple of eight within every name of [first, last)),
// the first word in which the names differ or one of them ends. Whole
// words compared, so that a prefix the names share costs a load a word.
inline std::size_t sharedWords(const Slot* first, const Slot* last, const char* names, std::size_t depth) noexcept {
  const char* p0 = nameOf(*first, names);
  for (;; depth += 8) {
    if (slotLen(*first) < depth + 8) return depth;
    const std::uint64_t w = loadWord(p0 + depth);
    for (const Slot* s = first + 1; s < last; ++s)
      if (slotLen(*s) < depth + 8 || loadWord(nameOf(*s, names) + depth) != w) return depth;
  }
}

// Pushes each tie at depth among [p - 1, last); returns the new top.
inline Tie* pushTies(Slot* p, Slot* last, std::size_t depth, Tie* top) noexcept {
  Slot* end = last;
  for (Slot* r = findTie(p, last, end); r < last; r = findTie(end, last, end)) *top++ = Tie{r, end, depth};
  return top;
}

// Orders two slots whose keys at depth - 8 are equal (and do not end the
// names) by the names' next words, each compared as it is loaded: cheaper
// for the most common run than finding the shared words and rewriting keys.
inline void orderPair(Slot* p, const char* names, std::size_t depth) noexcept {
  const char* a = nameOf(p[0], names);
  const char* b = nameOf(p[1], names);
  const std::size_t la = slotLen(p[0]);
  const std::size_t lb = slotLen(p[1]);
  for (;; depth += 8) {
    const std::uint64_t ka = nameKey(a + depth, la - depth);
    const std::uint64_t kb = nameKey(b + depth, lb - depth);
    if (ka != kb) {
      if (kb < ka) std::swap(p[0], p[1]);
      return;
    }
    if ((ka & 0xff) == 0) return;  // equal names: never so
  }
}

// Orders the tie t by the next word its names do not all share, as their
// keys; pushes the ties within it, and returns the new top.
inline Tie* settleRun(Tie t, const char* names, Tie* top) noexcept {
  const auto n = static_cast<std::size_t>(t.last - t.first);
  if (n == 2) {  // the most common run
    orderPair(t.first, names, t.depth + 8);
    return top;
  }
  const std::size_t d = sharedWords(t.first, t.last, names, t.depth + 8);
  for (Slot* s = t.first; s < t.last; ++s) s->key = nameKey(nameOf(*s, names) + d, slotLen(*s) - d);
  const std::size_t tie = insertByKey<true>(t.first, t.first, n);
  return tie < n ? pushTies(t.first + tie, t.last, d, top) : top;
}

// Orders each run of equal keys from from - 1 on that the names go on past
// by the rest of the names, each shared word loaded once, not at every
// compare. A run lies within one bucket of at most sortPresorted slots;
// the runs pending are disjoint, two slots long at least.
inline void settleTies(Slot* from, Slot* last, const char* names, std::size_t depth) noexcept {
  static_assert(sortSmall <= sortPresorted);
  Tie pending[sortPresorted / 2];
  Slot* end = last;
  // A settled run's keys may be rewritten: the next scan must not compare its last.
  for (Slot* r = findTie(from, last, end); r < last; r = end < last ? findTie(end + 1, last, end) : last) {
    pending[0] = Tie{r, end, depth};
    for (Tie* top = pending + 1; top > pending;) top = settleRun(top[-1], names, top - 1);
  }
}

// Sorts n > 0 slots from src into dst by insertion, ties settled after.
template <bool where = true>
inline void insertionSort(const Slot* src, Slot* dst, std::size_t n, const char* names, std::size_t depth) noexcept {
  const std::size_t tie = insertByKey<where>(src, dst, n);
  if (tie < n) settleTies(dst + tie, dst + n, names, depth);
}

}  // namespace small
}  // namespace detail
WALKER_END_NAMESPACE
