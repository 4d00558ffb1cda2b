// The public face of the walk: walkTree in each of its forms, and the
// Entries range. Included by walker.hpp; the contract is stated there, the
// options in walker_options.hpp. The default walk is walker_default.hpp's,
// the walk with options walker_options_walk.hpp's, its work ahead on
// threads walker_parallel.hpp's.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "walker_default.hpp"
#include "walker_error.hpp"
#include "walker_options.hpp"
#include "walker_options_walk.hpp"
#include "walker_parallel.hpp"
#include "walker_roots.hpp"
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
  Error e = w.run(root, visit);
  return e ? std::move(e) : Error();  // a failure; not a stop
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
  Error e = w.run(root, visit);
  return e ? std::move(e) : Error();  // a failure; not a stop
}

template <class Visitor>
Error walkTree(std::string_view root, Visitor&& visit, const Options& options) {
  SystemFs fs;
  return walkTree(root, visit, options, fs);
}

// The walk of several roots, one after the other (walker_roots.hpp), with
// either form of visitor.
template <class Visitor, FileSystem Fs>
Error walkTree(const Roots& roots, Visitor&& visit, const Options& options, Fs& fs) {
  static_assert(PlainVisitor<Visitor> || EntryVisitor<Visitor>,
                "visit(std::string_view filePath, const FileInfo* fileInfo, Error walkErr) -> Error, "
                "or visit(walker::Entry&) -> Error");
  detail::FullWalk<Fs> w(fs, options);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) w.end();  // the last root's walk is over: the next one's starts
    Error e = w.run(roots[i], visit);
    if (!e.isNone()) return e ? std::move(e) : Error();  // a failure, or a stop: no root left
  }
  return Error();
}

template <class Visitor>
Error walkTree(const Roots& roots, Visitor&& visit, const Options& options = Options()) {
  SystemFs fs;
  return walkTree(roots, visit, options, fs);
}

// The same walk as entries pulled one at a time: an input range, for a
// range-for loop or std::ranges algorithms. The walk starts when the range
// is made (the root's lstat, and its read if it is a directory) and takes
// one step each time the iterator moves on; each entry is valid until then.
// skipDir() and stop() stand for what a visitor would return for the
// current entry; a loop may also just break: nothing is left open. The
// range is movable, not copyable: it may be kept in a member, returned, or
// handed to std::views as an rvalue (walker::Entries(root) |
// std::views::filter(f)); a range moved from is empty, and its iterators
// go on with the range moved to. Its walk lives on the heap, made once
// with the range. fs must outlive the range; the root and the options
// (which own their callables) need not.
template <FileSystem Fs = SystemFs>
class Entries {
  struct State;

 public:
  explicit Entries(std::string_view root, const Options& options = Options())
    requires std::same_as<Fs, SystemFs>
      : s_(std::make_unique<State>(options)) {
    start(root);
  }
  Entries(std::string_view root, const Options& options, Fs& fs) : s_(std::make_unique<State>(fs, options)) {
    start(root);
  }
  // Several roots, walked one after the other (walker_roots.hpp).
  explicit Entries(Roots roots, const Options& options = Options())
    requires std::same_as<Fs, SystemFs>
      : s_(std::make_unique<State>(options)) {
    startRoots(std::move(roots));
  }
  Entries(Roots roots, const Options& options, Fs& fs) : s_(std::make_unique<State>(fs, options)) {
    startRoots(std::move(roots));
  }
  Entries(Entries&&) noexcept = default;
  Entries& operator=(Entries&&) noexcept = default;
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  ~Entries() = default;

  class iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;
    iterator() noexcept = default;
    Entry& operator*() const noexcept { return s_->entry; }
    iterator& operator++() {
      s_->advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& i, [[maybe_unused]] std::default_sentinel_t end) noexcept { return i.atEnd(); }

   private:
    bool atEnd() const noexcept { return s_ == nullptr || s_->done; }
    friend class Entries;
    explicit iterator(State* s) noexcept : s_(s) {}
    State* s_ = nullptr;
  };

  iterator begin() noexcept { return iterator(s_.get()); }
  std::default_sentinel_t end() const noexcept { return {}; }

  // For the current entry: as a visitor's skipDir() (for a directory its
  // contents, for any other entry the rest of its parent).
  void skipDir() noexcept {
    if (s_) s_->result = Error::skipDir();
  }
  // Ends the walk at once: a parallel walk's workers are stopped before it
  // returns (each after the directory or the name it is taking), what they
  // read ahead is freed, and no further operation is made; the loop ends
  // at the next step. A loop that breaks without it leaves the walk where
  // it was: the work ahead, which stays within its window, goes on until
  // the range is destroyed. Call stop() before break to end it at once.
  void stop() noexcept {
    if (!s_) return;
    s_->done = true;
    s_->walk.halt();
  }

 private:
  // The walk and the entry it fills, in one place that moves never touch:
  // the entry points into the walk, and iterators at both.
  struct State {
    explicit State(const Options& o) : walk(own, o) {}
    State(Fs& fs, const Options& o) : walk(fs, o) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void advance() {
      if (done) return;
      Error e = walk.apply(std::move(result));
      result = Error();
      if (!e.isNone()) {
        done = true;
        return;
      }
      try {
        settle();
      } catch (...) {  // from prune or less: the walk is over, the range at its end
        done = true;
        walk.end();
        throw;
      }
    }
    void settle() {
      while (!walk.next()) {
        if (next >= roots.size()) {
          done = true;
          return;
        }
        walk.end();  // the last root's walk is over: the next one's starts
        walk.start(roots[next++]);
      }
      walk.fill(entry);
    }

    [[no_unique_address]] SystemFs own;
    detail::FullWalk<Fs> walk;
    Entry entry;
    Error result;
    bool done = false;
    Roots roots;            // with several: those given,
    std::size_t next = 0;   // and the next to walk
  };

  void start(std::string_view root) {
    s_->walk.start(root);
    s_->settle();
  }
  void startRoots(Roots&& roots) {
    s_->roots = std::move(roots);
    if (s_->roots.size() == 0) {
      s_->done = true;
      return;
    }
    s_->next = 1;
    start(s_->roots[0]);
  }

  std::unique_ptr<State> s_;
};

WALKER_END_NAMESPACE
