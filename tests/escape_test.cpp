// No escape through a swapped path component: a directory of the tree is
// swapped for a link to outside it at a chosen moment of the walk (at a
// visit, or just before one of the walk's calls), deterministically. The
// open below the swapped component must fail with ELOOP and reach the
// visitor, and nothing outside the tree is visited. What remains is an
// lstat resolved through the swapped component: it may report an outside
// entry's metadata (a directory below), never its contents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "fakefs.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

const Lines fixture = {"d a", "d a/b", "d a/b/c", "f a/b/c/x", "d a/etc", "f a/etc/y", "f z"};

struct SwapCase {
  const char* name;
  const char* atVisit;  // the visit, as described, during which the swap happens
  const char* atCall;   // or the call (FaultFs's log line) just before which it happens
  const char* swapped;  // the entry replaced by a link, relative to the root
  const char* target;   // the link's target; a leading "O" stands for the outside tree
  Lines expected;
  friend void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }
};

class Swap : public ::testing::TestWithParam<SwapCase> {};

// Beside the root: an outside tree whose names mirror the fixture's, each
// directory holding a canary that must never be visited.
void makeOutside(const Tree& t) {
  const std::string o = t.base() + "/outside";
  for (const char* d : {"", "/b", "/b/c"}) {
    ASSERT_EQ(mkdir((o + d).c_str(), 0755), 0);
    close(open((o + d + "/canary").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
}

TEST_P(Swap, OpenBelowTheSwappedComponentFailsWithLoop) {
  const SwapCase& c = GetParam();
  Tree t(fixture);
  makeOutside(t);
  std::string target = c.target;
  if (target[0] == 'O') target = t.base() + "/outside" + target.substr(1);
  bool swapped = false;
  auto swap = [&] {
    swapped = true;
    const std::string p = t.path(c.swapped);
    EXPECT_EQ(rename(p.c_str(), (t.base() + "/moved").c_str()), 0);
    EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0);
  };
  FaultFs fs(t.root());
  fs.fault = [&](const std::string& call) {
    if (c.atCall != nullptr && !swapped && call == c.atCall) swap();
    return 0;
  };
  Lines seen;
  walker::Error err = walker::walkTree(
      t.root(),
      [&](std::string_view p, const walker::FileInfo* info, walker::Error walkErr) {
        seen.push_back(testing_tree::describe(t.root(), p, info, walkErr));
        if (c.atVisit != nullptr && !swapped && seen.back() == c.atVisit) swap();
        return walker::Error();
      },
      fs);
  EXPECT_FALSE(err);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(seen, c.expected);
  EXPECT_LE(fs.openMost(), 1u);
  EXPECT_EQ(fs.openNow(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, Swap,
    ::testing::Values(
        // lstat R/a/b resolves through the link and sees the outside b, a
        // directory; its open refuses the link.
        SwapCase{"parent_swapped_after_its_names_were_read", "R/a d", nullptr, "a", "O",
                 {"R d", "R/a d", "R/a/b d !open:ELOOP", "R/a/etc - !lstat:ENOENT", "R/z f"}},
        SwapCase{"grandparent_swapped_after_its_names_were_read", "R/a/b d", nullptr, "a", "O",
                 {"R d", "R/a d", "R/a/b d", "R/a/b/c d !open:ELOOP", "R/a/etc - !lstat:ENOENT", "R/z f"}},
        SwapCase{"parent_swapped_for_a_link_to_slash", "R/a d", nullptr, "a", "/",
                 {"R d", "R/a d", "R/a/b - !lstat:ENOENT", "R/a/etc d !open:ELOOP", "R/z f"}},
        SwapCase{"parent_swapped_just_before_a_childs_lstat", nullptr, "lstat R/a/b/c", "a/b", "O/b",
                 {"R d", "R/a d", "R/a/b d", "R/a/b/c d !open:ELOOP", "R/a/etc d", "R/a/etc/y f", "R/z f"}},
        // A link as the last component of a directory open is ENOTDIR.
        SwapCase{"directory_swapped_between_its_lstat_and_its_open", nullptr, "open R/a/b", "a/b", "O/b",
                 {"R d", "R/a d", "R/a/b d !open:ENOTDIR", "R/a/etc d", "R/a/etc/y f", "R/z f"}},
        SwapCase{"directory_swapped_before_its_lstat", "R/a d", nullptr, "a/b", "O/b",
                 {"R d", "R/a d", "R/a/b l", "R/a/etc d", "R/a/etc/y f", "R/z f"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
