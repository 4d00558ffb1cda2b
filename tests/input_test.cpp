// What a caller hands the walk and gets back: roots of every form, failure
// values once moved, and the types that can stand for the file system.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakefs.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

std::string text(const walker::Error& e) {
  std::string s(e.format(nullptr, 0), '\0');
  e.format(s.data(), s.size());
  return s;
}

}  // namespace

// A root that is empty or holds a NUL names no file. It is visited once with
// EINVAL and no call is made: the kernel would take the path cut at its NUL,
// and every child's path would resolve to the root again, without end.
TEST(HostileRoot, IsVisitedOnceWithEinvalAndNoCall) {
  Tree t({"d a", "f a/x"});
  const std::vector<std::string> roots = {"", std::string(1, '\0'), t.root() + std::string(1, '\0') + "x",
                                          t.root() + std::string(1, '\0'), std::string("\0/", 2) + t.root()};
  for (const std::string& root : roots) {
    FaultFs fs(t.root());
    std::vector<std::string> texts;
    int n = 0;
    walker::Error err = walker::walkTree(root, [&](std::string_view p, const walker::FileInfo* info, walker::Error e) {
      EXPECT_EQ(p, root);
      EXPECT_EQ(p.data()[p.size()], '\0');
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(e.op(), walker::Op::lstat);
      EXPECT_EQ(e.errnum(), EINVAL);
      EXPECT_EQ(e.path(), root);
      texts.push_back(text(e));
      return ++n < 50 ? walker::Error() : walker::Error::stop();  // a walk that would never end, ended
    }, fs);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fs.log(), Lines{});
    if (root.empty()) {
      EXPECT_EQ(texts, Lines{"lstat \"\": invalid argument"});
    }
  }
}

// The root's name has every entry's guarantees: the last component, no
// separators, a NUL after it, valid during the visit; never a view into the
// caller's argument that runs on past the name.
TEST(RootName, IsTheLastComponentTerminated) {
  Tree t({"d a", "d a/b", "f a/b/x"});
  struct Case {
    std::string root;
    std::string name;
  } cases[] = {
      {t.root(), "root"},
      {t.root() + "/", "root"},
      {t.path("a/b//"), "b"},
      {t.path("a/b///"), "b"},
      {t.path("a/b/x"), "x"},
      {"/", "/"},
      {"//", "/"},
  };
  for (const Case& c : cases) {
    std::string arg = c.root + "tail";  // the argument runs on past the root
    const std::string_view root(arg.data(), c.root.size());
    int seen = 0;
    walker::walkTree(root, [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
      if (p != root) return walker::Error();
      ++seen;
      EXPECT_NE(info, nullptr) << c.root;
      if (info == nullptr) return walker::Error::stop();
      EXPECT_EQ(info->name, c.name) << c.root;
      EXPECT_EQ(info->name.data()[info->name.size()], '\0') << c.root;
      EXPECT_EQ(fnmatch(c.name.c_str(), info->name.data(), 0), 0) << c.root;
      return c.root.size() <= 2 ? walker::Error::stop() : walker::Error();  // "/": the root alone
    });
    EXPECT_EQ(seen, 1) << c.root;
  }
}

// The name still holds after the walk has made room in its path for the
// root's children (the buffer may have moved), for the whole visit.
TEST(RootName, SurvivesTheRootsOwnRead) {
  Tree t;
  for (int i = 0; i < 40; ++i) t.add("f " + std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
  walker::walkTree(t.root() + "///", [&](std::string_view p, const walker::FileInfo* info, walker::Error) {
    if (p == t.root() + "///") {
      EXPECT_EQ(std::string(info->name.data()), "root");
    }
    return walker::Error();
  });
}

// A moved-from Error is none in every respect, from either move.
TEST(Error, MovedFromReadsAsNone) {
  auto check = [](const walker::Error& e) {
    EXPECT_TRUE(e.isNone());
    EXPECT_FALSE(e);
    EXPECT_EQ(e.op(), walker::Op::none);
    EXPECT_EQ(e.errnum(), 0);
    EXPECT_TRUE(e.path().empty());
    EXPECT_EQ(text(e), "none");
  };
  walker::Error a = walker::Error::system(walker::Op::open, EACCES, "/etc/x");
  walker::Error b(std::move(a));
  check(a);  // NOLINT(bugprone-use-after-move): what a moved-from value reads is the point
  EXPECT_EQ(text(b), "open /etc/x: permission denied");
  walker::Error c;
  c = std::move(b);
  check(b);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.errnum(), EACCES);
  walker::Error m = walker::Error::message("stopped");
  walker::Error n = walker::Error::skipDir();
  n = std::move(m);
  check(m);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(n.path(), "stopped");
}

