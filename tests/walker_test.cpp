// The walk on real fixture trees: the visits, their order and the
// operations made, the root's cases, the visitor's results and deep paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <climits>

#include "fakefs.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::Tree;
using testing_tree::visits;
using Lines = std::vector<std::string>;

struct OrderCase {
  const char* name;
  Lines tree;
  Lines expected;
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, VisitsEachEntryOnceInByteOrder) {
  Tree t(GetParam().tree);
  EXPECT_EQ(visits(t.root()), GetParam().expected);
}

const std::string longA(255, 'a');
const std::string longB(254, 'a');

INSTANTIATE_TEST_SUITE_P(
    Trees, Order,
    ::testing::Values(
        OrderCase{"upper_before_lower",
                  {"d a", "f a/x", "f B", "f b"},
                  {"R d", "R/B f", "R/a d", "R/a/x f", "R/b f"}},
        OrderCase{"dot_names_and_empty_dir",
                  {"f .hidden", "d .d", "d empty", "f ..x"},
                  {"R d", "R/..x f", "R/.d d", "R/.hidden f", "R/empty d"}},
        OrderCase{"any_byte_but_slash",
                  {"f \xff", "f a\nb", "f \x01", "f a", "f ab", "f a b"},
                  {"R d", "R/\x01 f", "R/a f", "R/a\nb f", "R/a b f", "R/ab f", "R/\xff f"}},
        OrderCase{"prefixes_longer_than_eight_bytes",
                  {"f abcdefghij", "f abcdefgh", "f abcdefghi", "f abcdefgh\xff", "f abcdefgZ", "f abcdefg"},
                  {"R d", "R/abcdefg f", "R/abcdefgZ f", "R/abcdefgh f", "R/abcdefghi f", "R/abcdefghij f",
                   "R/abcdefgh\xff f"}},
        OrderCase{"names_of_255_bytes",
                  {"d " + longA, "f " + longA + "/" + longB, "f " + longB},
                  {"R d", "R/" + longB + " f", "R/" + longA + " d", "R/" + longA + "/" + longB + " f"}},
        OrderCase{"links_are_not_followed",
                  {"d a", "f a/x", "l link a", "l dangling nowhere", "l up ..", "p fifo"},
                  {"R d", "R/a d", "R/a/x f", "R/dangling l", "R/fifo p", "R/link l", "R/up l"}},
        OrderCase{"each_subtree_before_the_next_name",
                  {"d a", "d a/b", "f a/b/c", "f a/z", "f a0"},
                  {"R d", "R/a d", "R/a/b d", "R/a/b/c f", "R/a/z f", "R/a0 f"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Operations, ExactSequenceOneHandleAtATime) {
  Tree t({"d a", "f a/x", "f B", "l l a"});
  FaultFs fs(t.root());
  visits(t.root(), &fs);
  EXPECT_EQ(fs.log(), (Lines{"lstat R", "open R", "read R", "read R", "close R",  //
                             "lstat R/B",                                          //
                             "lstat R/a", "open R/a", "read R/a", "read R/a", "close R/a", "lstat R/a/x",
                             "lstat R/l"}));
  EXPECT_EQ(fs.openMost(), 1u);
  EXPECT_EQ(fs.openNow(), 0u);
}

TEST(Root, Cases) {
  Tree t({"d dir", "f dir/x", "f file", "l link dir"});
  struct {
    std::string root;
    Lines expected;
  } cases[] = {
      {t.path("missing"), {"R - !lstat:ENOENT"}},
      {t.path("file"), {"R f"}},
      {t.path("link"), {"R l"}},                          // the link itself, not its target
      {t.path("file/x"), {"R - !lstat:ENOTDIR"}},         // a path through a file
      {"", {"R - !lstat:EINVAL"}},                        // names no file: no call made
  };
  for (const auto& c : cases) EXPECT_EQ(visits(c.root), c.expected) << c.root;
}

TEST(Root, TrailingSeparatorIsNotDoubled) {
  Tree t({"d a", "f a/x"});
  std::vector<std::string> paths;
  walker::walkTree(t.root() + "/", [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
    paths.emplace_back(p);
    EXPECT_EQ(p.data()[p.size()], '\0');  // the view is terminated in place
    if (paths.size() == 1) {
      EXPECT_EQ(info->name, "root");
    } else if (paths.size() == 2) {
      EXPECT_EQ(info->name, "a");
    }
    return walker::Error();
  });
  EXPECT_EQ(paths, (Lines{t.root() + "/", t.root() + "/a", t.root() + "/a/x"}));
}

// The root "/", walked in a child chrooted into a fixture: its children
// are "/a", not "//a", and the root's name is "/".
TEST(Root, SlashHasNoDoubledSeparator) {
  if (geteuid() != 0) WALK_SKIP("needs root to chroot into a fixture");
  Tree t({"d a", "f a/x", "f b", "l c a"});
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) {
    if (chroot(t.root().c_str()) != 0 || chdir("/") != 0) _exit(3);
    std::string out;
    walker::Error err = walker::walkTree("/", [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
      out += std::string(p) + " named " + (info != nullptr ? std::string(info->name) : "?") + "\n";
      return walker::Error();
    });
    return err ? out + "walk failed\n" : out;
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  EXPECT_EQ(r.out, "/ named /\n/a named a\n/a/x named x\n/b named b\n/c named c\n");
}

// FileInfo::name is the last component of the visited path, for every
// entry, also for a directory whose long name makes the walk's path buffer
// grow while its names are read (the name views that buffer).
struct NameCase {
  const char* name;
  Lines tree;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class InfoName : public ::testing::TestWithParam<NameCase> {};

TEST_P(InfoName, IsTheLastComponentOfThePath) {
  Tree t(GetParam().tree);
  Lines wrong;
  walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
    const std::string_view last = p.substr(p.rfind('/') + 1);
    if (info != nullptr && info->name != last) wrong.push_back(std::string(p) + " named " + std::string(info->name));
    return walker::Error();
  });
  EXPECT_EQ(wrong, Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Names, InfoName,
    ::testing::Values(NameCase{"short_names", {"d a", "f a/x", "f b"}},
                      NameCase{"first_directory_with_a_long_name", {"d " + longA, "f " + longA + "/x"}},
                      NameCase{"long_names_at_each_level",
                               {"d " + longA, "d " + longA + "/" + longB, "d " + longA + "/" + longB + "/" + longA,
                                "f " + longA + "/" + longB + "/" + longA + "/x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the visitor returns at one entry, and what the walk does then.
struct ResultCase {
  const char* name;
  const char* at;  // the visit, as described, that returns the result
  int result;      // 0 failure, 1 skipDir, 2 stop
  Lines expected;
  const char* lastCall;  // the last operation the walk may make
  Lines tree = {"d a", "f a/x", "f a/y", "f B", "f b"};
  friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }
};

class VisitorResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(VisitorResult, DecidesWhatComesNext) {
  const ResultCase& c = GetParam();
  Tree t(c.tree);
  FaultFs fs(t.root());
  Lines seen;
  walker::Error err = walker::walkTree(
      t.root(),
      [&](std::string_view p, const walker::FileInfo* info, walker::Error walkErr) {
        seen.push_back(testing_tree::describe(t.root(), p, info, walkErr));
        if (seen.back() != c.at) return walker::Error();
        if (c.result == 0) return walker::Error::message("visitor says no");
        return c.result == 1 ? walker::Error::skipDir() : walker::Error::stop();
      },
      fs);
  EXPECT_EQ(seen, c.expected);
  EXPECT_EQ(fs.log().back(), c.lastCall);
  EXPECT_EQ(static_cast<bool>(err), c.result == 0);
  if (c.result == 0) {
    EXPECT_EQ(err.path(), "visitor says no");
  } else {
    EXPECT_TRUE(err.isNone()) << "neither signal leaves the walk";
  }
  EXPECT_EQ(fs.openNow(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Results, VisitorResult,
    ::testing::Values(
        ResultCase{"failure_at_directory_ends_walk", "R/a d", 0, {"R d", "R/B f", "R/a d"}, "close R/a"},
        ResultCase{"failure_at_file_ends_walk", "R/B f", 0, {"R d", "R/B f"}, "lstat R/B"},
        ResultCase{"failure_at_root_ends_walk", "R d", 0, {"R d"}, "close R"},
        ResultCase{"stop_ends_walk_without_failure", "R/a/x f", 2, {"R d", "R/B f", "R/a d", "R/a/x f"},
                   "lstat R/a/x"},
        ResultCase{"skip_dir_skips_its_contents", "R/a d", 1, {"R d", "R/B f", "R/a d", "R/b f"}, "lstat R/b"},
        ResultCase{"skip_at_file_skips_rest_of_parent", "R/a/x f", 1, {"R d", "R/B f", "R/a d", "R/a/x f", "R/b f"},
                   "lstat R/b"},
        ResultCase{"skip_at_root_file_level_ends_walk", "R/B f", 1, {"R d", "R/B f"}, "lstat R/B"},
        ResultCase{"stop_at_directory_ends_walk_before_its_contents", "R/a d", 2, {"R d", "R/B f", "R/a d"},
                   "close R/a"},
        ResultCase{"stop_at_root_ends_walk", "R d", 2, {"R d"}, "close R"},
        ResultCase{"stop_at_last_entry", "R/b f", 2, {"R d", "R/B f", "R/a d", "R/a/x f", "R/a/y f", "R/b f"},
                   "lstat R/b"},
        // skipDir() at the last child of a directory skips what is left of
        // it (nothing for a file, its contents for a directory), never the
        // parent's next siblings.
        ResultCase{"skip_at_last_file", "R/a/y f", 1, {"R d", "R/a d", "R/a/x f", "R/a/y f", "R/b f"}, "lstat R/b",
                   {"d a", "f a/x", "f a/y", "f b"}},
        ResultCase{"skip_at_last_directory", "R/a/y d", 1, {"R d", "R/a d", "R/a/x f", "R/a/y d", "R/b f"},
                   "lstat R/b", {"d a", "f a/x", "d a/y", "f a/y/z", "f b"}},
        ResultCase{"skip_at_last_directory_empty", "R/a/y d", 1, {"R d", "R/a d", "R/a/x f", "R/a/y d", "R/b f"},
                   "lstat R/b", {"d a", "f a/x", "d a/y", "f b"}},
        ResultCase{"skip_at_last_child_deep_below_last_children", "R/a/b/c/y f", 1,
                   {"R d", "R/a d", "R/a/b d", "R/a/b/c d", "R/a/b/c/x f", "R/a/b/c/y f", "R/a/b/d f", "R/a/e f",
                    "R/f f"},
                   "lstat R/f", {"d a", "d a/b", "d a/b/c", "f a/b/c/x", "f a/b/c/y", "f a/b/d", "f a/e", "f f"}},
        ResultCase{"skip_at_last_directory_deep_below_last_children", "R/a/b/c d", 1,
                   {"R d", "R/a d", "R/a/b d", "R/a/b/c d", "R/a/d f", "R/e f"}, "lstat R/e",
                   {"d a", "d a/b", "d a/b/c", "f a/b/c/x", "f a/d", "f e"}},
        ResultCase{"skip_at_roots_only_child_a_file", "R/only f", 1, {"R d", "R/only f"}, "lstat R/only",
                   {"f only"}},
        ResultCase{"skip_at_roots_only_child_a_directory", "R/only d", 1, {"R d", "R/only d"}, "close R/only",
                   {"d only", "f only/x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A chain of directories whose paths pass what the kernel accepts, made
// with relative mkdirat: every entry within the limit is visited with its
// metadata, the first past it with ENAMETOOLONG, and the walk goes on.
TEST(Depth, PathsPastTheKernelLimit) {
  Tree t({"f z"});
  const std::string name(200, 'd');
  int fd = open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    close(openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  close(fd);

  std::size_t tooLong = 0, seen = 0;
  std::string last;
  FaultFs fs(t.root());
  walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo* info, const walker::Error& walkErr) {
    ++seen;
    last = std::string(p);
    if (p.size() < PATH_MAX) {
      EXPECT_TRUE(info != nullptr && !walkErr) << p.size();
    } else {
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(walkErr.errnum(), ENAMETOOLONG);
      ++tooLong;
    }
    return walker::Error();
  }, fs);
  EXPECT_EQ(tooLong, 1u);
  EXPECT_GT(seen, 40u);
  EXPECT_EQ(last, t.path("z"));
  EXPECT_LE(fs.openMost(), 1u);
  EXPECT_EQ(fs.openNow(), 0u);
}

// At the limit exactly: a chain made with relative mkdirat down to a
// directory D whose children's names put their paths at 4,095 bytes (the
// longest the kernel takes, its terminator making 4,096) and at 4,096.
// The directory at 4,095 is opened and read; its child, past the limit,
// and the file at 4,096 are visited with ENAMETOOLONG.
TEST(Depth, PathsAtTheKernelLimitExactly) {
  Tree t({"f z"});
  const std::string link(200, 'c');
  Lines expected = {"R d"};
  std::string rel = "R";
  int fd = open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t len = t.root().size();
  while (len + 256 < PATH_MAX) {
    ASSERT_EQ(mkdirat(fd, link.c_str(), 0755), 0);
    int next = openat(fd, link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    len += 1 + link.size();
    rel += "/" + link;
    expected.push_back(rel + " d");
  }
  const std::string atMost(PATH_MAX - 1 - len - 1, 'e'), past(PATH_MAX - len - 1, 'f');
  ASSERT_EQ(mkdirat(fd, atMost.c_str(), 0755), 0);
  int last = openat(fd, atMost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(mknodat(last, "x", S_IFREG | 0644, 0), 0);
  close(last);
  ASSERT_EQ(mknodat(fd, past.c_str(), S_IFREG | 0644, 0), 0);
  close(fd);
  expected.insert(expected.end(), {rel + "/" + atMost + " d", rel + "/" + atMost + "/x - !lstat:ENAMETOOLONG",
                                   rel + "/" + past + " - !lstat:ENAMETOOLONG", "R/z f"});

  FaultFs fs(t.root());
  EXPECT_EQ(visits(t.root(), &fs), expected);
  EXPECT_EQ(t.root().size() + (rel + "/" + atMost).size() - 1, PATH_MAX - 1u);
  EXPECT_LE(fs.openMost(), 1u);
  EXPECT_EQ(fs.openNow(), 0u);
}

// The messages that writeLine sends through a SOCK_SEQPACKET socket, where
// each write is one message: a line written in two writes arrives as two.
Lines messages(std::string_view format, const walker::Error& err) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {"no socket pair"};
  const int room = 1 << 20;  // for the longest line, which goes out whole
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  walker::writeLine(sv[0], format, err);
  close(sv[0]);
  Lines out;
  std::string buf(1 << 16, '\0');
  for (ssize_t n; (n = recv(sv[1], buf.data(), buf.size(), MSG_TRUNC)) > 0;)
    out.emplace_back(buf.data(), std::min(buf.size(), static_cast<std::size_t>(n)));
  close(sv[1]);
  return out;
}

TEST(Report, OneLineInOneWrite) {
  const std::string longPath = "/etc/" + std::string(9000, 'p');
  struct {
    walker::Error err;
    std::string expected;
  } cases[] = {
      {walker::Error::message("boom"), "Err: boom\n"},
      {walker::Error::system(walker::Op::open, EACCES, "/etc/ssl/private"),
       "Err: open /etc/ssl/private: permission denied\n"},
      {walker::Error::system(walker::Op::lstat, ENOENT, "/etc/a/b"), "Err: lstat /etc/a/b: no such file or directory\n"},
      {walker::Error::system(walker::Op::read, 4242, "/etc"), "Err: read /etc: error 4242\n"},
      {walker::Error::system(walker::Op::lstat, ENAMETOOLONG, longPath),
       "Err: lstat " + longPath + ": file name too long\n"},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 16);
    walker::writeLine(p[1], "Err: %v\n", c.err);
    close(p[1]);
    std::string got(c.expected.size() + 16, '\0');
    ssize_t n = read(p[0], got.data(), got.size());  // one read sees one whole write
    close(p[0]);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(messages("Err: %v\n", c.err), Lines{c.expected});
  }
}

// Only "%v" stands for the failure's text: every other "%" sequence, a "%"
// at the end and the text around are written as they stand, each "%v" is
// replaced, and the text put in is not read for placeholders again. Each
// line arrives as one message.
TEST(Report, OnlyPercentVIsReplaced) {
  struct {
    const char* format;
    walker::Error err;
    std::string expected;
  } cases[] = {
      {"Err: %v\n", walker::Error::message("boom"), "Err: boom\n"},
      {"%v", walker::Error::message("boom"), "boom"},
      {"[%v]", walker::Error::message("boom"), "[boom]"},
      {"%v%v\n", walker::Error::message("boom"), "boomboom\n"},
      {"%v, then %v\n", walker::Error::message("boom"), "boom, then boom\n"},
      {"100%% sure: %v\n", walker::Error::message("boom"), "100%% sure: boom\n"},
      {"%s %x %d %V: %v\n", walker::Error::message("boom"), "%s %x %d %V: boom\n"},
      {"%v ends in %", walker::Error::message("boom"), "boom ends in %"},
      {"%", walker::Error::message("boom"), "%"},
      {"no placeholder\n", walker::Error::message("boom"), "no placeholder\n"},
      {"Err: %v\n", walker::Error::message("50%v off"), "Err: 50%v off\n"},
      {"Err: %v\n", walker::Error::system(walker::Op::open, EACCES, "/etc/%s%v"),
       "Err: open /etc/%s%v: permission denied\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(messages(c.format, c.err), Lines{c.expected}) << c.format;
}

TEST(Report, ErrorValues) {
  walker::Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.isNone());
  walker::Error e = walker::Error::system(walker::Op::close, EIO, "/x");
  walker::Error moved = std::move(e);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(e);  // NOLINT(bugprone-use-after-move): a moved-from error is none
  EXPECT_EQ(moved.op(), walker::Op::close);
  EXPECT_EQ(moved.errnum(), EIO);
  char small[5];
  EXPECT_EQ(moved.format(small, sizeof small), std::string_view("close /x: input/output error").size());
  EXPECT_EQ(std::string_view(small, 5), "close");
  EXPECT_FALSE(walker::Error::skipDir());
  EXPECT_FALSE(walker::Error::stop());
}

// A plain reference for real trees: recursion, readdir, std::sort of
// std::string names, lstat, no links followed.
void referenceWalk(const std::string& path, Lines& out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    out.push_back(path + " !" + testing_tree::errName(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(path);
    return;
  }
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    out.push_back(path + " !" + testing_tree::errName(errno));
    return;
  }
  Lines names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  out.push_back(path);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) referenceWalk(path == "/" ? "/" + n : path + "/" + n, out);
}

TEST(Reference, RealSystemTreesMatchAPlainWalk) {
  for (const std::string root : {"/etc", "/usr/include", "/usr/share/zoneinfo"}) {
    Lines expected, got;
    referenceWalk(root, expected);
    walker::walkTree(root, [&](std::string_view p, const walker::FileInfo*, const walker::Error& walkErr) {
      got.push_back(std::string(p) + (walkErr ? " !" + testing_tree::errName(walkErr.errnum()) : ""));
      return walker::Error();
    });
    EXPECT_EQ(got, expected) << root;
  }
}

// The name in fileInfo views the walk's path buffer, which grows as paths
// lengthen: at every length of a directory's name, the name seen is its own.
TEST(Names, InfoNameIsTheLastComponentAtEveryLength) {
  Lines tree;
  for (std::size_t len = 1; len <= 255; ++len) tree.push_back("d " + std::string(len, 'd'));
  Tree t(tree);
  Lines wrong;
  walker::walkTree(t.root(), [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
    if (info == nullptr || !p.ends_with(std::string("/").append(info->name))) wrong.emplace_back(p);
    return walker::Error();
  });
  EXPECT_EQ(wrong, Lines{});
}
