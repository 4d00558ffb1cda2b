// The fault seam in use: a walker::FileSystem that passes each call to the
// real system, logs it ("lstat R/a", "open R/a", "openPlain R/a", "probe",
// "read R/a", "close R/a"; "stat R/l", "openFollow R/l" where links are
// followed; the lookups from a handle as the same lines), tracks the
// handles it holds, and lets a test fail any call with any errno.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tree.hpp"
#include "walker.hpp"

namespace testing_tree {

class FaultFs {
 public:
  // Given the call's log line, returns 0 to make the call, or an errno to
  // fail it with instead.
  std::function<int(const std::string& call)> fault = [](const std::string&) { return 0; };
  // Bytes offered to each getdents64 at most; small values force the
  // names of one directory into several reads.
  std::size_t readLimit = 1 << 20;

  explicit FaultFs(std::string root) : root_(std::move(root)) {}

  // Every member is noexcept, as the seam asks: a test that runs out of
  // memory here ends the process rather than throw through the walk.
  int lstat(const char* path, struct stat* st) noexcept {
    ++pathLookups_;
    if (int e = note("lstat " + rel(path))) return -e;
    return sys_.lstat(path, st);
  }
  int openStrict(const char* path) noexcept {
    return opened(path, "open ", [&] { return sys_.openStrict(path); });
  }
  int openPlain(const char* path) noexcept {
    return opened(path, "openPlain ", [&] { return sys_.openPlain(path); });
  }
  int probeStrict() noexcept {
    if (int e = note("probe")) return -e;
    return sys_.probeStrict();
  }
  long readDir(int fd, void* buf, std::size_t len) noexcept {
    if (int e = note("read " + fds_[fd])) return -e;
    return sys_.readDir(fd, buf, len < readLimit ? len : readLimit);
  }
  // The two calls of the walk that follows links.
  int stat(const char* path, struct stat* st) noexcept {
    ++pathLookups_;
    if (int e = note("stat " + rel(path))) return -e;
    return sys_.stat(path, st);
  }
  int openFollow(const char* path) noexcept {
    return opened(path, "openFollow ", [&] { return sys_.openFollow(path); });
  }
  // The four calls of a walk that looks entries up from their directory's
  // handle, logged as the calls by path ("lstat R/a/x", "open R/a").
  int lstatAt(int dir, const char* name, struct stat* st) noexcept {
    if (int e = note("lstat " + at(dir, name))) return -e;
    return sys_.lstatAt(dir, name, st);
  }
  int openAt(int dir, const char* name) noexcept {
    return openedAt(at(dir, name), "open ", [&] { return sys_.openAt(dir, name); });
  }
  int statAt(int dir, const char* name, struct stat* st) noexcept {
    if (int e = note("stat " + at(dir, name))) return -e;
    return sys_.statAt(dir, name, st);
  }
  int openFollowAt(int dir, const char* name) noexcept {
    return openedAt(at(dir, name), "openFollow ", [&] { return sys_.openFollowAt(dir, name); });
  }
  int close(int fd) noexcept {
    std::string line = "close " + fds_[fd];
    fds_.erase(fd);
    int rc = sys_.close(fd);  // released whatever the injected result
    if (int e = note(line)) return -e;
    return rc;
  }

  const std::vector<std::string>& log() const { return log_; }
  std::size_t openNow() const { return fds_.size(); }
  std::size_t openMost() const { return most_; }
  // Metadata taken by a path (lstat, stat), not from a handle.
  std::size_t pathLookups() const { return pathLookups_; }

 private:
  std::string at(int dir, const char* name) const {
    auto it = fds_.find(dir);
    return (it != fds_.end() ? it->second : "?") + "/" + name;
  }
  template <class F>
  int opened(const char* path, const char* what, F open) {
    return openedAt(rel(path), what, open);
  }
  template <class F>
  int openedAt(const std::string& r, const char* what, F open) {
    if (int e = note(what + r)) return -e;
    int fd = open();
    if (fd >= 0) {
      fds_[fd] = r;
      if (fds_.size() > most_) most_ = fds_.size();
    }
    return fd;
  }
  int note(std::string line) {
    log_.push_back(line);
    return fault(line);
  }
  std::string rel(const char* path) const {
    std::string p = path;
    return p.compare(0, root_.size(), root_) == 0 ? std::string("R").append(p, root_.size()) : p;
  }

  walker::SystemFs sys_;
  std::string root_;
  std::vector<std::string> log_;
  std::map<int, std::string> fds_;
  std::size_t most_ = 0;
  std::size_t pathLookups_ = 0;
};

static_assert(walker::FileSystem<FaultFs>);

}  // namespace testing_tree
