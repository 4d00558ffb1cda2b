// Permission failures as a real unprivileged user: the walk runs in a child
// process that has changed to "nobody", since root reads everything.
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include "tree.hpp"

using testing_tree::Tree;
using Lines = std::vector<std::string>;

constexpr uid_t nobody = 65534;

// Runs the walk of root as nobody and returns its visits.
Lines visitsAsNobody(const std::string& root) {
  return testing_tree::visitsInChild(root, [](int&) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
  });
}

class Permission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) WALK_SKIP("needs root to change to an unprivileged user");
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
