// The callables of Options, in the spellings users write: a lambda written
// in the Options that outlive it, an Options made in the range's own
// expression, a function's name and its address, a capture too large to
// live inside, a mutable one, a null function pointer. Each must give the
// walk a named, long-lived callable gives; under AddressSanitizer (the asan
// preset) a callable that the Options referred to instead of owning fails
// here as a use after its scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "count_new.hpp"
#include "tree.hpp"

using testing_tree::Tree;

namespace {

// A root with .git directories at two depths (each with contents), a .git
// file, and names of several lengths, so that a byte order and an order by
// length differ.
const std::vector<std::string> lines = {
    "d .git",      "f .git/config", "d .git/objects", "f .git/objects/x", "d src",
    "d src/.git",  "f src/.git/HEAD", "f src/main.c", "f src/a.h",        "d docs",
    "f docs/.git", "f docs/readme",   "f zz",         "f b",              "f cccc",
};

bool byLength(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

walker::Prune noGitDir(walker::Entry& e) {
  return e.isDir() && e.name() == ".git" ? walker::Prune::entry : walker::Prune::keep;
}

// The paths below the root, in the walk's order, of walkTree with options o.
std::vector<std::string> walked(const Tree& t, const walker::Options& o) {
  std::vector<std::string> out;
  const walker::Error r = walker::walkTree(
      t.root(),
      [&](walker::Entry& e) {
        out.emplace_back(e.path().substr(t.root().size()));
        return walker::Error();
      },
      o);
  EXPECT_FALSE(r) << r.message();
  return out;
}

// The same walk through the range.
template <class Range>
std::vector<std::string> pulled(const Tree& t, Range&& entries) {
  std::vector<std::string> out;
  for (walker::Entry& e : entries) out.emplace_back(e.path().substr(t.root().size()));
  return out;
}

TEST(OwnedCallables, PruneSpelledInPlace) {
  const Tree t(lines);
  const walker::Options named{.prune = noGitDir};
  const std::vector<std::string> want = walked(t, named);
  ASSERT_EQ(std::count_if(want.begin(), want.end(), [](const std::string& p) { return p.ends_with("/.git"); }), 1)
      << "only docs/.git, a file, is left";

  // The lambda is a temporary of the Options' initialization: gone before
  // the walk begins. It captures, as users' lambdas do, so that a call of
  // the dead one reads freed stack.
  const std::string_view skip = ".git";
  walker::Options o{.prune = [&](walker::Entry& e) {
    return e.isDir() && e.name() == skip ? walker::Prune::entry : walker::Prune::keep;
  }};
  EXPECT_EQ(walked(t, o), want);
  // The Options themselves a temporary of the range's expression.
  EXPECT_EQ(pulled(t, walker::Entries(t.root(), walker::Options{.prune = [&](walker::Entry& e) {
                                         return e.isDir() && e.name() == skip ? walker::Prune::entry
                                                                              : walker::Prune::keep;
                                       }})),
            want);
  // On several threads, the name prune spelled in place.
  walker::Options par{.threads = 4, .pruneName = [&](std::string_view name) {
                        return name == skip ? walker::Prune::entry : walker::Prune::keep;
                      }};
  EXPECT_EQ(walked(t, par), want) << "asked of directories, as prune is";
}

TEST(OwnedCallables, LessByNameAndByAddress) {
  const Tree t(lines);
  std::vector<std::string> want = walked(t, walker::Options{.dirVisit = walker::DirVisit::pre});
  // The reference: each directory's names by length, then bytes.
  const auto sortedByLength = [&] {
    std::vector<std::string> got = walked(t, walker::Options{.order = walker::Order::custom, .less = byLength});
    return got;
  };
  const std::vector<std::string> byName = sortedByLength();
  ASSERT_NE(byName, want) << "the fixture must tell the two orders apart";
  EXPECT_EQ(byName[1], "/b") << "the shortest name first";
  EXPECT_EQ(walked(t, walker::Options{.order = walker::Order::custom, .less = &byLength}), byName);
  walker::Options o{.order = walker::Order::custom, .less = byLength};
  EXPECT_EQ(pulled(t, walker::Entries(t.root(), o)), byName);
  // A null pointer is no callable: the walk's default order.
  bool (*none)(std::string_view, std::string_view) = nullptr;
  const walker::Function<bool(std::string_view, std::string_view)> empty = none;
  EXPECT_FALSE(empty);
}

TEST(OwnedCallables, LargeAndMutableCaptures) {
  const Tree t(lines);
  const std::vector<std::string> want = walked(t, walker::Options{.prune = noGitDir});
  // Captures too large to live inside the Function, made in a scope that
  // ends before the walk: the heap keeps them.
  walker::Options o;
  std::vector<std::string> asked;
  {
    const std::array<std::string, 4> skip = {".git", "never", "none", "nothing"};
    o.prune = [skip, &asked](walker::Entry& e) {
      asked.emplace_back(e.name());
      const bool hit = e.isDir() && std::find(skip.begin(), skip.end(), e.name()) != skip.end();
      return hit ? walker::Prune::entry : walker::Prune::keep;
    };
  }
  EXPECT_EQ(walked(t, o), want);
  EXPECT_FALSE(asked.empty());
  // A mutable lambda's state is the one object every copy of the Options
  // calls: the count goes on across walks of copies.
  int calls = 0;
  walker::Options counting{.prune = [n = 0, &calls](walker::Entry&) mutable {
    calls = ++n;
    return walker::Prune::keep;
  }};
  const walker::Options copy = counting;
  (void)walked(t, counting);
  const int once = calls;
  (void)walked(t, copy);
  EXPECT_GT(once, 0);
  EXPECT_EQ(calls, 2 * once);
}

// Copies of Options and calls of their callables allocate nothing, inline
// or on the heap: a heap callable is made once, when it is given.
TEST(OwnedCallables, CopiesAndCallsAllocateNothing) {
  const std::array<std::string, 4> skip = {".git", "never", "none", "nothing"};
  walker::Options o{.prune = [skip](walker::Entry&) { return skip[0].empty() ? walker::Prune::entry : walker::Prune::keep; },
                    .less = byLength,
                    .pruneName = [](std::string_view n) { return n.empty() ? walker::Prune::entry : walker::Prune::keep; }};
  const long before = testing_tree::allocations();
  bool ordered = true;
  for (int k = 0; k < 100; ++k) {
    const walker::Options copy = o;
    ordered = ordered && copy.less(walker::Record{"a", 0, 0}, walker::Record{"bb", 0, 0});
    ordered = ordered && copy.pruneName("x") == walker::Prune::keep;
  }
  EXPECT_EQ(testing_tree::allocations(), before);
  EXPECT_TRUE(ordered);
}

// Code of 1.1 that names walker::FunctionRef still builds (with a
// deprecation warning) and now owns what it is given.
TEST(OwnedCallables, FormerNameStillBuilds) {
  const Tree t(lines);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const walker::FunctionRef<walker::Prune(walker::Entry&)> old = noGitDir;
#pragma GCC diagnostic pop
  EXPECT_EQ(walked(t, walker::Options{.prune = old}), walked(t, walker::Options{.prune = noGitDir}));
}

}  // namespace
