// walk-list as find and fd users type it: the usual spellings of each
// option, --print0 and --printf against find's, failures one line each
// whatever the names hold, a terminal fed line by line, and no metadata
// taken where the line does not need it.
#include <gtest/gtest.h>
#include <pty.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "listing.hpp"
#include "tree.hpp"

namespace {

using namespace listing;
using testing_tree::Tree;

class Cli : public KindsTreeTest {};

// Each spelling lists what the option's first name lists, on a tree where
// every option changes the listing.
TEST_F(Cli, SpellingsAreOneOption) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> same = {
      {"--maxdepth 1", {"-d 1", "-d1", "--max-depth 1", "--max-depth=1"}},
      {"--mindepth 2", {"--min-depth 2", "--min-depth=2"}},
      {"--xdev --follow", {"-x -L", "-xL", "-Lx", "--one-file-system -L"}},
      {"--exclude a --exclude 'sp*'", {"-E a -E 'sp*'", "-Ea --exclude='sp*'"}},
      {"--threads 4 --maxdepth 2", {"-j 4 -d 2", "-j4 -d2"}},
      {"--follow --maxdepth 2 -0", {"-L0d2", "-0Ld 2"}},
      {"--help", {"-h"}},
      {"--version", {"-V"}},
      {"", {"--no-stat"}},
  };
  const std::string R = quote(tree->root());
  for (const auto& [first, others] : same) {
    const Result want = run(quote(program) + " " + first + " " + R);
    ASSERT_NE(want.status, 2) << first;
    for (const std::string& other : others) {
      SCOPED_TRACE(first + " as " + other);
      const Result got = run(quote(program) + " " + other + " " + R);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.err, want.err);
      EXPECT_EQ(got.status, want.status);
    }
  }
}

// --help fits 80 columns, names every spelling, and goes to standard output.
TEST(CliHelp, FitsEightyColumnsAndNamesEverySpelling) {
  const Result h = run(quote(program) + " --help");
  EXPECT_EQ(h.status, 0);
  for (const std::string& line : split(h.out, '\n')) EXPECT_LE(line.size(), 80U) << line;
  for (const std::string s : {"-d, --maxdepth", "--mindepth", "--post", "-x, --xdev", "-E, --exclude", "--order",
                              "-L, --follow", "-H, --follow-root", "--stat", "-j, --threads", "--printf", "--print0",
                              "-0", "-h, --help", "-V, --version", "--max-depth", "--min-depth", "--one-file-system",
                              "--no-stat"})
    EXPECT_NE(h.out.find(s), std::string::npos) << s;
}

// A pattern with a '/' can match no name: a warning, and the listing and
// status are as without it.
TEST_F(Cli, ExcludeWithASlashWarns) {
  const std::string R = quote(tree->root());
  const Result plain = run(quote(program) + " " + R);
  const Result slash = run(quote(program) + " --exclude a/x " + R);
  EXPECT_EQ(slash.out, plain.out);
  EXPECT_EQ(slash.status, 0);
  EXPECT_EQ(slash.err,
            "walk-list: warning: --exclude matches names, which hold no '/': 'a/x' matches nothing below a root\n");
}

// --print0: the paths of find -print0, in the walk's order, for xargs -0.
TEST_F(Cli, Print0IsFindsPaths) {
  const std::string& R = tree->root();
  const std::vector<std::array<std::string, 3>> cases = {
      {"", "", ""}, {"--post", "", "-depth"}, {"--follow", "-L", ""}, {"--maxdepth 1 --exclude a", "", "-maxdepth 1 -name a -prune -o"}};
  for (const auto& [args, before, expr] : cases) {
    SCOPED_TRACE(args);
    const Listing want = findListing(R, before, expr, args == "--post");
    std::string paths;
    for (const std::string& l : split(want.out, '\0')) paths += l.substr(l.find(' ', l.find(' ') + 1) + 1) + '\0';
    const Result got = run(quote(program) + " --print0 " + args + " " + quote(R));
    EXPECT_EQ(got.out, paths);
    EXPECT_EQ(got.status, want.status);
    const Result direct = run("LC_ALL=C find " + before + " " + quote(R) + " " + expr + " -print0 | tr '\\0' '\\n' | sort");
    const Result ours = run(quote(program) + " --print0 " + args + " " + quote(R) + " | tr '\\0' '\\n' | sort");
    EXPECT_EQ(ours.out, direct.out);
  }
  // As the manual offers it: every path, newlines and spaces too, one argument each.
  Tree odd({"d x\ny", "f x\ny/a b", "f -n"});
  const std::string paths = quote(program) + " --print0 " + quote(odd.root());
  EXPECT_EQ(run(paths + " | xargs -0 ls -d -- >/dev/null").status, 0);
  EXPECT_EQ(run(paths + " | xargs -0 -n1 printf 'x\\n' | wc -l").out, "4\n");
}

