// Every allocation of the walk made to fail in turn. The test links with
// --wrap=malloc,realloc: the walk's buffers grow by std::realloc inside
// templates instantiated in this translation unit, and failures copy their
// path with malloc in the library, so both calls come here. Under
// AddressSanitizer the real calls are its own, and an allocation that
// failed but was written through anyway is reported as an overflow.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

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

// SystemFs with the handles it holds counted; it allocates nothing.
struct HandleFs {
  walker::SystemFs sys;
  int openNow = 0;
  int openMost = 0;
  int lstat(const char* path, struct stat* st) noexcept { return sys.lstat(path, st); }
  int openStrict(const char* path) noexcept { return opened(sys.openStrict(path)); }
  int openPlain(const char* path) noexcept { return opened(sys.openPlain(path)); }
  int probeStrict() noexcept { return sys.probeStrict(); }
  long readDir(int fd, void* buf, std::size_t len) noexcept { return sys.readDir(fd, buf, len); }
  int close(int fd) noexcept {
    --openNow;
    return sys.close(fd);
  }
  int opened(int fd) noexcept {
    if (fd >= 0 && ++openNow > openMost) openMost = openNow;
    return fd;
  }
};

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
  HandleFs fs;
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
