// The directory handles a walk with Lookup::handle holds on the calling
// thread: a slot for each directory on the descent, the root's first, each
// holding that directory's handle or none. At most limit are open, the one
// being opened counted: before each open the shallowest held but the
// root's is closed where none is left (makeRoom), for the walk to open
// again if it returns there with children left (walker_ahead_descent.hpp,
// handleOf). The root's is closed only with its frame.
#pragma once

#include <cstddef>

#include "walker_read.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

template <FileSystem Fs>
class Handles {
 public:
  static constexpr int none = -1;

  explicit Handles(Fs& fs) noexcept : fs_(fs) {}
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() { clear(); }

  void setLimit(std::size_t n) noexcept { limit_ = n < 3 ? 3 : n; }
  std::size_t size() const noexcept { return fds_.size(); }
  bool reserve(std::size_t n) noexcept { return fds_.reserve(n); }
  int at(std::size_t k) const noexcept { return fds_[k]; }

  // A slot for the next directory down, holding fd (or none); room for the
  // slot reserved, and for the handle made.
  void push(int fd) noexcept {
    fds_.pushReserved(none);
    set(fds_.size() - 1, fd);
  }

  // The innermost slot goes, its handle closed.
  void pop() noexcept {
    drop(fds_.size() - 1);
    fds_.popBack();
    if (low_ > fds_.size()) low_ = fds_.size() > 0 ? fds_.size() : 1;
  }

  // Slot k holds fd now (or none); room for it was made (makeRoom).
  void set(std::size_t k, int fd) noexcept {
    drop(k);
    if (fd < 0) return;
    fds_[k] = fd;
    ++held_;
    if (k > 0 && k < low_) low_ = k;  // opened again above where it last closed
  }

  // Room for one more handle within the limit, before it is opened: the
  // shallowest held but the root's and keep's closed where none is left.
  void makeRoom(std::size_t keep) noexcept {
    std::size_t i = low_;
    for (; held_ >= limit_ && i < fds_.size(); ++i) {
      if (i != keep) drop(i);
    }
    // Slots below low_ hold none: a deep descent scans on from where it
    // last closed one, not from the root.
    low_ = keep >= low_ && keep < i ? keep : i;
  }

  // For lack of descriptors: every handle but the root's and keep's is
  // closed. Whether any was.
  bool shed(std::size_t keep) noexcept {
    const std::size_t before = held_;
    for (std::size_t i = 1; i < fds_.size(); ++i) {
      if (i != keep) drop(i);
    }
    low_ = 1;
    return held_ < before;
  }

  // Every slot goes, each handle closed.
  void clear() noexcept {
    while (fds_.size() > 0) pop();
  }

 private:
  // A handle held for the walk's lookups only: its close is not checked.
  void drop(std::size_t k) noexcept {
    if (fds_[k] < 0) return;
    fs_.close(fds_[k]);
    fds_[k] = none;
    --held_;
  }

  Fs& fs_;
  Vec<int> fds_;
  std::size_t held_ = 0;
  std::size_t limit_ = 64;
  std::size_t low_ = 1;  // no slot from 1 to below it holds a handle
};

}  // namespace detail
WALKER_END_NAMESPACE