// A failure is one line, whatever bytes its path holds: backslashes and
// control bytes escaped, other bytes as they are.
TEST(CliFailures, OneLineWhateverTheName) {
  Tree t({"f here"});
  const std::vector<std::pair<std::string, std::string>> names = {
      {"new\nline", "new\\nline"},
      {"back\\slash", "back\\\\slash"},
      {"tab\there", "tab\\there"},
      {"bell\a\x1b[31m", "bell\\007\\033[31m"},
      {"del\x7f", "del\\177"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [name, shown] : names) {
    SCOPED_TRACE(shown);
    const std::string path = t.root() + "/" + name;
    const Result r = run(quote(program) + " " + quote(path));
    EXPECT_EQ(r.err, "walk-list: lstat " + t.root() + "/" + shown + ": no such file or directory\n");
    EXPECT_EQ(r.status, 1);
  }
  // The listing keeps the raw bytes.
  Tree odd({"d a\nb"});
  EXPECT_EQ(run(quote(program) + " --mindepth 1 " + quote(odd.root())).out, "1 d " + odd.root() + "/a\nb\n");
}

// Writes to standard output of walk-list args under strace, with standard
// output on a terminal or a pipe.
std::size_t writesToStdout(const std::string& args, const std::string& dir, bool terminal) {
  const std::string trace = dir + "/writes";
  int master = -1;
  int slave = -1;
  std::string to = "| cat >/dev/null";
  if (terminal) {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    to = "> " + quote(ptsname(master));
  }
  // LeakSanitizer cannot run under a tracer: a sanitized walk-list runs without it.
  const Result r = run("ASAN_OPTIONS=detect_leaks=0 strace -qq -e trace=write -e signal=none -o " + quote(trace) + " " + quote(program) + " " + args + " " + to);
  EXPECT_EQ(r.status, 0) << r.err;
  if (terminal) {
    close(slave);
    close(master);
  }
  std::ifstream in(trace);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l.starts_with("write(1,");
  std::remove(trace.c_str());
  return n;
}

// A terminal gets each line as it comes; a pipe gets them in large blocks.
TEST_F(Cli, TerminalLineByLinePipeInBlocks) {
  if (run("command -v strace").status != 0) WALK_SKIP("strace is not installed");
  const std::string R = quote(tree->root());
  const std::size_t lines = split(run(quote(program) + " -0 " + R).out, '\0').size();
  ASSERT_GT(lines, 10U);
  EXPECT_EQ(writesToStdout(R, tree->base(), true), lines);
  EXPECT_EQ(writesToStdout("--print0 " + R, tree->base(), true), lines);
  EXPECT_EQ(writesToStdout(R, tree->base(), false), 1U);
}

// The default line takes each type from its directory record: only the
// root's metadata is taken (and, following links, the links' and the
// directories'); --stat takes every entry's.
TEST_F(Cli, MetadataOnlyWhereNeeded) {
  if (run("command -v strace").status != 0) WALK_SKIP("strace is not installed");
  const std::string& R = tree->root();
  const std::size_t entries = split(run(quote(program) + " -0 " + quote(R)).out, '\0').size();
  auto lstats = [&](const std::string& args) { return traced("newfstatat,lstat,stat,statx", args + " " + quote(R), tree->base(), R).size(); };
  EXPECT_EQ(lstats(""), 1U);
  EXPECT_EQ(lstats("--print0"), 1U);
  EXPECT_EQ(lstats("--stat"), entries);
  EXPECT_EQ(lstats("--threads 4"), 1U);
}

// Where every entry's metadata is taken, the names each getdents64 of a
// directory returns are looked up before the next: none is left after the
// read that ends it, and the lookups come between several reads.
TEST(Metadata, LookedUpAsEachReadReturnsTheNames) {
  if (run("command -v strace").status != 0) WALK_SKIP("strace is not installed");
  Tree t({"d w"});
  for (int i = 0; i < 1500; ++i) t.add("f w/a-name-long-enough-to-fill-reads-" + std::to_string(i));
  const std::string w = t.path("w");
  for (const std::string args : {"--stat", "--printf '%s %p\\n'"}) {
    const std::vector<std::string> calls = traced("getdents64,newfstatat", args + " " + quote(t.root()), t.base(), w);
    std::size_t reads = 0, lookups = 0, readsWithLookups = 0, last = 0;
    bool since = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind("getdents64 ", 0) == 0) {
        ++reads;
        readsWithLookups += since;
        since = false;
        last = i;
      } else if (calls[i].rfind("newfstatat " + w + "/", 0) == 0) {
        ++lookups;
        since = true;
      }
    }
    EXPECT_EQ(lookups, 1500u) << args;
    EXPECT_FALSE(since) << args << ": a lookup after the read that ended the directory";
    EXPECT_EQ(last + 1, calls.size()) << args;
    EXPECT_GE(readsWithLookups, 3u) << args << ": " << reads << " reads";
  }
}

