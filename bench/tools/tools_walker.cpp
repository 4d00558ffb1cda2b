// tools_walker TOOL THREADS DIR: one of the four tools of tools.h (du, hash,
// find, rm) written against the walker library, with Options::threads =
// THREADS (1: the calling thread alone). Each sets the options its example
// in examples/ sets; du needs no order (Order::asRead, as the other
// versions' du sort nothing), find and rm no metadata (lazyStat), and find
// prunes by name alone (pruneName, which a parallel walk asks ahead).
// Every tool looks its entries up from their directory's handle
// (Lookup::handle), as nftw and fts do: one name a lookup, not the path.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tools.h"
#include "walker.hpp"

int main(int argc, char** argv) {
  const tool_kind tool = argc == 4 ? tool_parse(argv[1]) : TOOL_NONE;
  char* end = nullptr;
  errno = 0;
  const unsigned long long threads = tool != TOOL_NONE ? std::strtoull(argv[2], &end, 10) : 0;
  if (tool == TOOL_NONE || end == argv[2] || *end != '\0' || errno != 0 || argv[2][0] == '-') {
    std::fprintf(stderr, "usage: tools_walker du|hash|find|rm THREADS DIR\n");
    return 2;
  }
  const char* root = argv[3];
  bool failed = false;
  auto failure = [&](const walker::Entry& e) {
    if (!e.error()) return false;
    std::fprintf(stderr, "tools_walker: %s\n", e.error().message().c_str());
    failed = true;
    return true;
  };
  walker::Options o;
  o.threads = static_cast<std::size_t>(threads);
  o.lookup = walker::Lookup::handle;
  walker::Error err;
  if (tool == TOOL_DU) {
    o.oneFileSystem = true;
    o.order = walker::Order::asRead;  // a sum needs no order
    tool_inodes seen{};
    std::uint64_t bytes = 0;
    dev_t rootDev = 0;
    err = walker::walkTree(root, [&](walker::Entry& e) {
      failure(e);
      const walker::FileInfo* info = e.info();
      if (info == nullptr) return walker::Error();
      if (e.depth() == 0) rootDev = info->st.st_dev;
      bytes += tool_du_bytes(&seen, &info->st, rootDev);
      return walker::Error();
    }, o);
    if (!err && !failed) tool_du_print(bytes, root);
  } else if (tool == TOOL_HASH) {
    o.dirVisit = walker::DirVisit::post;
    tool_hashes h{};
    h.sorted = 1;  // the default order: byte order of names
    err = walker::walkTree(root, [&](walker::Entry& e) {
      failure(e);
      const walker::FileInfo* info = e.info();
      if (info == nullptr) return walker::Error();
      tool_hash_visit(&h, e.depth(), info->mode(), e.name().data(), e.name().size(),
                      static_cast<std::uint64_t>(info->size()));
      return walker::Error();
    }, o);
    if (!err && !failed) tool_hash_print(&h);
  } else if (tool == TOOL_FIND) {
    o.maxDepth = TOOL_FIND_DEPTH;
    o.lazyStat = true;
    o.pruneName = [](std::string_view n) {
      return tool_find_prunes(n.data(), n.size()) ? walker::Prune::entry : walker::Prune::keep;
    };
    err = walker::walkTree(root, [&](walker::Entry& e) {
      if (!failure(e) || e.kind() != walker::Kind::noMetadata) tool_line(e.path().data(), e.path().size());
      return walker::Error();
    }, o);
  } else {
    o.dirVisit = walker::DirVisit::post;
    o.order = walker::Order::asRead;  // rm's order: the directory's own
    o.lazyStat = true;
    err = walker::walkTree(root, [&](walker::Entry& e) {
      if (!failure(e) || e.kind() != walker::Kind::noMetadata)
        tool_rm_line(e.isDir(), e.path().data(), e.path().size());
      return walker::Error();
    }, o);
  }
  if (err) std::fprintf(stderr, "tools_walker: %s\n", err.message().c_str());
  return err || failed || std::fflush(stdout) != 0 ? 1 : 0;
}
