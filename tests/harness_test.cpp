// The suite's own harness: a check that fails in a forked child fails the
// test that forked it, and a test that dies leaves its fixture where the
// suite's cleanup removes it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "tree.hpp"

namespace {

using testing_tree::runInChild;

TEST(Harness, FailedCheckInAChildFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(runInChild([](int&) {
                            EXPECT_EQ(1 + 1, 3) << "planted";
                            return std::string("out");
                          }),
                          "checks failed in the child process");
  EXPECT_NONFATAL_FAILURE(runInChild([](int&) {
                            ADD_FAILURE() << "planted on another line";
                            return std::string();
                          }),
                          "planted on another line");
}

// A child whose checks fail on one of its threads: the walk's tests check
// on the caller's thread, but nothing ties a child's checks to it.
TEST(Harness, FailedCheckOnAChildsThreadFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(runInChild([](int&) {
                            std::thread([] { ADD_FAILURE() << "from a thread"; }).join();
                            return std::string();
                          }),
                          "from a thread");
}

TEST(Harness, PassingChildReportsItsOutput) {
  const testing_tree::ChildRun r = runInChild([](int&) {
    EXPECT_EQ(2 + 2, 4);
    return std::string("written back");
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  EXPECT_EQ(r.out, "written back");
}

// A need the machine does not meet skips the test, saying why; where CI
// is set, where every need is met, it fails the test instead.
TEST(Harness, SkipIsAFailureInCi) {
  EXPECT_NONFATAL_FAILURE(runInChild([](int&) {
                            setenv("CI", "true", 1);
                            [] { WALK_SKIP("a planted need"); }();
                            return std::string();
                          }),
                          "cannot be skipped in CI: a planted need");
  const testing_tree::ChildRun r = runInChild([](int&) {
    unsetenv("CI");
    [] { WALK_SKIP("a planted need"); }();
    return std::string("skipped, not failed");
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  EXPECT_EQ(r.out, "skipped, not failed");
}

// A test killed halfway (a crash, or CTest's time limit) cannot remove its
// tree: it lies in this build's fixture folder, which the suite removes
// after the run (the test script checks that it is gone).
TEST(Fixtures, TreeOfAKilledTestLiesInTheSuitesFolder) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    testing_tree::Tree t({"d a", "f a/x", "d locked", "f locked/y", "dm locked 0000"});
    const ssize_t n = write(p[1], t.base().data(), t.base().size());
    close(p[1]);
    if (n > 0) raise(SIGKILL);
    _exit(1);
  }
  close(p[1]);
  char buf[4096];
  const ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_GT(n, 0);
  const std::string base(buf, static_cast<std::size_t>(n));
  const std::string parent = testing_tree::fixtureParent(false);
  EXPECT_EQ(base.substr(0, parent.size() + 1), parent + "/") << base;
  struct stat st;
  EXPECT_EQ(lstat((base + "/root/locked").c_str(), &st), 0) << "the killed test's tree is not left";
}

}  // namespace
