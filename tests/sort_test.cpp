// The names of a directory: the lengths read from their records, the
// padding cleared after them, and their order: the walk's sort against a
// plain reference (std::sort of std::string, which compares bytes
// unsigned), on name sets chosen to reach every path of the sort:
// cached-key compares, ties past the key, whole ranges sharing long
// prefixes, high bytes, sizes on both sides of each threshold; and its
// stack, on a thread with little.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tree.hpp"
#include "walker.hpp"

using walker::detail::Slot;
using walker::detail::slotLen;
using walker::detail::slotOffset;
using walker::detail::sortSmall;
using Names = std::vector<std::string>;

namespace {

// Lays the names out as the walk does (each NUL-terminated, records padded
// to eight bytes, slack at the end), sorts their slots and reads the names back in order.
Names walkOrder(const Names& in) {
  std::vector<char> arena;
  std::vector<Slot> slots;
  for (const std::string& n : in) {
    const std::size_t at = arena.size();
    arena.insert(arena.end(), n.begin(), n.end());
    arena.resize((arena.size() + 8) & ~std::size_t{7});  // NUL and padding
    slots.push_back(walker::detail::makeSlot(arena.data(), at, n.size()));
  }
  arena.resize(arena.size() + walker::detail::slack);
  walker::detail::SortScratch scratch;
  if (!scratch.sort(slots.data(), slots.data() + slots.size(), arena.data())) return {"no scratch"};
  Names out;
  for (const Slot& s : slots) out.emplace_back(arena.data() + slotOffset(s), slotLen(s));
  return out;
}

// Up to count distinct names of random bytes (any but NUL and '/') of
// lengths [lo, hi], drawn from an alphabet of the given size starting at
// first; duplicates drawn are dropped.
Names randomNames(std::size_t count, std::size_t lo, std::size_t hi, int first, int alphabet,
                  const std::string& prefix = "") {
  std::mt19937 rng(12345);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string n = prefix;
    const std::size_t len = lo + rng() % (hi - lo + 1);
    while (n.size() < len) {
      char c = static_cast<char>(first + static_cast<int>(rng() % static_cast<unsigned>(alphabet)));
      if (c != '\0' && c != '/') n += c;
    }
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Every prefix of s, longest first.
Names prefixes(const std::string& s) {
  Names out;
  for (std::size_t n = s.size(); n > 0; --n) out.push_back(s.substr(0, n));
  return out;
}

// prefix + i for i in [0, count), in descending order.
Names numbered(const std::string& prefix, int count) {
  Names out;
  for (int i = count - 1; i >= 0; --i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Names that make a sort recurse at every byte position where a large range
// splits, were it to recurse into every bucket: "b", "ab", "aab", ... up
// to 253 a's, and 33 names of 254 a's and one more byte. At each position
// one name leaves the range of those going on with 'a'.
Names deepSplits() {
  Names out;
  for (std::size_t i = 0; i < 254; ++i) out.push_back(std::string(i, 'a') + 'b');
  for (int c = 0; c < 33; ++c) out.push_back(std::string(254, 'a') + static_cast<char>('c' + c));
  return out;
}

// Each byte value but NUL and '/' as a name of its own, and again as the
// ninth byte after a shared key, so that it is sorted past the key too.
Names everyByte() {
  Names out;
  for (int c = 1; c < 256; ++c) {
    if (c == '/') continue;
    out.emplace_back(1, static_cast<char>(c));
    out.push_back("sharedk" + std::string(1, '-') + static_cast<char>(c));
  }
  return out;
}

// count names sharing a prefix of prefixLen bytes, then splitting into
// buckets ways at its next byte, distinct in their last bytes.
Names fewBuckets(std::size_t count, std::size_t prefixLen, int ways) {
  Names out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(std::string(prefixLen, 'q') + static_cast<char>('a' + static_cast<int>(i) % ways) +
                  std::to_string(i * 7919 % 100003));
  return out;
}

// Names as a tool's manual pages are named: one long shared prefix, each
// command's page beside its subcommands' ("tool_alpha.1.gz" before
// "tool_alpha_compute..."), so that at each level nearly all names go one
// way and one or two leave it, some below the byte they share and some
// above; with a few names that part from the prefix early.
Names manualPages() {
  Names out = {"tool.1.gz", "tool-x.1.gz", "toolz.1.gz", "tooa.1", "gcc.1.gz", "tool_.1.gz", "tool_\x7f"};
  const Names groups = {"alpha", "beta", "access-approval", "ai", "ai-platform", "compute"};
  const Names commands = {"compute", "container", "config", "network-security", "networks", "instances"};
  const Names verbs = {"create", "delete", "describe", "list", "update", "add-iam-policy-binding"};
  for (const std::string& g : groups) {
    out.push_back("tool_" + g + ".1.gz");
    for (const std::string& c : commands) {
      out.push_back("tool_" + g + "_" + c + ".1.gz");
      for (const std::string& v : verbs) out.push_back("tool_" + g + "_" + c + "_" + v + ".1.gz");
    }
  }
  return out;
}

// Up to sortSmall names, each ending at or about a word boundary past a
// prefix they share (7, 8, 9, 15, 16, 17, 23, 24 and 25 bytes), with a
// byte after it or not: ties over several words in an insertion sort, and
// pairs of names that differ only in their last word.
Names tiesAroundWords() {
  Names out;
  for (const std::size_t len : {7, 8, 9, 15, 16, 17, 23, 24, 25}) {
    const std::string base(len, 's');
    out.push_back(base);
    out.push_back(base + "a");
    if (len % 8 == 0) out.push_back(base + "\x01");
  }
  return out;
}

// The names of deepSplits with the byte that leaves below the one that
// goes on: at each position one name leaves the range, downwards.
Names deepSplitsBelow() {
  Names out;
  for (std::size_t i = 0; i < 254; ++i) out.push_back(std::string(i, 'b') + 'a');
  for (int c = 0; c < 33; ++c) out.push_back(std::string(254, 'b') + static_cast<char>('c' + c));
  return out;
}

// A directory large enough to be dealt by two bytes at once, whose buckets
// (100 of them: each two-byte start) hold sortPresorted names or nearly,
// all with the same first eight bytes and sharing 16 more, then in pairs
// that share a word more: the most runs of ties that can be pending at once.
Names presortedTies() {
  Names out;
  for (char a = 'a'; a < 'k'; ++a) {
    for (char b = 'a'; b < 'k'; ++b) {
      for (int pair = 0; pair < 30; ++pair) {
        const std::string tag = "++++++" + std::string{static_cast<char>('A' + pair % 26), static_cast<char>('0' + pair / 26)};
        for (const char last : {'0', '1'}) out.push_back(std::string{a, b} + "------" + std::string(16, '=') + tag + "########" + last);
      }
    }
  }
  return out;
}

// A run of ties settled by its second word, the last of which then is the
// first word of the names after it: those are no run with it.
Names settledThenEqual() {
  const std::string d8(8, '\xd4');
  return {"dddddddd" + d8, "dddddddd" + std::string(8, '\xd3'), d8 + "a", d8 + "b", "c"};
}

struct SortCase {
  const char* name;
  Names names;
  friend void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }
};

class Sort : public ::testing::TestWithParam<SortCase> {};

TEST_P(Sort, MatchesByteOrder) {
  Names expected = GetParam().names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(walkOrder(GetParam().names), expected);
}

const std::string shared(247, 'p');
const std::string sharedLong(1000, 'q');  // FUSE hands over names up to 1,024 bytes

INSTANTIATE_TEST_SUITE_P(
    Names, Sort,
    ::testing::Values(
        SortCase{"empty_directory", {}},
        SortCase{"one_name", {"hosts"}},
        SortCase{"high_bytes_after_low", {"\xff", "\x80", "\x7f", "a", "\x01", "\xc3\xa9", "Z", "\xfe\xff"}},
        SortCase{"high_bytes_many", randomNames(300, 1, 12, 0x70, 0x90)},
        SortCase{"prefix_of_another", prefixes("abcdefghijklmnopqrstuvwxyz0123456789")},
        SortCase{"ties_past_the_key", {"abcdefgh", "abcdefgh\x01", "abcdefgh\xff", "abcdefg", "abcdefghA",
                                       "abcdefgh0", "abcdefgha", "abcdefgg\xff"}},
        SortCase{"shared_prefix_longer_than_key", numbered("libsomething-common-", 200)},
        SortCase{"shared_prefix_of_247_bytes", randomNames(100, 250, 255, 'a', 3, shared)},
        SortCase{"lengths_around_the_key", prefixes(std::string(40, 'x') + "y")},
        SortCase{"few_distinct_bytes", randomNames(2000, 1, 40, 'a', 2)},
        SortCase{"many_random", randomNames(5000, 8, 40, 1, 255)},
        SortCase{"many_random_short", randomNames(20000, 1, 4, 'a', 26)},
        SortCase{"every_byte_value", everyByte()},
        SortCase{"prefixes_of_a_255_byte_name", prefixes(std::string(200, 'k') + std::string(55, '\xe9'))},
        SortCase{"deep_splits", deepSplits()},
        SortCase{"two_buckets_after_34_shared_bytes", fewBuckets(5000, 34, 2)},
        SortCase{"three_buckets_after_34_shared_bytes", fewBuckets(300, 34, 3)},
        SortCase{"small_ties_past_the_key", numbered("sharedprefix", static_cast<int>(sortSmall))},
        SortCase{"one_below_small", randomNames(sortSmall - 1, 1, 12, 'a', 4)},
        SortCase{"small", randomNames(sortSmall, 1, 12, 'a', 4)},
        SortCase{"one_above_small", randomNames(sortSmall + 1, 1, 12, 'a', 4)},
        SortCase{"one_above_small_ties", numbered("abcdefghij", static_cast<int>(sortSmall) + 1)},
        SortCase{"twice_small", randomNames(2 * sortSmall, 1, 12, 'a', 26)},
        SortCase{"twice_small_and_one", randomNames(2 * sortSmall + 1, 9, 12, 'a', 2)},
        SortCase{"many_first_differing_in_the_last_key_byte", randomNames(5000, 8, 20, 'a', 26, "sharedp")},
        SortCase{"scratch_kept", randomNames(16384, 8, 40, 'a', 26)},
        SortCase{"scratch_given_back", randomNames(16385, 8, 40, 'a', 26)},
        SortCase{"past_255_bytes_sharing_1000", randomNames(300, 1001, 1024, 'a', 3, sharedLong)},
        SortCase{"prefixes_of_a_1024_byte_name", prefixes(std::string(1000, 'k') + std::string(24, '\xe9'))},
        SortCase{"manual_pages_under_one_prefix", manualPages()},
        SortCase{"ties_around_the_word_boundaries", tiesAroundWords()},
        SortCase{"deep_splits_leaving_below", deepSplitsBelow()},
        SortCase{"presorted_buckets_of_nested_ties", presortedTies()},
        SortCase{"few_leaving_a_large_range", fewBuckets(3000, 20, 1)},
        SortCase{"settled_run_then_a_key_equal_to_its_new_last", settledThenEqual()},
        SortCase{"pairs_sharing_100_bytes", randomNames(30, 101, 101, 'x', 2, std::string(100, 'w'))}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs f on a thread created with a 128 KiB stack, in a child process so
// that running out of stack fails the test rather than ending it; returns
// what f returns, or how the child ended.
std::string onSmallStack(const std::function<std::string()>& f) {
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) {
    struct Job {
      const std::function<std::string()>* f;
      std::string out;
    } job{&f, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{128} * 1024);
    pthread_t t;
    if (pthread_create(&t, &attr, [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          j->out = (*j->f)();
          return nullptr;
        }, &job) != 0)
      return std::string("pthread_create failed");
    pthread_join(t, nullptr);
    return job.out;
  });
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
    return "child ended by signal " + std::to_string(WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
  return r.out;
}

// A directory of names crafted to split at every byte position is sorted,
// alone and through a walk, within a thread's 128 KiB of stack.
TEST(SortStack, DeepSplitsFitASmallStack) {
  Names expected = deepSplits();
  std::sort(expected.begin(), expected.end());
  auto verdict = [](bool same) { return std::string(same ? "in byte order" : "out of order"); };
  EXPECT_EQ(onSmallStack([&] { return verdict(walkOrder(deepSplits()) == expected); }), "in byte order");

  testing_tree::Tree t;
  for (const std::string& n : deepSplits()) close(open(t.path(n).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  Names expectedVisits = {"R d"};
  for (const std::string& n : expected) expectedVisits.push_back("R/" + n + " f");
  EXPECT_EQ(onSmallStack([&] { return verdict(testing_tree::visits(t.root()) == expectedVisits); }), "in byte order");
}

// A linux_dirent64 record of reclen bytes holding name, in a buffer with
// the walk's slack after it; every byte past the name's terminator is pad,
// every header byte but reclen's is head.
std::vector<char> record(const std::string& name, std::size_t reclen, char pad, char head) {
  std::vector<char> r(reclen + walker::detail::slack, pad);
  std::fill(r.begin(), r.begin() + walker::detail::direntName, head);
  r[walker::detail::direntReclen] = static_cast<char>(reclen & 0xff);
  r[walker::detail::direntReclen + 1] = static_cast<char>(reclen >> 8);
  std::copy(name.begin(), name.end(), r.begin() + walker::detail::direntName);
  r[walker::detail::direntName + name.size()] = '\0';
  return r;
}

// Records as the kernel pads them, their terminator in the last word: every
// length, so every amount of padding, with padding and header bytes NUL,
// arbitrary or all ones; and the smallest records (no padding, any length
// modulo eight), which take the exact scan.
TEST(RecordNameLength, EveryPaddingAndTheSmallestRecords) {
  for (std::size_t len = 1; len <= 255; ++len) {
    const std::string name(len, static_cast<char>('a' + len % 26));
    const std::size_t padded = (walker::detail::direntName + len + 1 + 7) & ~std::size_t{7};
    const std::size_t smallest = walker::detail::direntName + len + 1;
    for (const char fill : {'\0', '\xa5', '\xff'}) {
      for (const std::size_t reclen : {padded, smallest}) {
        std::vector<char> r = record(name, reclen, fill, fill);
        EXPECT_EQ(walker::detail::recordNameLen(r.data(), reclen), len) << "reclen " << reclen << " fill " << int(fill);
      }
    }
  }
}

// Measuring a name clears the bytes after its terminator up to its
// record's end, and touches nothing else: header bytes (three of them in
// the last word of a 24-byte record), the name, its NUL, what follows the
// record. Every length, records as the kernel pads them, the smallest, and
// ones padded to no multiple of eight.
TEST(RecordNameLength, PaddingIsClearedAndNothingElse) {
  using walker::detail::direntName;
  for (std::size_t len = 1; len <= 255; ++len) {
    const std::string name(len, static_cast<char>('a' + len % 26));
    const std::size_t smallest = direntName + len + 1;
    const std::size_t padded = (smallest + 7) & ~std::size_t{7};
    for (const char fill : {'\xa5', '\xff'}) {
      for (const std::size_t reclen : {padded, smallest, smallest + 3, padded + 5}) {
        std::vector<char> r = record(name, reclen, fill, fill);
        std::vector<char> expected = r;
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(smallest),
                  expected.begin() + static_cast<std::ptrdiff_t>(reclen), '\0');
        EXPECT_EQ(walker::detail::recordNameLen(r.data(), reclen), len);
        EXPECT_EQ(r, expected) << "reclen " << reclen << " len " << len << " fill " << int(fill);
      }
    }
  }
}

// A record with no NUL after its name's start reports its whole room, which
// the walk refuses; shaped or not.
TEST(RecordNameLength, NoTerminatorIsTheWholeRoom) {
  for (const std::size_t reclen : {std::size_t{21}, std::size_t{24}, std::size_t{27}, std::size_t{32}, std::size_t{280}}) {
    std::vector<char> r = record("", reclen, 'x', '\0');
    r[walker::detail::direntName] = 'x';
    EXPECT_EQ(walker::detail::recordNameLen(r.data(), reclen), reclen - walker::detail::direntName) << reclen;
  }
}

}  // namespace