// What may stand for the file system: the six members, each noexcept and of
// exactly the walk's types.
namespace seams {
struct Good {
  int lstat(const char*, struct stat*) noexcept { return 0; }
  int openStrict(const char*) noexcept { return -1; }
  int openPlain(const char*) noexcept { return -1; }
  int probeStrict() noexcept { return -EINVAL; }
  long readDir(int, void*, std::size_t) noexcept { return 0; }
  int close(int) noexcept { return 0; }
};
struct Throwing : Good {
  long readDir(int, void*, std::size_t) { return 0; }
};
struct NoProbe {
  int lstat(const char*, struct stat*) noexcept { return 0; }
  int openStrict(const char*) noexcept { return -1; }
  int openPlain(const char*) noexcept { return -1; }
  long readDir(int, void*, std::size_t) noexcept { return 0; }
  int close(int) noexcept { return 0; }
};
struct WideRead : Good {
  long long readDir(int, void*, std::size_t) noexcept { return 0; }
};
struct ShortOpen : Good {
  short openPlain(const char*) noexcept { return -1; }
};
}  // namespace seams

static_assert(walker::FileSystem<walker::SystemFs>);
static_assert(walker::FileSystem<seams::Good>);
static_assert(walker::FileSystem<FaultFs>);
static_assert(!walker::FileSystem<seams::Throwing>);
static_assert(!walker::FileSystem<seams::NoProbe>);
static_assert(!walker::FileSystem<seams::WideRead>);
static_assert(!walker::FileSystem<seams::ShortOpen>);

// A failure's text, at every capacity from none to past its length: the
// full length returned, the text's first cap bytes written and nothing
// else, no terminator, not one byte past cap. Each buffer is exactly cap
// bytes on the heap, so that AddressSanitizer sees a byte written past it;
// a second one with room behind it checks the same without the sanitizer.
namespace errtext {

using walker::Error;
using walker::Op;

struct Case {
  Error err;
  std::string text;
};

std::vector<Case> cases() {
  const std::string page = "/etc/" + std::string(4096 - 5, 'p');  // 4,096 bytes
  const std::string longer = "/etc/" + std::string(9000, 'q') + "/z";
  const std::string odd("a\0b\n\xff\x01%v\"\\", 10);
  std::vector<Case> out;
  auto add = [&](Error e, std::string text) { out.push_back({std::move(e), std::move(text)}); };
  add(Error(), "none");
  add(Error::skipDir(), "skip directory");
  add(Error::stop(), "stop");
  add(Error::system(Op::lstat, ENOENT, "/etc/a/b"), "lstat /etc/a/b: no such file or directory");
  add(Error::system(Op::open, EACCES, "/etc/ssl/private"), "open /etc/ssl/private: permission denied");
  add(Error::system(Op::read, EIO, "/etc"), "read /etc: input/output error");
  add(Error::system(Op::close, EBADF, "/x"), "close /x: bad file descriptor");
  add(Error::system(Op::loop, ELOOP, "/t/a/up", 3), "loop /t/a/up: too many levels of symbolic links");
  add(Error::system(Op::lstat, EINVAL, ""), "lstat \"\": invalid argument");
  add(Error::system(Op::open, ENOMEM, "/"), "open /: cannot allocate memory");
  add(Error::message("boom"), "boom");
  add(Error::message(""), "");
  add(Error::message(odd), odd);
  add(Error::message(longer), longer);
  // Error numbers without a name read as their number.
  add(Error::system(Op::read, 4242, "/etc"), "read /etc: error 4242");
  add(Error::system(Op::read, -7, "/etc"), "read /etc: error -7");
  add(Error::system(Op::read, INT_MAX, "/etc"), "read /etc: error 2147483647");
  add(Error::system(Op::read, INT_MIN, "/etc"), "read /etc: error -2147483648");
  // An operation without a name leaves it out.
  add(Error::system(Op::none, EACCES, "/x"), "/x: permission denied");
  add(Error::system(static_cast<Op>(200), EACCES, "/x"), "/x: permission denied");
  // Paths of a page and more, and bytes that are not text.
  add(Error::system(Op::lstat, ENAMETOOLONG, page), "lstat " + page + ": file name too long");
  add(Error::system(Op::open, ENAMETOOLONG, page + "x"), "open " + page + "x: file name too long");
  add(Error::system(Op::read, EIO, longer), "read " + longer + ": input/output error");
  add(Error::system(Op::open, EACCES, odd), "open " + odd + ": permission denied");
  return out;
}

}  // namespace errtext

