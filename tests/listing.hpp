// walk-list's tests: running it and find, and bringing find's lines into
// the walk's order (siblings by the bytes of their names), for the test
// programs that compare the two.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "socket.hpp"
#include "tree.hpp"

namespace listing {

using testing_tree::makeSocket;
using testing_tree::Tree;

inline const std::string program = WALK_LIST_PROGRAM;

// A shell word: the string in single quotes.
inline std::string quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal
};

// Runs sh -c cmd in a child that first runs prepare() (a failure there
// exits 125); stdout and stderr are read to their ends.
inline Result run(const std::string& cmd, const std::function<bool()>& prepare = {}) {
  Result r;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (prepare && !prepare()) _exit(125);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::string* to[2] = {&r.out, &r.err};
  for (int open = 2; open > 0;) {
    if (poll(fds.data(), 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        to[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Drops to the unprivileged user nobody; false if that cannot be done.
inline bool becomeNobody() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

inline std::vector<std::string> split(const std::string& s, char end) {
  std::vector<std::string> v;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t e = s.find(end, at);
    if (e == std::string::npos) e = s.size();
    v.push_back(s.substr(at, e - at));
    at = e + 1;
  }
  return v;
}

// The components of path below root: "R/a/x" -> {"a", "x"}.
inline std::vector<std::string> components(const std::string& root, const std::string& line) {
  const std::size_t at = line.find(' ', line.find(' ') + 1) + 1;  // after "DEPTH TYPE "
  std::string rest = line.substr(std::min(line.size(), at + root.size()));
  std::vector<std::string> parts;
  for (const std::string& c : split(rest, '/')) {
    if (!c.empty()) parts.push_back(c);
  }
  return parts;
}

// Brings lines (find's, of one root) into the walk's order: siblings by the
// bytes of their names, a directory before its contents (pre) or after.
inline std::vector<std::string> walkOrder(const std::string& root, std::vector<std::string> lines, bool post) {
  std::vector<std::pair<std::vector<std::string>, std::string>> keyed;
  for (std::string& l : lines) keyed.emplace_back(components(root, l), std::move(l));
  std::stable_sort(keyed.begin(), keyed.end(), [post](const auto& a, const auto& b) {
    const std::vector<std::string>& x = a.first;
    const std::vector<std::string>& y = b.first;
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return x[i] < y[i];  // std::string compares bytes as unsigned char
    }
    return post ? x.size() > y.size() : x.size() < y.size();
  });
  std::vector<std::string> out;
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

inline std::string join(const std::vector<std::string>& lines, char end) {
  std::string s;
  for (const std::string& l : lines) s += l + end;
  return s;
}

// find's listing of root in the walk's order, NUL-terminated lines.
struct Listing {
  std::string out;
  int status;
  std::size_t errLines;
};

inline Listing findListing(const std::string& root, const std::string& before, const std::string& expr, bool post,
                    const std::string& cd = "") {
  const std::string cmd = (cd.empty() ? "" : "cd " + quote(cd) + " && ") + "LC_ALL=C find " + before + " " +
                          quote(root) + " " + expr + " -printf '%d %y %p\\0'";
  const Result r = run(cmd);
  std::vector<std::string> lines = split(r.out, '\0');
  return {join(walkOrder(root, lines, post), '\0'), r.status, split(r.err, '\n').size()};
}

inline Listing walkListing(const std::string& root, const std::string& args, const std::string& cd = "") {
  const Result r = run((cd.empty() ? "" : "cd " + quote(cd) + " && ") + quote(program) + " -0 " + args + " " + quote(root));
  return {r.out, r.status, split(r.err, '\n').size()};
}

// A tree shaped like a system's /usr/include, made here so that no test
// rests on what the machine has installed: 8,792 entries in 1,092
// directories, a listing of about 200 KB. At the top, a directory for
// each letter ("apkg" to "zpkg") and "linux" and "sys"; in each, a link
// and twelve directories of twelve "*.h" files, a README and a "more"
// directory with six files and a "part" directory of four; the first of
// the twelve holds "linux" and "sys" directories and an "x.h" instead of
// its last files. Large enough for the workers of a walk on threads to
// start (after namesBeforeThreads, 2,048 names) and open directories, even
// with the excludes the tests give.
inline std::vector<std::string> includeLikeTree() {
  std::vector<std::string> lines;
  std::vector<std::string> tops;
  for (char c = 'a'; c <= 'z'; ++c) tops.push_back(std::string(1, c) + "pkg");
  tops.insert(tops.end(), {"linux", "sys"});
  for (const std::string& top : tops) {
    lines.push_back("d " + top);
    lines.push_back("l " + top + "/link " + top.substr(0, 1) + "sub0");
    for (int j = 0; j < 12; ++j) {
      const std::string sub = top + "/" + top.substr(0, 1) + "sub" + std::to_string(j);
      lines.push_back("d " + sub);
      for (int k = 0; k < 12; ++k) {
        if (j == 0 && k == 9) lines.push_back("d " + sub + "/linux");
        else if (j == 0 && k == 10) lines.push_back("d " + sub + "/sys");
        else if (j == 0 && k == 11) lines.push_back("f " + sub + "/x.h");
        else lines.push_back("f " + sub + "/f" + std::to_string(k) + ".h");
      }
      lines.push_back("f " + sub + "/README");
      lines.push_back("d " + sub + "/more");
      for (int k = 0; k < 6; ++k) lines.push_back("f " + sub + "/more/g" + std::to_string(k) + ".h");
      lines.push_back("d " + sub + "/more/part");
      for (int k = 0; k < 4; ++k) lines.push_back("f " + sub + "/more/part/p" + std::to_string(k) + ".h");
    }
  }
  return lines;
}

// The table's tree: every kind of entry, names whose byte order is not
// their order in a plain sort of paths ("a" < "a-b" < "a.b", but "a-b" <
// "a/x" in a sort of whole lines), odd bytes, links to a directory, a
// file, nowhere and back up the descent.
// extra: more fixture lines, after these.
inline std::unique_ptr<Tree> kindsTree(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines{
      "d a", "f a/x", "d a/deep", "d a/deep/er", "f a/deep/er/f", "l a/deep/up ../..", "d a-b", "f a-b/y", "f a.b",
      "f B", "f b", "d empty", "l link a", "l flink B", "l dangling nowhere", "p fifo", "f sp ace",
      "f nl\nline", "f \xff\xfe", "d z", "d z/b", "f z/b/inner", "f z/keep.c", "f z/drop.o"};
  lines.insert(lines.end(), extra.begin(), extra.end());
  auto t = std::make_unique<Tree>(lines);
  makeSocket(t->path("sock"));
  if (geteuid() == 0) {  // devices need root to make; their letters are c and b
    mknod(t->path("null").c_str(), S_IFCHR | 0644, makedev(1, 3));
    mknod(t->path("loop").c_str(), S_IFBLK | 0644, makedev(7, 0));
  }
  return t;
}

// A test suite sharing one kindsTree(), made once for all its tests.
class KindsTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree = kindsTree().release(); }
  static void TearDownTestSuite() {
    delete tree;
    tree = nullptr;
  }
  static inline Tree* tree = nullptr;
};

// The calls of walk-list ARGS under strace -f, each "CALL PATH" in the
// order traced, for the system calls named (strace's names, comma-separated)
// on paths that begin with under (every call where it is empty). A name
// looked up from a directory's handle is given as its whole path (the
// handle's, as strace -y tells it, then the name), and an openat2 as an
// openat: the calls by path and by handle read alike. The C library's own
// (such as malloc's look at the number of CPUs, once many threads
// allocate) are then left out.
inline std::vector<std::string> traced(const std::string& calls, const std::string& args, const std::string& dir,
                                const std::string& under = "") {
  const std::string trace = dir + "/trace";
  // LeakSanitizer cannot run under a tracer: a sanitized walk-list runs without it.
  const Result r = run("ASAN_OPTIONS=detect_leaks=0 strace -qq -f -y -e trace=" + calls + " -o " + quote(trace) + " " +
                       quote(program) + " " + args + " >/dev/null 2>&1");
  EXPECT_NE(r.status, 127);
  std::ifstream in(trace);
  std::vector<std::string> seen;
  // One line per call, its path on it, whether it is finished there or
  // resumed on a later line; the directory a first argument names.
  const std::regex call(R"re(^(\d+ +)?([a-z0-9]+)\(((AT_FDCWD|\d+)<([^>]*)>, )?("([^"]*)")?)re");
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (!std::regex_search(l, m, call) || l.find("<... ") != std::string::npos) continue;
    std::string path = m[7].str();
    if (m[3].matched && m[4].str() != "AT_FDCWD" && !path.starts_with("/")) path = m[5].str() + "/" + path;
    const std::string name = m[2].str() == "openat2" ? "openat" : m[2].str();
    if (path.starts_with(under)) seen.push_back(name + " " + path);
  }
  std::remove(trace.c_str());
  return seen;
}

}  // namespace listing
