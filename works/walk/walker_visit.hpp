// The visit pending in the walk with options (walker_options_walk.hpp):
// what it carries, and what the walk does with the visitor's result for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/stat.h>

#include "walker_entry.hpp"
#include "walker_error.hpp"
#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// What the walk with options does with the visitor's result for a visit:
// finish an entry not descended into; for a directory's visit before its
// contents, with them read (dirOpened), or not, and its visit after to come
// (dirThenPost) or not (dirAlone).
enum class After : unsigned char { finish, dirOpened, dirThenPost, dirAlone };

// The visit pending.
struct Current {
  FileInfo info;
  std::string_view path;
  Error err;
  std::size_t depth = 0;
  mode_t type = 0;
  int statErr = 0;
  std::size_t loopLen = 0;  // a loop's: the length of its ancestor's path
  Cut cut = Cut::none;      // why a directory's contents are not walked
  std::uint64_t ino = 0;    // from its directory record; 0 for the root
  bool have = false;
  bool post = false;
  After after = After::finish;
};

}  // namespace detail
WALKER_END_NAMESPACE
