// The walk's out-of-line parts: failure values and their text, and the
// one-write report line.
#include "walker.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <unistd.h>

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
      if (op_ != Op::none) {  // a failure of no operation: the path first
        o.put(opName(op_));
        o.put(" ");
      }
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

WALKER_END_NAMESPACE
