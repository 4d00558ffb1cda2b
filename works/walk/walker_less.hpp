// The comparison of Order::custom (walker_options.hpp): Options::less is a
// strict weak order either of two names,
//   bool less(std::string_view a, std::string_view b)
// or of two directory records, which tell the name, the type the record
// gives (S_IFMT bits, 0 where the file system gives none) and the inode
// number, all without a stat:
//   bool less(const walker::Record& a, const walker::Record& b)
// A directories-first order, then by name:
//   walker::Options o{.less = [](const walker::Record& a, const walker::Record& b) {
//     if ((a.type == S_IFDIR) != (b.type == S_IFDIR)) return a.type == S_IFDIR;
//     return a.name < b.name;
//   }};
// A callable that takes either form is taken as a comparison of names.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <utility>

#include "walker_function.hpp"
#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

// One name of a directory as its record gives it.
struct Record {
  std::string_view name;
  mode_t type = 0;          // from d_type; 0 for DT_UNKNOWN
  std::uint64_t inode = 0;  // d_ino: the entry's own (a link's, not its target's)
};

class Less {
  template <class F>
  static constexpr bool ofNames = std::is_invocable_r_v<bool, std::decay_t<F>&, std::string_view, std::string_view>;
  template <class F>
  static constexpr bool ofRecords = std::is_invocable_r_v<bool, std::decay_t<F>&, const Record&, const Record&>;
  // Either form, the records' asked only of what is no comparison of names
  // (asking a generic lambda of names about records would not compile).
  template <class F>
  static constexpr bool comparison() {
    if constexpr (ofNames<F>) {
      return true;
    } else {
      return ofRecords<F>;
    }
  }

 public:
  Less() noexcept = default;
  // Implicit, as Function is, so that `.less = f` reads as it should; a
  // pack of exactly one callable, never a Less, as there. A callable of
  // names is asked first: a generic one is taken as one of names.
  template <class... F>
    requires(sizeof...(F) == 1 && (!std::is_same_v<std::remove_cvref_t<F>, Less> && ...) &&
             (comparison<F>() && ...))
  Less(F&&... f) {  // NOLINT(google-explicit-constructor)
    (take(std::forward<F>(f)), ...);
  }

  explicit operator bool() const noexcept { return static_cast<bool>(byRecord_); }
  bool operator()(const Record& a, const Record& b) const { return byRecord_(a, b); }

 private:
  // A comparison of names, given records: callable as const where f is,
  // so that Function keeps it inside exactly when it would keep f.
  template <class F>
  struct ByName {
    static constexpr bool unchanging = std::is_invocable_r_v<bool, const F&, std::string_view, std::string_view>;
    F f;
    bool operator()(const Record& a, const Record& b) const
      requires unchanging
    {
      return f(a.name, b.name);
    }
    bool operator()(const Record& a, const Record& b)
      requires(!unchanging)
    {
      return f(a.name, b.name);
    }
  };
  template <class F>
  void take(F&& f) {
    if constexpr (ofNames<F>) {
      if constexpr (std::is_pointer_v<std::remove_cvref_t<F>>) {
        if (f == nullptr) return;  // no comparison, as Function takes none
      }
      byRecord_ = ByName<std::decay_t<F>>{std::forward<F>(f)};
    } else {
      byRecord_ = std::forward<F>(f);
    }
  }

  Function<bool(const Record&, const Record&)> byRecord_;
};

WALKER_END_NAMESPACE
