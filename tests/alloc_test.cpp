// Every allocation of the walk made to fail in turn. The test links with
// --wrap=malloc,realloc: the walk's buffers grow by std::realloc inside
// templates instantiated in this translation unit, and failures copy their
// path with malloc in the library, so both calls come here. Under
// AddressSanitizer the real calls are its own, and an allocation that
// failed but was written through anyway is reported as an overflow.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stress.hpp"
#include "tree.hpp"

extern "C" void* __real_malloc(std::size_t n);
extern "C" void* __real_realloc(void* p, std::size_t n);

namespace {
bool armed = false;  // count (and fail) only during the walk
long calls = 0;
long failAt = 0;  // the call to fail, from 1; 0 for none
}  // namespace

static bool fails() {
  if (!armed) return false;
  return ++calls == failAt;
}

extern "C" void* __wrap_malloc(std::size_t n) { return fails() ? nullptr : __real_malloc(n); }
extern "C" void* __wrap_realloc(void* p, std::size_t n) { return fails() ? nullptr : __real_realloc(p, n); }

namespace {

using Lines = std::vector<std::string>;

struct WalkRun {
  Lines visits;
  long allocations = 0;
  bool failed = false;
  int openNow = 0;
  int openMost = 0;
};

// With options, the walk that takes them (which keeps more per directory).
WalkRun walkFailing(const std::string& root, long at, const walker::Options* options = nullptr) {
  WalkRun r;
  r.visits.reserve(64);
  testing_tree::CountingFs fs;  // allocates nothing
  calls = 0;
  failAt = at;
  armed = true;
  auto visit = [&](std::string_view p, const walker::FileInfo* info, walker::Error e) {
    armed = false;  // what the test itself allocates is not the walk's
    r.visits.push_back(testing_tree::describe(root, p, info, e));
    armed = true;
    return walker::Error();
  };
  walker::Error err = options != nullptr ? walker::walkTree(root, visit, *options, fs) : walker::walkTree(root, visit, fs);
  armed = false;
  r.allocations = calls;
  r.failed = static_cast<bool>(err);
  r.openNow = fs.openNow;
  r.openMost = fs.openMost;
  return r;
}

std::string pathOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// The clean walk as it reads when the allocation for the entry in line
// failed: that entry visited with the failure, nothing below it, the rest
// unchanged. A root that fails has nothing else.
Lines expectedWith(const Lines& clean, const std::string& line) {
  const std::string path = pathOf(line);
  if (path == "R") return {line};
  Lines out;
  for (const std::string& l : clean) {
    const std::string p = pathOf(l);
    if (p == path) out.push_back(line);
    else if (p.compare(0, path.size() + 1, path + "/") != 0) out.push_back(l);
  }
  return out;
}

}  // namespace

// With options: each directory visited after its contents (so that a
// failed one's single visit takes its subtree's place), in reverse order.
struct Reverse {
  bool operator()(std::string_view a, std::string_view b) const { return a > b; }
} reverse;

TEST(AllocationFailure, EachOneIsItsEntrysEnomemAndTheWalkGoesOn) {
  walker::Options post;
  post.dirVisit = walker::DirVisit::post;
  post.order = walker::Order::custom;
  post.less = reverse;
  // Names long enough that the path and the slots grow at each level.
  const std::string n(150, 'n');
  testing_tree::Tree t({"d a", "f a/x", "d a/" + n, "d a/" + n + "/" + n, "f a/" + n + "/" + n + "/" + n, "f B",
                        "d c", "f c/z", "l l a", "d e"});
  for (int i = 0; i < 40; ++i) t.add("f c/" + std::to_string(i) + n);
  const walker::Options* const modes[] = {nullptr, &post};
  for (const walker::Options* options : modes) {
  for (const std::string& root : {t.root(), t.root() + "//"}) {
    const WalkRun clean = walkFailing(root, 0, options);
    ASSERT_FALSE(clean.failed);
    ASSERT_GT(clean.visits.size(), 50u);
    // The wrap is in place: the walk's own growth came through it.
    ASSERT_GE(clean.allocations, 5) << root;
    for (long k = 1; k <= clean.allocations; ++k) {
      const WalkRun r = walkFailing(root, k, options);
      EXPECT_FALSE(r.failed) << root << " allocation " << k;
      EXPECT_EQ(r.openNow, 0) << root << " allocation " << k;
      EXPECT_LE(r.openMost, 1) << root << " allocation " << k;
      Lines enomem;
      for (const std::string& l : r.visits)
        if (l.find(":ENOMEM") != std::string::npos) enomem.push_back(l);
      ASSERT_EQ(enomem.size(), 1u) << root << " allocation " << k;
      EXPECT_EQ(r.visits, expectedWith(clean.visits, enomem[0])) << root << " allocation " << k;
    }
  }
  }
}

