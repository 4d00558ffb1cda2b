// Test helpers: tiny fixture trees in a temporary folder, a visitor that
// records each visit as one short line, and children whose failed checks
// fail the test that forked them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "walker.hpp"

// Defined in a build under AddressSanitizer or ThreadSanitizer, whose
// reservations and slowness some tests must allow for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WALK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WALK_SANITIZED 1
#endif
#endif

// Skips a test that this machine cannot run (it needs root, a private
// mount namespace, a tool or a device), saying why. Where CI is set in the
// environment (as .ci/run has it), every such need is met: there the test
// fails instead, so that a skip cannot pass for a run. After an if, as
// GTEST_SKIP() is: if (geteuid() != 0) WALK_SKIP("needs root");
#define WALK_SKIP(why)                                      \
  do {                                                      \
    if (std::getenv("CI") == nullptr) {                     \
      GTEST_SKIP() << (why);                                \
    } else {                                                \
      FAIL() << "cannot be skipped in CI: " << (why);       \
    }                                                       \
  } while (false)

namespace testing_tree {

// The threads of this process, as /proc/self/task lists them.
inline int threadsNow() {
  int n = 0;
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Removes everything below and including name in dirfd, by descriptor, so
// that trees deeper than a path can name are removed too; one directory
// handle at a time besides at, so that a tree deeper than the descriptors
// a process may hold is too. Gives up where a directory can be neither
// opened nor removed.
inline void removeAt(int at, const char* name) {
  struct stat st;
  if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(at, name, 0);
    return;
  }
  const auto openDir = [](int in, const char* n) {
    fchmodat(in, n, 0700, 0);
    return openat(in, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  // Removes every entry of fd but its directories; the first of those.
  const auto emptyFiles = [](int fd) {
    std::string sub;
    const int d = dup(fd);
    DIR* dir = d >= 0 ? fdopendir(d) : nullptr;
    if (dir == nullptr) return sub;
    while (struct dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat est;
      if (fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode)) {
        if (sub.empty()) sub = e->d_name;
      } else {
        unlinkat(fd, e->d_name, 0);
      }
    }
    closedir(dir);
    return sub;
  };
  int fd = openDir(at, name);
  std::vector<std::string> down{name};  // the names from at to fd's directory
  while (fd >= 0) {
    const std::string sub = emptyFiles(fd);
    if (!sub.empty()) {
      const int c = openDir(fd, sub.c_str());
      if (c >= 0) {
        close(fd);
        fd = c;
        down.push_back(sub);
      } else if (unlinkat(fd, sub.c_str(), AT_REMOVEDIR) != 0) {
        break;
      }
      continue;
    }
    if (down.size() == 1) break;
    const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
    if (fd >= 0) unlinkat(fd, down.back().c_str(), AT_REMOVEDIR);
    down.pop_back();
  }
  if (fd >= 0) close(fd);
  unlinkat(at, name, AT_REMOVEDIR);
}

// What a shell command gave: its standard output (its standard error is
// the test's unless the command sends it along) and its exit status, or
// 128 + the signal.
struct Result {
  std::string out;
  int status = -1;
};

// Runs sh -c cmd in a child that first runs prepare() (a failure there
// exits 125), its standard output read to the end.
inline Result run(const std::string& cmd, const std::function<bool()>& prepare = {}) {
  Result r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (prepare && !prepare()) _exit(125);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Makes a chain of levels directories named name below root, and a file
// at its bottom, by handle (its paths may be longer than the kernel takes);
// false where a call failed.
inline bool makeChain(const std::string& root, int levels, const std::string& name, const std::string& file) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    const int made = mkdirat(fd, name.c_str(), 0755);
    const int next = made == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const int f = openat(fd, file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  close(fd);
  if (f < 0) return false;
  close(f);
  return true;
}

// Where this build's fixtures live: one folder per build tree (so that two
// builds' suites may run at once), below /dev/shm when tmpfs is asked for
// and can be had, else below /tmp. CTest clears both before the suite and
// after it (clear_fixtures.cpp), so that a test that crashes or is
// stopped at its time limit leaves nothing behind.
std::string fixtureParent(bool tmpfs);

// A new empty folder below fixtureParent(tmpfs), reachable by every user.
std::string scratchFolder(bool tmpfs = false);

// Removes the folder at path and everything below it.
void removeFolder(const std::string& path);

// A temporary folder that holds one fixture tree, removed on destruction.
// Entries are given one a line: "d a" (directory), "f a/x" (file),
// "l a/link target" (symbolic link), "p a/fifo" (named pipe), each path
// relative to the root; "dm a 0311" and "fm a 0000" set a mode after.
class Tree {
 public:
  explicit Tree(const std::vector<std::string>& lines = {}) {
    base_ = scratchFolder();
    root_ = base_ + "/root";
    mkdir(root_.c_str(), 0755);
    for (const std::string& l : lines) add(l);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() { removeFolder(base_); }

  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  void add(const std::string& line) {
    std::string kind = line.substr(0, line.find(' '));
    std::string rel = line.substr(kind.size() + 1), arg;
    if (kind == "l" || kind == "dm" || kind == "fm") {  // the last field is an argument
      arg = rel.substr(rel.rfind(' ') + 1);
      rel.resize(rel.rfind(' '));
    }
    std::string p = path(rel);
    int rc = 0;
    if (kind == "d") rc = mkdir(p.c_str(), 0755);
    else if (kind == "f") rc = close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    else if (kind == "l") rc = symlink(arg.c_str(), p.c_str());
    else if (kind == "p") rc = mkfifo(p.c_str(), 0644);
    else if (kind == "dm" || kind == "fm") rc = chmod(p.c_str(), static_cast<mode_t>(std::stoul(arg, nullptr, 8)));
    else throw std::runtime_error("unknown fixture line: " + line);
    if (rc != 0) throw std::runtime_error("fixture line failed: " + line + ": " + std::strerror(errno));
  }

 private:
  std::string base_;
  std::string root_;
};

// The short name of an errno value, for expected visits: "ENOENT".
inline std::string errName(int e) {
  const char* n = strerrorname_np(e);
  return n != nullptr ? n : std::to_string(e);
}

// One visit as a line: the path with the root replaced by "R", then the
// entry's kind (d f l p ? or - for no metadata), then " !op:ERRNO" for a
// failure: "R/a d", "R/gone - !lstat:ENOENT", "R/x d !open:EACCES".
inline std::string describe(std::string_view root, std::string_view filePath, const walker::FileInfo* info,
                            const walker::Error& walkErr) {
  std::string line = "R";
  if (filePath.substr(0, root.size()) == root) line += filePath.substr(root.size());
  else line = std::string(filePath);
  char kind = '-';
  if (info != nullptr) {
    mode_t m = info->mode();
    kind = S_ISDIR(m) ? 'd' : S_ISREG(m) ? 'f' : S_ISLNK(m) ? 'l' : S_ISFIFO(m) ? 'p' : '?';
  }
  line += ' ';
  line += kind;
  if (walkErr) {
    static const char* const ops[] = {"none", "lstat", "open", "read", "close", "message", "loop"};
    line += " !";
    line += ops[static_cast<int>(walkErr.op())];
    line += ':';
    line += errName(walkErr.errnum());
  }
  return line;
}

// Walks root with fs and returns the visits, one line each.
template <class Fs = walker::SystemFs>
std::vector<std::string> visits(const std::string& root, Fs* fs = nullptr) {
  std::vector<std::string> out;
  auto record = [&](std::string_view filePath, const walker::FileInfo* info, walker::Error walkErr) {
    out.push_back(describe(root, filePath, info, walkErr));
    return walker::Error();
  };
  walker::Error err;
  if (fs != nullptr) {
    err = walker::walkTree(root, record, *fs);
  } else {
    err = walker::walkTree(root, record);
  }
  if (err) out.push_back("walk failed");
  return out;
}

// What a child process wrote back, and how it ended.
struct ChildRun {
  std::string out;
  int status = -1;
  pid_t pid = -1;
};

// The exit status of a child whose checks failed.
constexpr int childChecksFailed = 86;

// Forks; the child runs body(fd), fd being the write end of a pipe back
// (body may move it and say where through fd), writes what body returns to
// it and exits 0, unless body exits first. The parent reads to the end.
// A GoogleTest check that fails in the child (EXPECT_*, ADD_FAILURE, on any
// of its threads) is caught there and sent back: the child exits
// childChecksFailed and the parent fails the current test with the
// child's messages (support.cpp).
ChildRun runInChild(const std::function<std::string(int& fd)>& body);

// The visits of root by a child process that first ran prepare(fd) (to
// change its user or limits, say); or one line saying how it failed.
inline std::vector<std::string> visitsInChild(const std::string& root, const std::function<void(int& fd)>& prepare) {
  const ChildRun r = runInChild([&](int& fd) {
    prepare(fd);
    std::string out;
    for (const std::string& l : visits(root)) out += l + '\0';
    return out;
  });
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) return {"child failed: " + std::to_string(r.status)};
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t end = r.out.find('\0', at);
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace testing_tree