// find's -printf FORMAT of root, each entry's bytes in the walk's order:
// find prints them in its own order, so each entry's line is keyed by its
// "DEPTH TYPE PATH" from a second find (the same directory order) and
// sorted as the walk's.
Result findFormat(const std::string& root, const std::string& before, const std::string& expr,
                  const std::string& format, bool post, const std::function<bool()>& prepare = {}) {
  const std::string find = "LC_ALL=C find " + before + " " + quote(root) + " " + expr;
  const Result keys = run(find + " -printf '%d %y %p\\0'", prepare);
  const Result values = run(find + " -printf " + quote(format + "\\0"), prepare);
  const std::vector<std::string> k = split(keys.out, '\0');
  const std::vector<std::string> v = split(values.out, '\0');
  EXPECT_EQ(k.size(), v.size());
  std::map<std::string, std::string> byKey;
  for (std::size_t i = 0; i < std::min(k.size(), v.size()); ++i) byKey[k[i]] = v[i];
  Result r = values;
  r.out.clear();
  for (const std::string& key : walkOrder(root, k, post)) r.out += byKey[key] + '\0';
  return r;
}

// --printf prints each entry as find -printf does, byte for byte, with and
// without metadata, every option, and any thread count.
TEST_F(Cli, PrintfIsFinds) {
  const std::string& R = tree->root();
  const std::vector<std::string> formats = {
      "%p",
      "%P|%f|%h|%H|%d|%y|%Y|%l",
      "%s %m %M %n %U %G %u %g %i %T@ %C@ %TY-%Tm-%Td %k %b",
      "%-12f|%5d|%.3p|%#m|%%|\\t\\\\",
  };
  const std::vector<std::array<std::string, 4>> options = {
      {"", "", "", ""},
      {"--post", "", "-depth", "post"},
      {"--follow", "-L", "", ""},
      {"--maxdepth 1 --exclude 'a*'", "", "-maxdepth 1 -name 'a*' -prune -o", ""},
      {"--threads 4 --mindepth 2", "", "-mindepth 2", ""},
  };
  for (const std::string& f : formats) {
    for (const auto& [args, before, expr, post] : options) {
      SCOPED_TRACE(args + " --printf " + f);
      const Result want = findFormat(R, before, expr, f, !post.empty());
      const Result got = run(quote(program) + " " + args + " --printf " + quote(f + "\\0") + " " + quote(R));
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(split(got.err, '\n').size(), split(want.err, '\n').size()) << got.err << "\nfind: " << want.err;
    }
  }
}

// As nobody, in a directory that can be read but not searched: a format
// without metadata lists its entries, as find does; one with metadata
// reports them instead (status 1, as find's).
TEST(CliPrintf, WithoutMetadataAsFindAsNobody) {
  if (geteuid() != 0) WALK_SKIP("needs root, to change to the user nobody");
  Tree t({"d noexec", "f noexec/x", "f noexec/y", "f m", "dm noexec 0644"});
  const std::string prog = t.base() + "/walk-list";  // where nobody can run it
  ASSERT_EQ(run("cp " + quote(program) + " " + quote(prog)).status, 0);
  const std::string& R = t.root();
  const Result want = findFormat(R, "", "", "%p %y %d", false, becomeNobody);
  const Result got = run(quote(prog) + " --printf '%p %y %d\\0' " + quote(R), becomeNobody);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.err, "");
  // find prints the entries it can stat; walk-list the same, in the walk's order.
  const Result sizes = run(quote(prog) + " --printf '%p %s\\0' " + quote(R), becomeNobody);
  const Result findSizes = run("find " + quote(R) + " -printf '%p %s\\0'", becomeNobody);
  std::vector<std::string> a = split(sizes.out, '\0');
  std::vector<std::string> b = split(findSizes.out, '\0');
  ASSERT_EQ(a.size(), 3U) << sizes.out;
  EXPECT_TRUE(a[0].starts_with(R + " ") && a[1].starts_with(R + "/m ") && a[2].starts_with(R + "/noexec "));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(sizes.status, 1);
  EXPECT_EQ(findSizes.status, 1);
  EXPECT_EQ(sizes.err, "walk-list: lstat " + R + "/noexec/x: permission denied\nwalk-list: lstat " + R +
                           "/noexec/y: permission denied\n");
}

