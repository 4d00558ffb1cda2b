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

namespace {

// One linux_dirent64 record as the kernel writes it: the name, its NUL, and
// padding to a multiple of eight.
std::string direntRecord(const std::string& name, unsigned char type = DT_UNKNOWN) {
  const std::size_t reclen = (19 + name.size() + 1 + 7) & ~std::size_t{7};
  std::string r(reclen, '\0');
  r[16] = static_cast<char>(reclen & 0xff);
  r[17] = static_cast<char>(reclen >> 8);
  r[18] = static_cast<char>(type);
  r.replace(19, name.size(), name);
  return r;
}

// Directories and files served from the test's own tables, with records
// built in the walk's buffer; every other path goes to the system. So a
// test can hand over names no local file system holds (FUSE passes up to
// 1,024 bytes, NTFS up to 765), and still let the kernel answer for them.
struct TableFs {
  std::map<std::string, std::vector<std::string>> dirs;  // path -> names in record order
  std::map<std::string, mode_t> files;                   // path -> mode
  walker::SystemFs sys;
  static constexpr int tableFd = 1000;
  std::string openPath;
  std::size_t served = 0;
  int opens = 0;

  int lstat(const char* path, struct stat* st) noexcept {
    const bool dir = dirs.count(path) != 0;
    if (!dir && files.count(path) == 0) return sys.lstat(path, st);
    std::memset(st, 0, sizeof *st);
    st->st_mode = dir ? S_IFDIR | 0755 : files.at(path);
    return 0;
  }
  int openStrict(const char* path) noexcept { return open(path, [&] { return sys.openStrict(path); }); }
  int openPlain(const char* path) noexcept { return open(path, [&] { return sys.openPlain(path); }); }
  int probeStrict() noexcept { return sys.probeStrict(); }
  long readDir(int fd, void* buf, std::size_t len) noexcept {
    if (fd != tableFd) return sys.readDir(fd, buf, len);
    const std::vector<std::string>& names = dirs.at(openPath);
    std::size_t used = 0;
    for (; served < names.size(); ++served) {
      const std::string r = direntRecord(names[served]);
      if (r.size() > len - used) break;
      std::memcpy(static_cast<char*>(buf) + used, r.data(), r.size());
      used += r.size();
    }
    if (used == 0 && served < names.size()) return -EINVAL;  // as the kernel: not even one fits
    return static_cast<long>(used);
  }
  int close(int fd) noexcept {
    if (fd != tableFd) return sys.close(fd);
    openPath.clear();
    return 0;
  }

 private:
  template <class F>
  int open(const char* path, F real) noexcept {
    if (dirs.count(path) == 0) return real();
    ++opens;
    openPath = path;
    served = 0;
    return tableFd;
  }
};

// The visits of root through fs, each line as testing_tree::describe gives
// it, with the promises on every entry's name checked on the way: the
// path's last component, followed by a NUL.
template <class Fs>
Lines namedVisits(const std::string& root, Fs& fs) {
  Lines out;
  walker::Error err = walker::walkTree(root, [&](std::string_view p, const walker::FileInfo* info, walker::Error e) {
    out.push_back(testing_tree::describe(root, p, info, e));
    if (info != nullptr && p != root) {
      EXPECT_EQ(info->name, p.substr(p.rfind('/') + 1));
      EXPECT_EQ(info->name.data()[info->name.size()], '\0');
    }
    return walker::Error();
  }, fs);
  if (err) out.push_back("walk failed");
  return out;
}

}  // namespace

// A name past NAME_MAX is an entry like any other: its path is formed and
// its lstat made. Here the kernel refuses such paths (ENAMETOOLONG), and
// that failure is the entry's alone; the names around it are walked.
TEST(LongNames, EachIsAnEntryWithWhatItsLstatSays) {
  Tree t({"d a", "f a/x", "f m", "f z"});
  const std::string n256 = "a" + std::string(255, 'x'), n765(765, 'm'), n1024(1024, 'z');
  TableFs fs;
  fs.dirs[t.root()] = {"z", n1024, ".", "a", n765, "..", "m", n256};
  EXPECT_EQ(namedVisits(t.root(), fs),
            (Lines{"R d", "R/a d", "R/a/x f", "R/" + n256 + " - !lstat:ENAMETOOLONG", "R/m f",
                   "R/" + n765 + " - !lstat:ENAMETOOLONG", "R/z f", "R/" + n1024 + " - !lstat:ENAMETOOLONG"}));
}

// Where the file system takes such names (FUSE), they are walked like any
// other, directories among them, however long the paths they make: the
// path grows for the longest name each directory holds.
TEST(LongNames, AcceptedOnesAreWalkedAtEveryLevel) {
  const std::string r = "/long";
  const std::string d1(1024, 'd'), d2 = std::string(764, '\xff') + "e", f1(256, 'f'), f2(1024, 'g');
  TableFs fs;
  fs.dirs[r] = {f1, "c", d1};
  fs.dirs[r + "/" + d1] = {"x", d2};
  fs.dirs[r + "/" + d1 + "/" + d2] = {f2, "y", "."};
  for (const std::string& f : {r + "/" + f1, r + "/c", r + "/" + d1 + "/x", r + "/" + d1 + "/" + d2 + "/" + f2,
                               r + "/" + d1 + "/" + d2 + "/y"})
    fs.files[f] = S_IFREG | 0644;
  EXPECT_EQ(namedVisits(r, fs), (Lines{"R d", "R/c f", "R/" + d1 + " d", "R/" + d1 + "/x f",
                                       "R/" + d1 + "/" + d2 + " d", "R/" + d1 + "/" + d2 + "/" + f2 + " f",
                                       "R/" + d1 + "/" + d2 + "/y f", "R/" + f1 + " f"}));
  EXPECT_EQ(fs.opens, 3);
}

