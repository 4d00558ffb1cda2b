// tools_fs TOOL DIR: the four tools of tools.h against std::filesystem's
// recursive_directory_iterator, links not followed (its default). It has
// no block count, inode or link count, and no size of a link, so du and
// hash take lstat(2) of each path it gives (the one call symlink_status
// would make); find and rm take the type it read from the directory
// record. It visits directories before their contents only: hash and rm
// keep the directories on the descent and finish each when the iterator
// leaves it, and hash sorts each directory's entries itself (tools.h).
// find prunes with disable_recursion_pending.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools.h"

namespace fs = std::filesystem;

namespace {

bool failed = false;

void fail(const std::string& path, const char* what) {
  std::fprintf(stderr, "tools_fs: %s: %s\n", path.c_str(), what);
  failed = true;
}

bool takeStat(const fs::path& p, struct stat& st) {
  if (lstat(p.c_str(), &st) == 0) return true;
  fail(p.native(), "cannot lstat");
  return false;
}

// A directory as the iterator's cached type says, a link never one.
bool isDir(const fs::directory_entry& e) { return !e.is_symlink() && e.is_directory(); }

struct Pending {
  std::string name;  // a directory on the descent: its name and mode (hash), its path (rm)
  mode_t mode;
};

}  // namespace

int main(int argc, char** argv) {
  const tool_kind tool = argc == 3 ? tool_parse(argv[1]) : TOOL_NONE;
  if (tool == TOOL_NONE) {
    std::fprintf(stderr, "usage: tools_fs du|hash|find|rm DIR\n");
    return 2;
  }
  const fs::path root = argv[2];
  struct stat st;
  tool_inodes seen{};
  tool_hashes hashes{};
  std::uint64_t bytes = 0;
  dev_t rootDev = 0;
  std::vector<Pending> descent;  // [d]: the directory at depth d, for hash and rm
  if (tool == TOOL_DU || tool == TOOL_HASH) {
    if (!takeStat(root, st)) return 1;
    rootDev = st.st_dev;
    bytes += tool_du_bytes(&seen, &st, rootDev);
    descent.push_back({"", st.st_mode});
  } else if (tool == TOOL_FIND) {
    tool_line(root.c_str(), root.native().size());
  } else {
    descent.push_back({root.native(), S_IFDIR});
  }
  // Finishes the directories on the descent below depth d.
  auto leave = [&](std::size_t d) {
    while (descent.size() > d) {
      const Pending& p = descent.back();
      const std::size_t depth = descent.size() - 1;
      if (tool == TOOL_HASH) tool_hash_visit(&hashes, depth, p.mode, p.name.data(), p.name.size(), 0);
      if (tool == TOOL_RM) tool_rm_line(1, p.name.data(), p.name.size());
      descent.pop_back();
    }
  };
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::size_t d = static_cast<std::size_t>(it.depth()) + 1;
    switch (tool) {
      case TOOL_DU:
        if (!takeStat(path, st)) break;
        bytes += tool_du_bytes(&seen, &st, rootDev);
        if (S_ISDIR(st.st_mode) && st.st_dev != rootDev) it.disable_recursion_pending();
        break;
      case TOOL_HASH: {
        leave(d);
        if (!takeStat(path, st)) break;
        std::string name = path.filename().native();
        if (S_ISDIR(st.st_mode))
          descent.push_back({std::move(name), st.st_mode});
        else
          tool_hash_visit(&hashes, d, st.st_mode, name.data(), name.size(), static_cast<std::uint64_t>(st.st_size));
        break;
      }
      case TOOL_FIND:
        if (isDir(*it)) {
          const fs::path name = path.filename();
          if (tool_find_prunes(name.c_str(), name.native().size())) {
            it.disable_recursion_pending();
            break;
          }
          if (d >= TOOL_FIND_DEPTH) it.disable_recursion_pending();
        }
        tool_line(path.c_str(), path.native().size());
        break;
      default:  // TOOL_RM
        leave(d);
        if (isDir(*it))
          descent.push_back({path.native(), S_IFDIR});
        else
          tool_rm_line(0, path.c_str(), path.native().size());
        break;
    }
  }
  if (ec) fail(root.native(), ec.message().c_str());
  leave(0);
  if (!failed && tool == TOOL_DU) tool_du_print(bytes, argv[2]);
  if (!failed && tool == TOOL_HASH) tool_hash_print(&hashes);
  return failed || std::fflush(stdout) != 0 ? 1 : 0;
}