TEST(ErrorText, EveryCapacityWritesThePrefixAndNoMore) {
  constexpr std::size_t guard = 32;
  constexpr char fill = '\xa5';
  for (const errtext::Case& c : errtext::cases()) {
    const std::string& full = c.text;
    ASSERT_EQ(c.err.format(nullptr, 0), full.size()) << full.substr(0, 80);
    EXPECT_EQ(c.err.message(), full);
    EXPECT_EQ(text(c.err), full);
    std::size_t wrong = 0;
    for (std::size_t cap = 0; cap <= full.size() + 3; ++cap) {
      const std::size_t kept = std::min(cap, full.size());
      const std::string_view prefix(full.data(), kept);
      std::unique_ptr<char[]> exact(new char[cap]);
      std::memset(exact.get(), fill, cap);
      std::vector<char> room(cap + guard, fill);
      const std::size_t n = c.err.format(exact.get(), cap);
      const std::size_t m = c.err.format(room.data(), cap);
      const bool ok = n == full.size() && m == full.size() && std::string_view(exact.get(), kept) == prefix &&
                      std::string_view(room.data(), kept) == prefix &&
                      std::all_of(exact.get() + kept, exact.get() + cap, [](char b) { return b == fill; }) &&
                      std::all_of(room.begin() + static_cast<std::ptrdiff_t>(kept), room.end(),
                                  [](char b) { return b == fill; });
      if (!ok && wrong++ < 3) ADD_FAILURE() << "capacity " << cap << " of " << full.size() << ": " << full.substr(0, 80);
    }
    EXPECT_EQ(wrong, 0u) << full.substr(0, 80);
  }
}

// writeLine's line around the size of its stack buffer (8 KiB), with the
// text before, across and after that mark: the whole line, in one write.
// Each write through a SOCK_SEQPACKET socket is one message.
TEST(ErrorText, WriteLineAroundItsBufferIsOneWholeWrite) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const int room = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::string buf(1 << 16, '\0');
  auto messages = [&](std::string_view format, const walker::Error& err) {
    walker::writeLine(sv[0], format, err);
    Lines out;
    for (ssize_t n; (n = recv(sv[1], buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT)) > 0;)
      out.emplace_back(buf.data(), std::min(buf.size(), static_cast<std::size_t>(n)));
    return out;
  };
  const std::size_t lens[] = {0, 1, 2, 4093, 4096, 8183, 8184, 8185, 8186, 8187, 8188, 9000};
  const std::size_t pres[] = {0, 1, 8185, 8186, 8191, 8192, 8193};
  for (std::size_t pre : pres) {
    for (std::size_t len : lens) {
      const std::string msg(len, 'm');
      const walker::Error err = walker::Error::message(msg);
      const std::string format = std::string(pre, 'x') + "%v|tail\n";
      EXPECT_EQ(messages(format, err), Lines{std::string(pre, 'x') + msg + "|tail\n"}) << pre << " " << len;
      if (len != 0) {  // an empty write is no message
        EXPECT_EQ(messages("%v%v", err), Lines{msg + msg}) << len;
      }
    }
    std::string path(pre + 1, 'p');
    path[0] = '/';
    const walker::Error sys = walker::Error::system(walker::Op::open, EACCES, path);
    EXPECT_EQ(messages("E: %v\n", sys), Lines{"E: open /" + std::string(pre, 'p') + ": permission denied\n"}) << pre;
  }
  close(sv[0]);
  close(sv[1]);
}

// An Error moved onto itself keeps what it holds; one assigned over frees
// its old text (LeakSanitizer would see it lost) and reads as the new one; a
// moved-from one takes a new failure; swapped ones trade everything.
TEST(ErrorText, ReassignedSelfMovedAndSwapped) {
  using walker::Error;
  using walker::Op;
  Error e = Error::system(Op::open, EACCES, "/a", 4);
  Error& alias = e;
  e = std::move(alias);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.op(), Op::open);
  EXPECT_EQ(e.errnum(), EACCES);
  EXPECT_EQ(e.code(), std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(e.depth(), 4u);
  EXPECT_EQ(e.path(), "/a");
  EXPECT_EQ(text(e), "open /a: permission denied");
  e = Error::system(Op::read, EIO, "/b");
  EXPECT_EQ(text(e), "read /b: input/output error");
  EXPECT_EQ(e.depth(), 0u);
  e = Error::stop();
  EXPECT_TRUE(e.isStop());
  EXPECT_TRUE(e.path().empty());
  EXPECT_EQ(e.code(), std::error_code());
  EXPECT_EQ(text(e), "stop");
  Error a = Error::message("first");
  Error b = std::move(a);
  a = Error::system(Op::lstat, ENOENT, "/c", 2);  // NOLINT(bugprone-use-after-move): reuse is the point
  EXPECT_EQ(text(a), "lstat /c: no such file or directory");
  std::swap(a, b);
  EXPECT_EQ(text(a), "first");
  EXPECT_EQ(a.code(), std::error_code());
  EXPECT_EQ(text(b), "lstat /c: no such file or directory");
  EXPECT_EQ(b.depth(), 2u);
  Error s = Error::skipDir();
  std::swap(s, b);
  EXPECT_TRUE(b.isSkipDir());
  EXPECT_EQ(text(s), "lstat /c: no such file or directory");
}
