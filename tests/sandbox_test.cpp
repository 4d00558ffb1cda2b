// The walk in a sandbox that refuses openat2, with EPERM or with ENOSYS:
// in a child process under a seccomp filter, the walk of a fixture is the
// same as outside it, every directory opened with openat and O_NOFOLLOW.
// Which calls the walk makes to learn of the refusal is its own business:
// the test holds it to the visits and to the open each directory got.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "fakefs.hpp"
#include "sandbox.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

struct SandboxCase {
  const char* name;
  int errnum;  // what openat2 fails with
  friend void PrintTo(const SandboxCase& c, std::ostream* os) { *os << c.name; }
};

class Sandbox : public ::testing::TestWithParam<SandboxCase> {};

Lines split(const std::string& s) {
  Lines out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_P(Sandbox, WalkIsCompleteWithOpenat) {
  Tree t({"d a", "d a/b", "f a/b/x", "f a/y", "d empty", "l link a", "p fifo", "f z"});
  const Lines outside = testing_tree::visits(t.root());
  ASSERT_EQ(outside, (Lines{"R d", "R/a d", "R/a/b d", "R/a/b/x f", "R/a/y f", "R/empty d", "R/fifo p", "R/link l",
                            "R/z f"}));
  // The child sends its visits, a blank line, then the opens it made.
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) {
    if (!testing_tree::refuseOpenat2(GetParam().errnum)) _exit(3);
    FaultFs fs(t.root());
    std::string out;
    for (const std::string& l : testing_tree::visits(t.root(), &fs)) out += l + "\n";
    out += "\n";
    for (const std::string& l : fs.log())
      if (l.rfind("open", 0) == 0) out += l + "\n";
    return out;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  ASSERT_EQ(WEXITSTATUS(r.status), 0) << "no seccomp filter could be installed";
  const std::size_t gap = r.out.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << r.out;
  EXPECT_EQ(split(r.out.substr(0, gap + 1)), outside);
  const Lines opens = split(r.out.substr(gap + 2));
  for (const char* dir : {"R", "R/a", "R/a/b", "R/empty"})
    EXPECT_NE(std::find(opens.begin(), opens.end(), std::string("openPlain ") + dir), opens.end()) << dir;
  for (const std::string& o : opens)  // links, files and pipes are never opened
    for (const char* other : {"R/a/b/x", "R/a/y", "R/fifo", "R/link", "R/z"}) EXPECT_FALSE(o.ends_with(other)) << o;
}

INSTANTIATE_TEST_SUITE_P(RefusedOpenat2, Sandbox,
                         ::testing::Values(SandboxCase{"with_EPERM", EPERM}, SandboxCase{"with_ENOSYS", ENOSYS}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