// A format's usage errors: status 2, the reason, nothing walked.
TEST(CliPrintf, BadFormats) {
  for (const std::string f : {"%z", "%", "abc%-5", "\\q", "x\\", "%Tq", "%F"}) {
    SCOPED_TRACE(f);
    const Result r = run(quote(program) + " --printf " + quote(f) + " /nonexistent");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("walk-list: invalid format: ", 0) == 0 || r.err.rfind("walk-list: unknown escape", 0) == 0 ||
                  r.err.find("format") != std::string::npos,
              true)
        << r.err;
    EXPECT_NE(r.err.find("Try 'walk-list --help'"), std::string::npos);
  }
}

// The metadata a format prints, and only then, is taken: one lstat (the
// root's) for names and types, every entry's for sizes; with threads, the
// workers take it ahead of the caller.
TEST_F(Cli, PrintfTakesMetadataOnlyToPrintIt) {
  if (run("command -v strace").status != 0) WALK_SKIP("strace is not installed");
  const std::string& R = tree->root();
  const std::size_t entries = split(run(quote(program) + " -0 " + quote(R)).out, '\0').size();
  auto lstats = [&](const std::string& args) {
    return traced("newfstatat,lstat,stat,statx", args + " " + quote(R), tree->base(), R).size();
  };
  EXPECT_EQ(lstats("--printf '%p %P %f %h %d %y\\n'"), 1U);
  EXPECT_EQ(lstats("--printf '%s\\n'"), entries);

  // Past the names the walk reads alone before it starts its workers, with
  // directories left to read ahead after that.
  std::vector<std::string> lines;
  for (int d = 0; d < 8; ++d) {
    const std::string top = "d" + std::to_string(d);
    lines.push_back("d " + top);
    for (int s = 0; s < 8; ++s) {
      const std::string sub = top + "/s" + std::to_string(s);
      lines.push_back("d " + sub);
      for (int f = 0; f < 64; ++f) lines.push_back("f " + sub + "/f" + std::to_string(f));
    }
  }
  Tree wide(lines);
  const std::string trace = wide.base() + "/trace";
  ASSERT_EQ(run("ASAN_OPTIONS=detect_leaks=0 strace -qq -f -y -e trace=newfstatat -o " + quote(trace) + " " + quote(program) +
                " --threads 4 --printf '%s\\n' " + quote(wide.root()) + " >/dev/null").status, 0);
  std::ifstream in(trace);
  std::set<std::string> callers;
  for (std::string l; std::getline(in, l);)
    if (l.find(wide.root() + "/") != std::string::npos) callers.insert(l.substr(0, l.find(' ')));
  EXPECT_GT(callers.size(), 1U) << "the lstats made by one thread";
}

// A chain deeper than any path the kernel takes is listed whole, line for
// line as find lists it, on one thread and on several.
TEST(CliDeep, ChainListedWholeAsFindListsIt) {
  Tree t;
  ASSERT_TRUE(testing_tree::makeChain(t.root(), 3000, "dir", "bottom"));
  const Result find = run("find " + quote(t.root()) + " -printf '%d %y %p\\n'");
  ASSERT_EQ(find.status, 0);
  ASSERT_EQ(std::count(find.out.begin(), find.out.end(), '\n'), 3002);
  for (const std::string threads : {"1", "4"}) {
    const Result r = run(quote(program) + " -j " + threads + " " + quote(t.root()));
    EXPECT_EQ(r.status, 0) << threads;
    EXPECT_TRUE(r.out == find.out) << threads << " threads: " << std::count(r.out.begin(), r.out.end(), '\n') << " lines";
  }
}

}  // namespace
