// Test helpers for walks over trees the test does not fully control: an Fs
// that counts the handles it holds, and a visitor that checks the walk's
// promises on every visit without knowing the tree in advance.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "walker.hpp"

namespace testing_tree {

// SystemFs with a count of the handles open now and at most, and of the
// opens refused because a component was a link.
struct CountingFs {
  walker::SystemFs sys;
  int openNow = 0;
  int openMost = 0;
  long loops = 0;

  int lstat(const char* path, struct stat* st) noexcept { return sys.lstat(path, st); }
  int openStrict(const char* path) noexcept { return opened(sys.openStrict(path)); }
  int openPlain(const char* path) noexcept { return opened(sys.openPlain(path)); }
  int probeStrict() noexcept { return sys.probeStrict(); }
  long readDir(int fd, void* buf, std::size_t len) noexcept { return sys.readDir(fd, buf, len); }
  int close(int fd) noexcept {
    --openNow;
    return sys.close(fd);
  }

 private:
  int opened(int fd) noexcept {
    if (fd == -ELOOP) ++loops;
    if (fd >= 0 && ++openNow > openMost) openMost = openNow;
    return fd;
  }
};

// The descriptors this process holds, counted from /proc/self/fd (the one
// used for counting aside).
inline int openDescriptors() {
  int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  int n = 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

// Checks, visit by visit, what holds of any walk whatever the tree does
// meanwhile: every path is the root or a child of the directory being
// walked, which was visited as a directory without failure (so no link is
// ever descended); names of one directory come in strictly ascending byte
// order; a missing metadata comes with an lstat failure, and an open, read
// or close failure only with a directory. The first broken promise is kept
// in problem.
class Checker {
 public:
  explicit Checker(std::string root) : root_(std::move(root)) {}

  // Call from the visitor; returns false once a promise is broken.
  bool visit(std::string_view path, const walker::FileInfo* info, const walker::Error& err) {
    if (!problem.empty()) return false;
    if (stack_.empty()) {
      if (path != root_) return fail("first visit is not the root", path);
    } else {
      while (!stack_.empty() && !isChild(stack_.back(), path)) stack_.pop_back();
      if (stack_.empty()) return fail("not below the directory being walked", path);
      Level& parent = stack_.back();
      std::string_view name = path.substr(parent.path.size() + 1);
      if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return fail("bad name", path);
      if (parent.hasLast && std::string_view(parent.last) >= name) return fail("out of order or twice", path);
      parent.last.assign(name);
      parent.hasLast = true;
    }
    if (info == nullptr && (!err || err.op() != walker::Op::lstat)) return fail("no metadata, no lstat failure", path);
    if (info != nullptr && err && !info->isDir()) return fail("failure on a non-directory", path);
    if (info != nullptr && err && err.op() == walker::Op::lstat) return fail("metadata with an lstat failure", path);
    if (err && err.path() != path) return fail("failure names another path", path);
    if (info != nullptr && info->isDir() && !err) stack_.push_back(Level{std::string(path), {}, false});
    ++visits;
    return true;
  }

  std::string problem;
  long visits = 0;

 private:
  struct Level {
    std::string path;
    std::string last;
    bool hasLast;
  };
  static bool isChild(const Level& dir, std::string_view path) {
    return path.size() > dir.path.size() + 1 && path.compare(0, dir.path.size(), dir.path) == 0 &&
           path[dir.path.size()] == '/';
  }
  bool fail(const char* what, std::string_view path) {
    problem = std::string(what) + ": " + std::string(path);
    return false;
  }

  std::string root_;
  std::vector<Level> stack_;
};

}  // namespace testing_tree
