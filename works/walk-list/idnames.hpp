// The names of user or group ids, for walk-list --printf's %u and %g: from
// a local file in /etc/passwd's or /etc/group's form, not from NSS, which a
// static binary cannot load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace walklist {

class IdNames {
 public:
  // Reads file whole, lines "name:password:id:..."; a missing or unreadable
  // file gives no names. Lines starting with '+' or '-' (NIS's), and lines
  // without a name or a decimal id below 2^32, are passed over. May throw
  // std::bad_alloc.
  void load(const char* file);
  bool loaded() const noexcept { return loaded_; }

  // The file's first name for id (as the C library's files lookup returns
  // it), or "" for none. No allocation.
  std::string_view find(std::uint32_t id) const noexcept;

 private:
  struct Entry {
    std::uint32_t id, at, size;  // the name is chars_[at, at + size)
  };
  std::vector<Entry> byId_;  // ascending ids, one each
  std::string chars_;
  bool loaded_ = false;
};

}  // namespace walklist
