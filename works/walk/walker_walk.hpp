// The public face of the walk: walkTree in each of its forms, and the
// Entries range. Included by walker.hpp; the contract is stated there, the
// options in walker_options.hpp. The default walk is walker_default.hpp's,
// the walk with options walker_options_walk.hpp's, its work ahead on
// threads walker_parallel.hpp's.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "walker_default.hpp"
#include "walker_error.hpp"
#include "walker_options.hpp"
#include "walker_options_walk.hpp"
#include "walker_parallel.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE

// The other form a visitor may take (PlainVisitor: walker_default.hpp).
template <class Visitor>
concept EntryVisitor = std::is_invocable_r_v<Error, Visitor&, Entry&>;

namespace detail {
// The walk with options, its work ahead on threads.
template <FileSystem Fs>
using FullWalk = OptionsWalk<Fs, Ahead<Fs>>;
}  // namespace detail

// Walks the tree under root with a visitor of an Entry (or of neither
// form, which is refused here); a visitor of three arguments takes the
// default walk. Every system call goes through fs.
template <class Visitor, FileSystem Fs>
  requires(!PlainVisitor<Visitor>)
Error walkTree(std::string_view root, Visitor&& visit, Fs& fs) {
  static_assert(EntryVisitor<Visitor>,
                "visit(std::string_view filePath, const FileInfo* fileInfo, Error walkErr) -> Error, "
                "or visit(walker::Entry&) -> Error");
  detail::FullWalk<Fs> w(fs, Options{});
  return w.run(root, visit);
}

template <class Visitor>
  requires(!PlainVisitor<Visitor>)
Error walkTree(std::string_view root, Visitor&& visit) {
  SystemFs fs;
  return walkTree(root, visit, fs);
}

// The same walk with options (walker_options.hpp).
template <class Visitor, FileSystem Fs>
Error walkTree(std::string_view root, Visitor&& visit, const Options& options, Fs& fs) {
  static_assert(PlainVisitor<Visitor> || EntryVisitor<Visitor>,
                "visit(std::string_view filePath, const FileInfo* fileInfo, Error walkErr) -> Error, "
                "or visit(walker::Entry&) -> Error");
  detail::FullWalk<Fs> w(fs, options);
  return w.run(root, visit);
}

template <class Visitor>
Error walkTree(std::string_view root, Visitor&& visit, const Options& options) {
  SystemFs fs;
  return walkTree(root, visit, options, fs);
}

// The same walk as entries pulled one at a time: an input range, for a
// range-for loop or std::ranges algorithms. The walk starts when the range
// is made (the root's lstat, and its read if it is a directory) and takes
// one step each time the iterator moves on; each entry is valid until then.
// skipDir() and stop() stand for what a visitor would return for the
// current entry; a loop may also just break: nothing is left open. fs and
// the options' callables must outlive the range, which neither moves nor
// copies; the root need not.
template <FileSystem Fs = SystemFs>
class Entries {
 public:
  explicit Entries(std::string_view root, const Options& options = Options())
    requires std::same_as<Fs, SystemFs>
      : walk_(own_, options) {
    walk_.start(root);
    settle();
  }
  Entries(std::string_view root, const Options& options, Fs& fs) : walk_(fs, options) {
    walk_.start(root);
    settle();
  }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  class iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;
    iterator() noexcept = default;
    Entry& operator*() const noexcept { return r_->entry_; }
    iterator& operator++() {
      r_->advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& i, [[maybe_unused]] std::default_sentinel_t end) noexcept { return i.atEnd(); }

   private:
    bool atEnd() const noexcept { return r_ == nullptr || r_->done_; }
    friend class Entries;
    explicit iterator(Entries* r) noexcept : r_(r) {}
    Entries* r_ = nullptr;
  };

  iterator begin() noexcept { return iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

  // For the current entry: as a visitor's skipDir() (for a directory its
  // contents, for any other entry the rest of its parent).
  void skipDir() noexcept { result_ = Error::skipDir(); }
  // Ends the walk at once: a parallel walk's workers are stopped before it
  // returns (each after the directory or the name it is taking), what they
  // read ahead is freed, and no further operation is made; the loop ends
  // at the next step. A loop that breaks without it leaves the walk where
  // it was: the work ahead, which stays within its window, goes on until
  // the range is destroyed. Call stop() before break to end it at once.
  void stop() noexcept {
    done_ = true;
    walk_.halt();
  }

 private:
  void advance() {
    if (done_) return;
    Error e = walk_.apply(std::move(result_));
    result_ = Error();
    if (!e.isNone()) {
      done_ = true;
      return;
    }
    try {
      settle();
    } catch (...) {  // from prune or less: the walk is over, the range at its end
      done_ = true;
      walk_.end();
      throw;
    }
  }
  void settle() {
    if (walk_.next()) {
      walk_.fill(entry_);
    } else {
      done_ = true;
    }
  }

  [[no_unique_address]] SystemFs own_;
  detail::FullWalk<Fs> walk_;
  Entry entry_;
  Error result_;
  bool done_ = false;
};

WALKER_END_NAMESPACE
