// Permission failures as a real unprivileged user: the walk runs in a child
// process that has changed to "nobody", since root reads everything.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tree.hpp"

using testing_tree::Tree;
using Lines = std::vector<std::string>;

constexpr uid_t nobody = 65534;

// Runs the walk of root as nobody and returns its visits.
Lines visitsAsNobody(const std::string& root) {
  int p[2];
  if (pipe(p) != 0) return {"pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
    std::string out;
    for (const std::string& l : testing_tree::visits(root)) out += l + '\0';
    ssize_t n = write(p[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  Lines lines;
  for (std::size_t at = 0; at < got.size();) {
    std::size_t end = got.find('\0', at);
    lines.push_back(got.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

class Permission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged user";
  }
};

TEST_F(Permission, UnreadableAndUnsearchableDirectories) {
  Tree t({"d noread", "f noread/x", "dm noread 0311",  // search, no read: cannot be opened
          "d nosearch", "f nosearch/y", "dm nosearch 0644",  // read, no search: names, no metadata
          "f z"});
  EXPECT_EQ(visitsAsNobody(t.root()),
            (Lines{"R d", "R/noread d !open:EACCES", "R/nosearch d", "R/nosearch/y - !lstat:EACCES", "R/z f"}));
}

TEST_F(Permission, UnreadableRoot) {
  Tree t({"d r", "f r/x", "dm r 0300"});
  EXPECT_EQ(visitsAsNobody(t.path("r")), (Lines{"R d !open:EACCES"}));
}

TEST_F(Permission, RootBehindAnUnsearchableDirectory) {
  Tree t({"d a", "d a/b", "dm a 0600"});
  EXPECT_EQ(visitsAsNobody(t.path("a/b")), (Lines{"R - !lstat:EACCES"}));
}
