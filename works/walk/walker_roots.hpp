// Several roots for one walk (as fts_open takes an argv, or find its
// starting points): walkTree(roots, visit, options) and Entries(roots,
// options) walk each root in the order given, each from depth 0 with its
// own device for oneFileSystem, as one walk: one visitor, one range, and a
// stop() or a failure the visitor returns ends it for every root left. A
// root named twice is walked twice, as find does; an empty name is that
// root's failure, as for one root; no roots at all make an empty walk.
// The names are copied: what they were made from need not outlive them.
//   walker::Roots roots(argv + 1, argv + argc);
//   walker::walkTree(roots, visit, walker::Options{.maxDepth = 1});
// For a sorted walk of the roots too, sort them first (std::ranges::sort
// on the names, then make the Roots from them).
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

class Roots {
 public:
  Roots() = default;
  Roots(std::initializer_list<std::string_view> names) : names_(names.begin(), names.end()) {}
  template <std::input_iterator It, std::sentinel_for<It> End>
    requires std::convertible_to<std::iter_reference_t<It>, std::string_view>
  Roots(It first, End last) {
    for (; first != last; ++first) names_.emplace_back(std::string_view(*first));
  }

  std::size_t size() const noexcept { return names_.size(); }
  const std::string& operator[](std::size_t i) const noexcept { return names_[i]; }
  auto begin() const noexcept { return names_.begin(); }
  auto end() const noexcept { return names_.end(); }

 private:
  std::vector<std::string> names_;
};

WALKER_END_NAMESPACE
