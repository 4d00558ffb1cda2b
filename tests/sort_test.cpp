// The order of names within a directory: the walk's sort against a plain
// reference (std::sort of std::string, which compares bytes unsigned), on
// name sets chosen to reach every path of the sort: cached-key compares,
// ties past the key, whole ranges sharing long prefixes, high bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "walker.hpp"

using walker::detail::Slot;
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
    slots.push_back(Slot{walker::detail::nameKey(arena.data() + at, n.size()), at << 16 | n.size()});
  }
  arena.resize(arena.size() + walker::detail::slack);
  walker::detail::sortSlots(slots.data(), slots.data() + slots.size(), arena.data());
  Names out;
  for (const Slot& s : slots) out.emplace_back(arena.data() + (s.ref >> 16), s.ref & 0xffff);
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
        SortCase{"many_random_short", randomNames(20000, 1, 4, 'a', 26)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
