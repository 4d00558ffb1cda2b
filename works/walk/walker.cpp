// The walk's out-of-line parts: failure values and their text, the order of
// names, and the one-write report line.
#include "walker.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <unistd.h>
#include <utility>

WALKER_BEGIN_NAMESPACE

void Error::freeText() noexcept {
  std::free(text_);
  text_ = nullptr;
}

// Keeps its own copy of the path; if none can be had (nor one past 4 GiB
// be held), the path reads "?". A depth past 32 bits is kept as its most.
Error Error::system(Op op, int errnum, std::string_view path, std::size_t depth) noexcept {
  Error e(Kind::failure);
  e.op_ = op;
  e.errnum_ = errnum;
  e.depth_ = static_cast<std::uint32_t>(std::min<std::size_t>(depth, UINT32_MAX));
  if (path.size() >= UINT32_MAX) return e;
  e.text_ = static_cast<char*>(std::malloc(path.size() + 1));
  if (e.text_ != nullptr) {
    std::memcpy(e.text_, path.data(), path.size());
    e.text_[path.size()] = '\0';
    e.size_ = static_cast<std::uint32_t>(path.size());
  }
  return e;
}

Error Error::message(std::string_view text) noexcept {
  return system(Op::message, 0, text);
}

std::string_view Error::path() const noexcept {
  if (kind_ != Kind::failure) return {};
  if (text_ == nullptr) return "?";
  return std::string_view(text_, size_);
}

namespace {

// Appends to a bounded output, counting what did not fit.
struct Out {
  char* p;
  std::size_t cap;
  std::size_t len = 0;
  void put(std::string_view s) noexcept {
    if (len < cap) std::memcpy(p + len, s.data(), std::min(s.size(), cap - len));
    len += s.size();
  }
};

std::string_view opName(Op op) noexcept {
  switch (op) {
    case Op::lstat: return "lstat";
    case Op::open: return "open";
    case Op::read: return "read";
    case Op::close: return "close";
    case Op::loop: return "loop";
    case Op::none:
    case Op::message: break;
  }
  return "";
}

// The system's text for errnum, lower-cased at its start to sit mid-line:
// "permission denied". strerrordesc_np reads no locale and is thread-safe.
void putErrno(Out& out, int errnum) noexcept {
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr || *desc == '\0') {
    char digits[16];
    char* d = digits + sizeof digits;
    unsigned n = errnum < 0 ? 0U - static_cast<unsigned>(errnum) : static_cast<unsigned>(errnum);
    do *--d = static_cast<char>('0' + n % 10); while ((n /= 10) != 0);
    if (errnum < 0) *--d = '-';
    out.put("error ");
    out.put(std::string_view(d, static_cast<std::size_t>(digits + sizeof digits - d)));
    return;
  }
  char first = desc[0];
  if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
  out.put(std::string_view(&first, 1));
  out.put(desc + 1);
}

}  // namespace

std::size_t Error::format(char* out, std::size_t cap) const noexcept {
  Out o{out, cap};
  switch (kind_) {
    case Kind::none: o.put("none"); break;
    case Kind::skipDir: o.put("skip directory"); break;
    case Kind::stop: o.put("stop"); break;
    case Kind::failure:
      if (op_ == Op::message) {
        o.put(path());
        break;
      }
      o.put(opName(op_));
      o.put(" ");
      o.put(size_ == 0 && text_ != nullptr ? std::string_view("\"\"") : path());  // an empty path reads ""
      o.put(": ");
      putErrno(o, errnum_);
      break;
  }
  return o.len;
}

std::string Error::message() const {
  std::string text(format(nullptr, 0), '\0');
  format(text.data(), text.size());
  return text;
}

void writeLine(int fd, std::string_view format, const Error& err) noexcept {
  // Sized first, so that the line goes out whole in one write even when
  // longer than the stack buffer; without memory for it, it is cut short.
  const std::size_t textLen = err.format(nullptr, 0);
  std::size_t need = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 2, "%v") == 0) {
      need += textLen;
      ++i;
    } else {
      ++need;
    }
  }
  char stackBuf[8192];
  char* buf = stackBuf;
  std::size_t cap = sizeof stackBuf;
  if (need > cap) {
    if (char* heap = static_cast<char*>(std::malloc(need))) {
      buf = heap;
      cap = need;
    }
  }
  Out o{buf, cap};
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 2, "%v") == 0) {
      if (o.len < cap) err.format(buf + o.len, cap - o.len);
      o.len += textLen;
      ++i;
    } else {
      o.put(format.substr(i, 1));
    }
  }
  [[maybe_unused]] ssize_t n = ::write(fd, buf, std::min(o.len, cap));
  if (buf != stackBuf) std::free(buf);
}

