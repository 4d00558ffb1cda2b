// walk-list's output: the listing through one buffer and write(2), and its
// messages on standard error, one line each.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace walklist {

// Standard output through a buffer of 64 KiB, written when full, at the end,
// and, for a terminal (lineMode), after each record. Once a write has
// failed, everything is dropped and error() tells why.
class Output {
 public:
  explicit Output(int fd) noexcept : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Appends s.
  void put(std::string_view s) noexcept;
  // Room for n bytes in the buffer, flushing first if need be; null if they
  // do not fit even then (put them with put()).
  char* room(std::size_t n) noexcept;
  void commit(std::size_t n) noexcept { used_ += n; }
  // A record is complete: written now in line mode.
  void endRecord() noexcept {
    if (lineMode_) flush();
  }
  void setLineMode(bool on) noexcept { lineMode_ = on; }

  // Writes out what the buffer holds; false once a write has failed.
  bool flush() noexcept;
  // The error number of the write that failed, or 0.
  int error() const noexcept { return err_; }

 private:
  bool awaitRoom() const noexcept;

  static constexpr std::size_t size = std::size_t{1} << 16;
  int fd_;
  int err_ = 0;
  std::size_t used_ = 0;
  bool lineMode_ = false;
  char buf_[size] = {};
};

// Writes "walk-list: TEXT\n" to standard error in one write, however long,
// with TEXT's control bytes and backslashes escaped (see escape), so that a
// message is one line whatever the names in it hold.
void complain(std::string_view text) noexcept;

// text with each backslash doubled, newline and tab as \n and \t, and every
// other byte below 0x20 and 0x7f as \ooo (three octal digits), as a C string
// literal would write them; other bytes, UTF-8 too, as they are. Writes at
// most cap bytes and returns the full length (at most 4 * text.size()).
std::size_t escape(std::string_view text, char* out, std::size_t cap) noexcept;

// The parts, joined. Appending, not operator+ on a literal and a temporary,
// which GCC 12 misreads as an overlapping copy.
std::string cat(std::initializer_list<std::string_view> parts);

// The system's text for errnum, as the walk library words it: "no space left on device".
std::string errText(int errnum);

}  // namespace walklist