// With metadata taken as each directory is read, the room for it that
// cannot be had leaves the names it was for to be looked up as their
// visits come: those allocations fail no entry, and the visits are the
// clean walk's. Every other one is its entry's ENOMEM, as above.
TEST(AllocationFailure, MetadataAsReadWithoutRoomTakenAtTheVisit) {
  walker::Options asRead{.lookup = walker::Lookup::handle};
  asRead.statAsRead = true;
  testing_tree::Tree t({"d a", "f a/x", "d a/b", "f a/b/y", "f B", "d c", "f c/z"});
  for (int i = 0; i < 200; ++i) t.add("f c/" + std::to_string(i) + std::string(40, 'n'));
  const WalkRun clean = walkFailing(t.root(), 0, &asRead);
  ASSERT_FALSE(clean.failed);
  ASSERT_EQ(clean.visits, walkFailing(t.root(), 0).visits);
  long unseen = 0;
  for (long k = 1; k <= clean.allocations; ++k) {
    const WalkRun r = walkFailing(t.root(), k, &asRead);
    EXPECT_FALSE(r.failed) << "allocation " << k;
    Lines enomem;
    for (const std::string& l : r.visits)
      if (l.find(":ENOMEM") != std::string::npos) enomem.push_back(l);
    ASSERT_LE(enomem.size(), 1u) << "allocation " << k;
    if (enomem.empty()) {
      ++unseen;
      EXPECT_EQ(r.visits, clean.visits) << "allocation " << k;
    } else {
      EXPECT_EQ(r.visits, expectedWith(clean.visits, enomem[0])) << "allocation " << k;
    }
  }
  EXPECT_GE(unseen, 1) << "no allocation was the metadata's";
}

namespace {

// The messages writeLine sends through a SOCK_SEQPACKET socket, where each
// write is one message; the allocations it made, the first one failed if
// asked.
struct Sent {
  Lines lines;
  long allocations = 0;
};
Sent writeLineFailing(std::string_view format, const walker::Error& err, bool fail) {
  Sent s;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {{"no socket pair"}};
  const int room = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  calls = 0;
  failAt = fail ? 1 : 0;
  armed = true;
  walker::writeLine(sv[0], format, err);
  armed = false;
  s.allocations = calls;
  close(sv[0]);
  std::string buf(1 << 16, '\0');
  for (ssize_t n; (n = recv(sv[1], buf.data(), buf.size(), MSG_TRUNC)) > 0;)
    s.lines.emplace_back(buf.data(), std::min(buf.size(), static_cast<std::size_t>(n)));
  close(sv[1]);
  return s;
}

}  // namespace

