// walker(3)'s examples of state per directory and of several roots, built
// from the page as it stands (manpage_example.cmake), against find on
// fixtures that would show them wrong: the team each entry belongs to
// against find's listings with nested teams pruned, and the walk of
// several roots against find's of each root in turn.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tree.hpp"

namespace {

using testing_tree::Tree;

constexpr const char* stateExample = WALK_MANPAGE_STATE;
constexpr const char* rootsExample = WALK_MANPAGE_ROOTS;

// A shell word: the string in single quotes.
std::string quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  std::vector<std::string> lines;  // of standard output; standard error is the test's
  int status = -1;                 // the exit status, or 128 + the signal
};

// sh -c cmd, after prepare() in the child (testing_tree::run), its output
// as lines.
Result run(const std::string& cmd, const std::function<bool()>& prepare = {}) {
  const testing_tree::Result r = testing_tree::run(cmd, prepare);
  Result out{{}, r.status};
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) out.lines.push_back(l);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::istringstream in(s);
  for (std::string p; std::getline(in, p, sep);) parts.push_back(p);
  return parts;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Paths below one root in the walk's order: siblings by the bytes of their
// names, each directory before its contents.
std::vector<std::string> walkOrder(const std::string& root, std::vector<std::string> paths) {
  const auto key = [&](const std::string& p) { return split(p.substr(std::min(root.size(), p.size())), '/'); };
  std::stable_sort(paths.begin(), paths.end(),
                   [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return paths;
}

// "PATH: TEAM" for each entry under root, as find tells: each team
// directory's entries are those it lists with nested teams pruned; the
// rest, those it lists with every team pruned, belong to none.
std::vector<std::string> teamsByFind(const std::string& root) {
  const std::string teams = " -type d -name 'team-*'";
  std::vector<std::string> lines;
  for (const std::string& team : run("find " + quote(root) + teams).lines) {
    const std::string name = ": " + team.substr(team.rfind('/') + 1);
    const std::string own = "find " + quote(team) + teams + " ! -samefile " + quote(team) + " -prune -o -print";
    for (const std::string& p : run(own).lines) lines.push_back(p + name);
  }
  for (const std::string& p : run("find " + quote(root) + teams + " -prune -o -print").lines) lines.push_back(p + ": ");
  return lines;
}

// The state example prints each entry with the nearest directory named
// team-* at or above it, as find tells it (teamsByFind). Nested teams, a
// climb back from deep in one to a sibling after it, a file and a link
// named team-*, a name holding team- past its start, and roots that are
// or are not teams.
TEST(ManPage, StatePerDirectory) {
  Tree t({"d team-a", "f team-a/f", "d team-a/x", "d team-a/x/team-b", "f team-a/x/team-b/y",
          "d team-a/x/team-b/deep", "d team-a/x/team-b/deep/team-c", "f team-a/x/team-b/deep/team-c/g",
          "f team-a/x/team-b/deep/zh", "f team-a/x/z", "d team-a/zz", "d team-a/zz/xteam-q", "f team-a/zz/xteam-q/v",
          "f team-file", "l team-link team-a", "d plain", "d plain/team-d", "f plain/team-d/e", "f plain/zk",
          "d team-", "d zz", "f zz/after"});
  for (const std::string& root : {t.root(), t.path("team-a"), t.path("plain")}) {
    SCOPED_TRACE(root);
    const std::vector<std::string> want = teamsByFind(root);
    const Result got = run(quote(stateExample) + " " + quote(root));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(sorted(got.lines), sorted(want));
    ASSERT_GT(want.size(), 3U);
  }
}

// The roots example walks the roots given in argv to depth 1, in the order
// given, a root named twice twice, then /etc and /usr/include whole: find
// of each root in turn, -maxdepth 1 for the first. In a private mount
// namespace, fixtures bind-mounted over /etc and /usr/include.
TEST(ManPage, SeveralRoots) {
  Tree t({"d b", "f b/Z", "f b/a", "d b/sub", "f b/sub/deep", "d a", "f a/y", "f f", "d etc", "f etc/hosts",
          "d etc/sub", "d etc/sub/deep", "f etc/sub/deep/f", "l etc/link sub", "f etc/B", "d inc", "f inc/stdio.h",
          "d inc/sys", "f inc/sys/types.h", "f inc/sys-x.h"});
  const std::string etc = t.path("etc");
  const std::string inc = t.path("inc");
  const auto mounted = [&] {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0 &&
           mount(inc.c_str(), "/usr/include", nullptr, MS_BIND, nullptr) == 0;
  };
  if (run("true", mounted).status == 125) {
    if (geteuid() != 0) WALK_SKIP("needs root, for a private mount namespace");
    FAIL() << "could not bind-mount fixtures over /etc and /usr/include in a private mount namespace";
  }
  const std::vector<std::string> given = {t.path("b"), t.path("a"), t.path("f"), t.path("b")};
  std::string args;
  std::vector<std::string> want;
  for (const std::string& r : given) {
    args += " " + quote(r);
    const std::vector<std::string> found = run("find " + quote(r) + " -maxdepth 1", mounted).lines;
    std::vector<std::string> inOrder = walkOrder(r, found);
    want.insert(want.end(), inOrder.begin(), inOrder.end());
  }
  for (const std::string r : {"/etc", "/usr/include"}) {
    std::vector<std::string> inOrder = walkOrder(r, run("find " + r, mounted).lines);
    ASSERT_GT(inOrder.size(), 3U) << r << ": not the fixture";
    want.insert(want.end(), inOrder.begin(), inOrder.end());
  }
  const Result got = run(quote(rootsExample) + args, mounted);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.lines, want);
}

}  // namespace
