// The Entries range as a value: moved (mid-walk too), kept in a member,
// handed to std::views as an rvalue, stopped early on one thread and on
// several, each giving the entries a plain range-for over a fresh range
// gives, with no handle or thread left once it is over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "stress.hpp"
#include "tree.hpp"

using testing_tree::Tree;

namespace {

static_assert(std::movable<walker::Entries<>>);
static_assert(std::ranges::input_range<walker::Entries<>>);
static_assert(std::ranges::viewable_range<walker::Entries<>>);

// Three directories of three files and a link, deep enough that a walk on
// several threads starts its workers.
std::vector<std::string> lines() {
  std::vector<std::string> out;
  for (const char* d : {"a", "b", "c"}) {
    out.push_back(std::string("d ") + d);
    for (const char* s : {"x", "y", "z"}) {
      out.push_back(std::string("d ") + d + "/" + s);
      for (int k = 0; k < 3; ++k) out.push_back(std::string("f ") + d + "/" + s + "/f" + std::to_string(k));
    }
  }
  out.emplace_back("l link a");
  return out;
}

std::string rel(const Tree& t, const walker::Entry& e) { return std::string(e.path().substr(t.root().size())); }

std::vector<std::string> plain(const Tree& t, const walker::Options& o = {}) {
  std::vector<std::string> out;
  for (walker::Entry& e : walker::Entries(t.root(), o)) out.push_back(rel(t, e));
  return out;
}

class EntriesValue : public ::testing::TestWithParam<std::size_t> {
 protected:
  walker::Options options() const { return walker::Options{.threads = GetParam()}; }
};

// Moved before and during the walk: the moved-to range goes on where the
// other was; the moved-from one is empty.
TEST_P(EntriesValue, MovedGoesOn) {
  const Tree t(lines());
  const std::vector<std::string> want = plain(t, options());
  walker::Entries first(t.root(), options());
  walker::Entries second = std::move(first);
  std::vector<std::string> got;
  auto it = second.begin();
  for (int k = 0; k < 5 && it != second.end(); ++k, ++it) got.push_back(rel(t, *it));
  walker::Entries third(t.root(), walker::Options{});  // replaced by the moved range
  third = std::move(second);
  for (walker::Entry& e : third) got.push_back(rel(t, e));
  EXPECT_EQ(got, want);
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from range is empty, by contract
  EXPECT_TRUE(first.begin() == first.end());
  EXPECT_TRUE(second.begin() == second.end());  // NOLINT(bugprone-use-after-move)
}

// Kept in a member, made later: an optional range in an object.
TEST_P(EntriesValue, KeptInAMember) {
  const Tree t(lines());
  struct Lister {
    std::optional<walker::Entries<>> range;
  } l;
  l.range.emplace(t.root(), options());
  std::vector<std::string> got;
  for (walker::Entry& e : *l.range) got.push_back(rel(t, e));
  EXPECT_EQ(got, plain(t, options()));
}

// An rvalue range in std::views: the files alone, the first four.
TEST_P(EntriesValue, ComposesWithViews) {
  const Tree t(lines());
  std::vector<std::string> want;
  for (const std::string& p : plain(t, options())) {
    if (p.find("/f") != std::string::npos && want.size() < 4) want.push_back(p);
  }
  std::vector<std::string> got;
  const auto files = [](const walker::Entry& e) { return e.type() == S_IFREG; };
  for (walker::Entry& e : walker::Entries(t.root(), options()) | std::views::filter(files) | std::views::take(4)) {
    got.push_back(rel(t, e));
  }
  EXPECT_EQ(got, want);
}

// Stopped after a few entries: no handle is left open and no thread left
// running once stop() returns, and the range is at its end.
TEST_P(EntriesValue, StopEndsEverything) {
  const Tree t(lines());
  const int fds = testing_tree::openDescriptors(), threads = testing_tree::threadsNow();
  walker::Entries r(t.root(), options());
  int seen = 0;
  for (walker::Entry& e : r) {
    (void)e;
    if (++seen == 3) {
      r.stop();
      EXPECT_EQ(testing_tree::openDescriptors(), fds);
      // A thread joined may still be listed while the kernel ends it.
      for (int k = 0; k < 10000 && testing_tree::threadsNow() > threads; ++k) usleep(1000);
      EXPECT_LE(testing_tree::threadsNow(), threads);
    }
  }
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(r.begin() == r.end());
}

INSTANTIATE_TEST_SUITE_P(Threads, EntriesValue, ::testing::Values(std::size_t{1}, std::size_t{4}),
                         [](const auto& info) { return "threads" + std::to_string(info.param); });

}  // namespace