// Far past any file system's limit, a name is still taken whole: the
// slot's 16-bit length holds the longest a record's 16-bit length can carry
// (checked at compile time), and a 30,000-byte one, within one read of the
// walk's at its smallest, is walked like any other.
TEST(LongNames, FarPastAnyFileSystemsLimit) {
  const std::string r = "/long";
  const std::string huge(30000, 'q');
  TableFs fs;
  fs.dirs[r] = {"r", huge, "p"};
  fs.files[r + "/" + huge] = S_IFREG | 0644;
  EXPECT_EQ(namedVisits(r, fs), (Lines{"R d", "R/p - !lstat:ENOENT", "R/" + huge + " f", "R/r - !lstat:ENOENT"}));
}

// A seam that says it read more than it was offered is not believed: the
// directory's read fails, nothing past the offer is looked at.
struct OverReportingFs : walker::SystemFs {
  bool given = false;
  long readDir(int, void* buf, std::size_t len) noexcept {
    if (given) return 0;
    given = true;
    // Well-formed records running 16 bytes past the offer (into the walk's
    // slack, so that nothing outside its buffer is written).
    const std::string b = direntRecord("b");
    std::string a = direntRecord("a");
    const std::size_t total = len + 16;
    a.resize(total - b.size(), '\0');
    a[16] = static_cast<char>(a.size() & 0xff);
    a[17] = static_cast<char>(a.size() >> 8);
    const std::string all = a + b;
    std::memcpy(buf, all.data(), all.size());
    return static_cast<long>(all.size());
  }
};

TEST(Fault, ReadReportingMoreThanOfferedIsAReadFailure) {
  Tree t;
  OverReportingFs fs;
  EXPECT_EQ(testing_tree::visits(t.root(), &fs), (Lines{"R d !read:EIO"}));
}

// EPERM from openat2 may be one directory's verdict (a security module, a
// FUSE server). One probe per walk tells it from a sandbox that refuses
// openat2 itself: only then is the guard dropped and openat used.
struct GuardCase {
  const char* name;
  std::function<int(const std::string&)> fault;
  Lines expected;
  std::size_t probes;
  bool guardKept;  // every open after the first EPERM is openat2
  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class LinkGuard : public ::testing::TestWithParam<GuardCase> {};

const Lines guardFixture = {"d a", "f a/x", "d b", "d b/c", "f b/c/y", "d d", "f e"};
const Lines guardClean = {"R d", "R/a d", "R/a/x f", "R/b d", "R/b/c d", "R/b/c/y f", "R/d d", "R/e f"};

std::function<int(const std::string&)> faults(std::map<std::string, int> table) {
  return [table](const std::string& c) {
    auto it = table.find(c);
    return it == table.end() ? 0 : it->second;
  };
}

TEST_P(LinkGuard, IsDroppedOnlyWhereOpenat2ItselfIsRefused) {
  const GuardCase& c = GetParam();
  Tree t(guardFixture);
  FaultFs fs(t.root());
  fs.fault = c.fault;
  EXPECT_EQ(testing_tree::visits(t.root(), &fs), c.expected);
  const Lines& log = fs.log();
  EXPECT_EQ(count(log, "probe"), c.probes);
  // After the first EPERM each open is of the kind the verdict says; no
  // directory is opened twice, and one whose EPERM stands is not retried.
  std::map<std::string, int> tried, opened;
  bool afterEperm = false;
  for (const std::string& l : log) {
    const bool strict = l.rfind("open ", 0) == 0, plain = l.rfind("openPlain ", 0) == 0;
    if (!strict && !plain) continue;
    const std::string dir = l.substr(l.find(' ') + 1);
    ++tried[dir];
    if (c.fault(l) == 0) ++opened[dir];
    if (afterEperm) {
      EXPECT_EQ(strict, c.guardKept) << l;
    }
    if (strict && c.fault(l) == EPERM) afterEperm = true;
  }
  for (const auto& [dir, n] : opened) EXPECT_EQ(n, 1) << dir;
  if (c.guardKept) {
    for (const auto& [dir, n] : tried) EXPECT_EQ(n, 1) << dir;
  }
  EXPECT_EQ(fs.openNow(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, LinkGuard,
    ::testing::Values(
        GuardCase{"eperm_on_one_directory_is_its_failure", faults({{"open R/a", EPERM}}),
                  {"R d", "R/a d !open:EPERM", "R/b d", "R/b/c d", "R/b/c/y f", "R/d d", "R/e f"}, 1, true},
        GuardCase{"eperm_on_two_directories_one_probe", faults({{"open R/a", EPERM}, {"open R/b/c", EPERM}}),
                  {"R d", "R/a d !open:EPERM", "R/b d", "R/b/c d !open:EPERM", "R/d d", "R/e f"}, 1, true},
        GuardCase{"openat2_refused_by_a_sandbox", faults({{"open R/a", EPERM}, {"probe", EPERM}}), guardClean, 1,
                  false},
        GuardCase{"openat2_refused_probe_says_enosys", faults({{"open R", EPERM}, {"probe", ENOSYS}}), guardClean,
                  1, false},
        GuardCase{"kernel_without_openat2_needs_no_probe", faults({{"open R/b", ENOSYS}}), guardClean, 0, false},
        GuardCase{"root_below_a_link_needs_no_probe", faults({{"open R", ELOOP}}), guardClean, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });
