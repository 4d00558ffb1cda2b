// The window of a parallel walk: the bytes the work ahead holds, counted
// by whoever allocates or frees them, and the bound past which no thread
// starts more work. It counts; what is counted is the nodes' to say
// (walker_nodes.hpp), and who waits on it the jobs' (walker_jobs.hpp).
#pragma once

#include <atomic>
#include <cstddef>

#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

// Bytes held for the work ahead beyond which no job is started from the
// stack (a read, or a chunk's metadata).
inline constexpr std::size_t aheadWindow = std::size_t{16} << 20;
// What the window counts for each allocation beyond its bytes: the C
// library's header and rounding.
inline constexpr std::size_t perAlloc = 16;

class Window {
 public:
  bool full() const noexcept { return held_.load(std::memory_order_relaxed) >= aheadWindow; }
  void add(std::size_t bytes) noexcept { held_.fetch_add(bytes, std::memory_order_relaxed); }
  // A count made before a flag that other threads read is published.
  void addOrdered(std::size_t bytes) noexcept { held_.fetch_add(bytes); }
  // True where this frees the window below its wake mark: workers idle at
  // a full window are woken once a quarter of it is free again, not at
  // each chunk the caller passes.
  bool sub(std::size_t bytes) noexcept {
    constexpr std::size_t wake = aheadWindow - aheadWindow / 4;
    const std::size_t before = held_.fetch_sub(bytes, std::memory_order_relaxed);
    return before >= wake && before - bytes < wake;
  }

 private:
  std::atomic<std::size_t> held_{0};  // bytes read ahead, not yet reached
};

}  // namespace detail
WALKER_END_NAMESPACE