// A failure whose path cannot be stored (no memory for its copy) reads "?"
// for it, in path(), the text and writeLine's line, an empty path too, a
// message's text as well; it keeps its operation, number and depth, and
// so does the Error it moves to.
TEST(AllocationFailure, AFailureWithoutItsPathReadsQuestionMark) {
  using walker::Op;
  const struct {
    Op op;
    int errnum;
    std::string path;
    std::string text;
  } cases[] = {
      {Op::open, EACCES, "/etc/ssl/private", "open ?: permission denied"},
      {Op::lstat, EINVAL, "", "lstat ?: invalid argument"},
      {Op::read, ENOMEM, "/" + std::string(5000, 'p'), "read ?: cannot allocate memory"},
      {Op::loop, ELOOP, "/t/up", "loop ?: too many levels of symbolic links"},
      {Op::message, 0, "boom", "?"},
      {Op::message, 0, "", "?"},
  };
  for (const auto& c : cases) {
    calls = 0;
    failAt = 1;
    armed = true;
    walker::Error e = c.op == Op::message ? walker::Error::message(c.path) : walker::Error::system(c.op, c.errnum, c.path, 7);
    armed = false;
    EXPECT_EQ(calls, 1) << c.text;  // the copy was asked for, and refused
    auto check = [&](const walker::Error& err) {
      EXPECT_TRUE(err) << c.text;
      EXPECT_EQ(err.op(), c.op) << c.text;
      EXPECT_EQ(err.errnum(), c.errnum) << c.text;
      EXPECT_EQ(err.depth(), c.op == Op::message ? 0u : 7u) << c.text;
      EXPECT_EQ(err.path(), "?") << c.text;
      EXPECT_EQ(err.message(), c.text);
      std::string out(c.text.size() + 8, '#');
      EXPECT_EQ(err.format(out.data(), out.size()), c.text.size());
      EXPECT_EQ(out, c.text + std::string(8, '#'));
      EXPECT_EQ(writeLineFailing("E: %v\n", err, false).lines, Lines{"E: " + c.text + "\n"});
    };
    check(e);
    walker::Error moved = std::move(e);
    check(moved);
  }
}

// A path of 4 GiB or more is not copied, nor read: it reads "?". The path
// is a mapping no byte of which can be read.
TEST(AllocationFailure, APathPast32BitsReadsQuestionMark) {
  const std::size_t size = std::size_t{1} << 32;
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no 4 GiB of address space to map: " << std::strerror(errno);
  const std::string_view huge(static_cast<const char*>(p), UINT32_MAX);
  calls = 0;
  failAt = 0;
  armed = true;
  walker::Error e = walker::Error::system(walker::Op::lstat, ENAMETOOLONG, huge, 3);
  walker::Error m = walker::Error::message(huge);
  armed = false;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(e.path(), "?");
  EXPECT_EQ(e.depth(), 3u);
  EXPECT_EQ(e.message(), "lstat ?: file name too long");
  EXPECT_EQ(m.message(), "?");
  munmap(p, size);
}

// writeLine's line of up to 8 KiB takes no memory; a longer one takes
// memory for itself and, refused it, goes out cut at 8 KiB, still in one
// write, whether the cut falls in the text around the failure's or in it.
TEST(AllocationFailure, WriteLineWithoutMemoryCutsTheLineAt8KiB) {
  constexpr std::size_t most = 8192;
  const std::size_t pres[] = {0, 1, 4000, 8185, 8191, 8192, 8193, 9000};
  const std::size_t lens[] = {1, 4000, 8185, 8186, 8187, 8192, 9000};
  for (std::size_t pre : pres) {
    for (std::size_t len : lens) {
      const walker::Error err = walker::Error::message(std::string(len, 'm'));
      const std::string format = std::string(pre, 'x') + "%v|tail\n";
      const std::string full = std::string(pre, 'x') + std::string(len, 'm') + "|tail\n";
      const Sent whole = writeLineFailing(format, err, false);
      EXPECT_EQ(whole.lines, Lines{full}) << pre << " " << len;
      EXPECT_EQ(whole.allocations, full.size() > most ? 1 : 0) << pre << " " << len;
      const Sent cut = writeLineFailing(format, err, true);
      EXPECT_EQ(cut.lines, Lines{full.substr(0, most)}) << pre << " " << len;
    }
  }
}
