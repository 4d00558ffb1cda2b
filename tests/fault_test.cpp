// Faults a real tree cannot produce on demand, injected through the walk's
// Fs seam: reads failing part-way, entries vanishing, EINTR, close failing,
// a kernel without openat2, a link swapped into the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fakefs.hpp"
#include "tree.hpp"

using testing_tree::FaultFs;
using testing_tree::Tree;
using Lines = std::vector<std::string>;

const Lines fixture = {"d a", "f a/x", "f a/y", "f a/z", "f B", "f b"};
const Lines clean = {"R d", "R/B f", "R/a d", "R/a/x f", "R/a/y f", "R/a/z f", "R/b f"};

// Fails the n-th occurrence (from 1) of a call with err; 0 for every one.
std::function<int(const std::string&)> failAt(std::string call, int err, int n = 1) {
  auto count = std::make_shared<int>(0);
  return [=](const std::string& c) {
    if (c != call) return 0;
    ++*count;
    return (n == 0 || *count == n) ? err : 0;
  };
}

struct FaultCase {
  const char* name;
  std::function<int(const std::string&)> fault;
  Lines expected;
  std::function<void(const Lines& log)> checkLog = [](const Lines&) {};
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, GoesToTheVisitorAndTheWalkGoesOn) {
  const FaultCase& c = GetParam();
  Tree t(fixture);
  FaultFs fs(t.root());
  fs.readLimit = 48;  // one record a read: failures can come part-way
  fs.fault = c.fault;
  EXPECT_EQ(testing_tree::visits(t.root(), &fs), c.expected);
  c.checkLog(fs.log());
  EXPECT_LE(fs.openMost(), 1u);
  EXPECT_EQ(fs.openNow(), 0u);
}

std::size_t count(const Lines& log, const std::string& call) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), call));
}

// Every call but close fails once with EINTR, then succeeds.
int eintrOnce(std::map<std::string, int>& seen, const std::string& call) {
  if (call.rfind("close", 0) == 0) return 0;
  return seen[call]++ == 0 ? EINTR : 0;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Fault,
    ::testing::Values(
        FaultCase{"read_fails_part_way_drops_all_names", failAt("read R/a", EIO, 2),
                  {"R d", "R/B f", "R/a d !read:EIO", "R/b f"},
                  [](const Lines& log) { EXPECT_EQ(count(log, "close R/a"), 1u); }},
        FaultCase{"entry_vanished_before_its_lstat", failAt("lstat R/B", ENOENT),
                  {"R d", "R/B - !lstat:ENOENT", "R/a d", "R/a/x f", "R/a/y f", "R/a/z f", "R/b f"}},
        FaultCase{"open_denied", failAt("open R/a", EACCES), {"R d", "R/B f", "R/a d !open:EACCES", "R/b f"}},
        FaultCase{"root_open_denied", failAt("open R", EACCES), {"R d !open:EACCES"}},
        FaultCase{"close_fails", failAt("close R/a", EIO), {"R d", "R/B f", "R/a d !close:EIO", "R/b f"}},
        FaultCase{"close_eintr_is_neither_retried_nor_a_failure", failAt("close R/a", EINTR), clean,
                  [](const Lines& log) { EXPECT_EQ(count(log, "close R/a"), 1u); }},
        FaultCase{"eintr_is_retried",
                  [seen = std::make_shared<std::map<std::string, int>>()](const std::string& c) {
                    return eintrOnce(*seen, c);
                  },
                  clean,
                  [](const Lines& log) {
                    EXPECT_EQ(count(log, "lstat R/a/y"), 2u);
                    EXPECT_EQ(count(log, "open R/a"), 2u);
                  }},
        FaultCase{"kernel_without_openat2", failAt("open R", ENOSYS), clean,
                  [](const Lines& log) {
                    EXPECT_EQ(count(log, "openPlain R"), 1u);
                    EXPECT_EQ(count(log, "openPlain R/a"), 1u);
                    EXPECT_EQ(count(log, "open R/a"), 0u);
                  }},
        FaultCase{"root_below_a_link", failAt("open R", ELOOP), clean,
                  [](const Lines& log) { EXPECT_EQ(count(log, "openPlain R/a"), 1u); }},
        FaultCase{"link_swapped_in_below_the_root", failAt("open R/a", ELOOP),
                  {"R d", "R/B f", "R/a d !open:ELOOP", "R/b f"},
                  [](const Lines& log) { EXPECT_EQ(count(log, "openPlain R/a"), 0u); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A dirent stream that lies about its records is a read failure, never a
// read past the buffer.
struct LyingFs : walker::SystemFs {
  std::vector<unsigned char> records;
  bool given = false;
  long readDir(int, void* buf, std::size_t len) noexcept {
    if (given) return 0;
    given = true;
    std::size_t n = std::min(len, records.size());
    std::memcpy(buf, records.data(), n);
    return static_cast<long>(n);
  }
};

TEST(Fault, MalformedRecordsAreAReadFailure) {
  Tree t;
  auto record = [](std::uint16_t reclen, std::string name) {
    std::string bytes(19, '\0');
    bytes[16] = static_cast<char>(reclen & 0xff);
    bytes[17] = static_cast<char>(reclen >> 8);
    bytes += name;
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
  };
  const std::vector<std::vector<unsigned char>> streams = {
      record(0, "x"),                      // zero length: would never end
      record(300, std::string("x\0", 2)),  // longer than what was read
      record(24, "xxxxx"),                 // no terminator within the record
      record(24, std::string(5, '\0')),    // empty name
      {1, 2, 3},                           // a stub shorter than a header
  };
  for (const auto& s : streams) {
    LyingFs fs;
    fs.records = s;
    EXPECT_EQ(testing_tree::visits(t.root(), &fs), (Lines{"R d !read:EIO"}));
  }
}

// The smallest well-formed records (21 bytes: a one-byte name and its NUL)
// pack more names into a read than the kernel's 24-byte minimum would: every
// one is still taken, in byte order.
TEST(Fault, SmallestRecordsAreAllTaken) {
  Tree t;
  LyingFs fs;
  Lines expected = {"R d"};
  for (int c = 1; c < 256; ++c) {
    if (c == '/' || c == '.') continue;
    std::vector<unsigned char> r(21, 0);
    r[16] = 21;
    r[19] = static_cast<unsigned char>(c);
    fs.records.insert(fs.records.end(), r.begin(), r.end());
    expected.push_back("R/" + std::string(1, static_cast<char>(c)) + " - !lstat:ENOENT");
  }
  EXPECT_EQ(testing_tree::visits(t.root(), &fs), expected);
}