namespace detail {

namespace {

// The name of s from byte depth on.
const char* rest(const Slot& s, const char* names, std::size_t depth) noexcept {
  return names + (s.ref >> 16) + depth;
}

void radixSort(Slot* first, Slot* last, const char* names, std::size_t depth, int shift) noexcept;

// Orders by key alone; then each run of equal keys whose names go on past
// them is ordered by the names' next bytes. A zero last key byte means the
// name ends within the key.
void insertionSort(Slot* first, const Slot* last, const char* names, std::size_t depth) noexcept {
  if (last - first < 2) return;
  for (Slot* i = first + 1; i < last; ++i) {
    const Slot v = *i;
    Slot* j = i;
    for (; j > first && v.key < j[-1].key; --j) *j = j[-1];
    *j = v;
  }
  for (Slot* run = first; run < last;) {
    Slot* end = run + 1;
    while (end < last && end->key == run->key) ++end;
    if (end - run > 1 && (run->key & 0xff) != 0) radixSort(run, end, names, depth, -8);
    run = end;
  }
}

// Below this many names, insertion sort on the keys beats another pass.
constexpr std::ptrdiff_t smallRange = 32;

// Counts the byte at shift of each key in count, noting the lowest and
// highest met, so that the passes over the buckets cover only those.
void countBytes(const Slot* first, const Slot* last, int shift, std::uint32_t* count, unsigned& lo,
                unsigned& hi) noexcept {
  lo = 255;
  hi = 0;
  for (const Slot* s = first; s < last; ++s) {
    const unsigned c = (s->key >> shift) & 0xff;
    ++count[c];
    lo = c < lo ? c : lo;
    hi = c > hi ? c : hi;
  }
}

// Moves each slot into its byte's bucket, in place, by following cycles.
// Apart from the recursion, so that its table is off the stack by then.
[[gnu::noinline]] void permute(Slot* first, int shift, const std::uint32_t* count, unsigned lo,
                               unsigned hi) noexcept {
  Slot* end[256] = {};
  Slot* next[256] = {};
  Slot* p = first;
  for (unsigned b = lo; b <= hi; ++b) {
    next[b] = p;
    p += count[b];
    end[b] = p;
  }
  for (unsigned b = lo; b <= hi; ++b) {
    while (next[b] < end[b]) {
      Slot v = *next[b];
      unsigned c = (v.key >> shift) & 0xff;
      while (c != b) {
        std::swap(v, *next[c]++);
        c = (v.key >> shift) & 0xff;
      }
      *next[b]++ = v;
    }
  }
}

// MSD radix sort, in place (American flag sort): one byte of the key per
// pass, from its top; when a range's keys are all equal and its names run
// on, the next eight bytes of each name become its key. Each level of
// recursion holds 1 KiB of stack; there are at most as many as a name has
// bytes.
void radixSort(Slot* first, Slot* last, const char* names, std::size_t depth, int shift) noexcept {
  for (;;) {
    if (shift < 0) {  // all keys equal: on to the names' next eight bytes
      if ((first->key & 0xff) == 0) return;  // equal names: nothing to order
      depth += 8;
      for (Slot* s = first; s < last; ++s) s->key = nameKey(rest(*s, names, depth), (s->ref & 0xffff) - depth);
      shift = 56;
    }
    if (last - first <= smallRange) {
      insertionSort(first, last, names, depth);
      return;
    }
    std::uint32_t count[256] = {};
    unsigned lo = 0;
    unsigned hi = 0;
    countBytes(first, last, shift, count, lo, hi);
    if (lo == hi) {  // one byte for all: on to the next
      shift -= 8;
      continue;
    }
    permute(first, shift, count, lo, hi);
    // Large buckets take another pass; each run of small ones is finished by
    // one insertion sort, in which no name moves past its bucket. Byte 0
    // holds names that ended: equal, and one at most in a directory.
    Slot* run = first + (lo == 0 ? count[0] : 0);
    Slot* from = run;
    for (unsigned b = lo == 0 ? 1 : lo; b <= hi; ++b) {
      Slot* end = from + count[b];
      if (count[b] > smallRange) {
        insertionSort(run, from, names, depth);
        radixSort(from, end, names, depth, shift - 8);
        run = end;
      }
      from = end;
    }
    insertionSort(run, last, names, depth);
    return;
  }
}

}  // namespace

void sortSlots(Slot* first, Slot* last, const char* names) noexcept {
  radixSort(first, last, names, 0, 56);
}

}  // namespace detail
WALKER_END_NAMESPACE
