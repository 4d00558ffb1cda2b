// One read of the file, then a sorted table searched by id.
#include "idnames.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace walklist {

// Appends to the table, so the sort and the duplicate removal at the end must come after the last
// line is parsed.
void IdNames::load(const char* file) {
  loaded_ = true;  // once, whatever comes of it
  std::string text;
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) text.append(buf, std::size_t(n));
  close(fd);
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a newline is still read: npos is cut to the text's length, and at then
    // passes the end.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    const std::size_t c1 = line.find(':');
    // A missing first colon carries npos into c2, so the next test also rejects an empty line
    // before line[0] is read.
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos || c1 == 0 || line[0] == '+' || line[0] == '-') continue;
    // In "root:x:0:0", c2 is 6 and the next colon 8, giving one digit; without a third colon the
    // huge count is clamped to the line's end.
    const std::string_view digits = line.substr(c2 + 1, line.find(':', c2 + 1) - c2 - 1);
    std::uint32_t id = 0;
    const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole field must be consumed: "12x" stops early, and 4294967296 is out of range.
    if (digits.empty() || ec != std::errc() || stop != digits.data() + digits.size()) continue;
    // Offsets, not views, because chars_ may reallocate as it grows.
    byId_.push_back({id, std::uint32_t(chars_.size()), std::uint32_t(c1)});
    chars_ += line.substr(0, c1);
  }
  // Stable, so that of an id's names the file's first stays.
  std::stable_sort(byId_.begin(), byId_.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  byId_.erase(std::unique(byId_.begin(), byId_.end(), [](const Entry& a, const Entry& b) { return a.id == b.id; }),
              byId_.end());
}

std::string_view IdNames::find(std::uint32_t id) const noexcept {
  const auto it = std::lower_bound(byId_.begin(), byId_.end(), id, [](const Entry& e, std::uint32_t v) { return e.id < v; });
  if (it == byId_.end() || it->id != id) return std::string_view();
  return std::string_view(chars_).substr(it->at, it->size);
}

}  // namespace walklist
