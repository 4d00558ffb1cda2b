/*
 * Gathers output in a fixed buffer for one descriptor, and builds escaped one-line messages for
 * standard error. Bytes enter through put(), or through room(), filled by the caller and followed
 * by commit(); both paths empty the buffer with flush(). The first failed write stays in err_,
 * after which put() copies nothing. Messages bypass the buffer, so a caller that needs them after
 * earlier output must flush first.
 */
#include "output.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace walklist {

void Output::put(std::string_view s) noexcept {
  while (!s.empty() && err_ == 0) {
    if (used_ == sizeof buf_ && !flush()) return;
    const std::size_t n = std::min(s.size(), sizeof buf_ - used_);
    std::memcpy(buf_ + used_, s.data(), n);
    used_ += n;
    s.remove_prefix(n);
  }
}

char* Output::room(std::size_t n) noexcept {
  if (sizeof buf_ - used_ < n && !flush()) return nullptr;
  // A successful flush leaves the buffer empty, so null then means n is above 65536.
  return sizeof buf_ - used_ < n ? nullptr : buf_ + used_;
}

bool Output::flush() noexcept {
  const char* p = buf_;
  std::size_t left = used_;
  while (left > 0 && err_ == 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitRoom()) continue;  // a non-blocking output
    if (n <= 0) {
      // A write of 0 bytes sets no errno and would loop forever, so it counts as EIO.
      err_ = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Reset after a failure too: the unwritten bytes are dropped.
  used_ = 0;
  return err_ == 0;
}

// Waits until a non-blocking output takes bytes again, as a blocking one
// would; false if it cannot be waited for.
bool Output::awaitRoom() const noexcept {
  pollfd p{fd_, POLLOUT, 0};
  int r;
  while ((r = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
  }
  // An error or hang-up also counts as ready; the repeated write then reports it.
  return r > 0;
}

std::size_t escape(std::string_view text, char* out, std::size_t cap) noexcept {
  std::size_t n = 0;
  auto emit = [&](char c) {
    // Counting goes on past cap, so the result tells the caller what size to allocate.
    if (n < cap) out[n] = c;
    ++n;
  };
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      emit('\\');
      emit('\\');
    } else if (c == '\n') {
      emit('\\');
      emit('n');
    } else if (c == '\t') {
      emit('\\');
      emit('t');
    } else if (b < 0x20 || b == 0x7f) {
      emit('\\');
      // Two bits, then three and three: 0x1b gives \033, 0x7f gives \177.
      emit(static_cast<char>('0' + (b >> 6)));
      emit(static_cast<char>('0' + ((b >> 3) & 7)));
      emit(static_cast<char>('0' + (b & 7)));
    } else {
      emit(c);
    }
  }
  return n;
}

void complain(std::string_view text) noexcept {
  static constexpr std::string_view head = "walk-list: ";
  // A message of up to 4 KiB escapes into the stack; a longer one takes
  // memory, and without it goes out cut short, never lost.
  char local[16384];
  char* buf = local;
  std::size_t n = escape(text, local, sizeof local);
  std::unique_ptr<char[]> longer;
  if (n > sizeof local) {
    longer.reset(new (std::nothrow) char[n]);
    if (longer != nullptr) buf = longer.get();
    // The second pass fills the larger buffer; without one, the first pass's 16384 bytes are used.
    n = longer != nullptr ? escape(text, buf, n) : sizeof local;
  }
  std::array<iovec, 3> parts{{{const_cast<char*>(head.data()), head.size()},
                              {buf, n},
                              {const_cast<char*>("\n"), 1}}};
  [[maybe_unused]] const ssize_t w = ::writev(STDERR_FILENO, parts.data(), parts.size());
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

std::string errText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  // A number the library has no text for reads like "error 9999".
  std::string s = desc != nullptr ? std::string(desc) : cat({"error ", std::to_string(errnum)});
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace walklist
