// Every operator new of the program, counted (count_new.hpp).
#include "count_new.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Atomic because threads may allocate at once, and constant-initialized, so an allocation made
// during another file's static initialization already finds it at zero.
std::atomic<long> count{0};
}  // namespace

long testing_tree::allocations() noexcept { return count.load(); }

void* operator new(std::size_t n) {
  ++count;
  // malloc(0) may return null, which would read as failure here, so 0 bytes asks for 1.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Counted once, by the operator it forwards to.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++count;
  return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every form of new above gets its memory from malloc, so free matches.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
