// walker::Function: a callable owned by whoever holds it, the type of the
// options' prune, pruneName and less (walker_options.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "walker_version.hpp"

WALKER_BEGIN_NAMESPACE

// A callable owned by the Options that hold it, so that any spelling is
// safe: a lambda written in place, a named one, a function's name or its
// address. Every copy of a Function (of the Options, as a walk makes one)
// calls the same object: what a mutable lambda keeps goes on from walk to
// walk. A callable of at most three pointers that copies as its bytes and
// cannot change in a call (a function pointer, a lambda capturing by
// reference or a few values) lives inside; any other is moved to the heap
// once, when the Function is made. Copies and calls never allocate; a call
// costs what a call through a pointer does. Empty by default and when
// given a null function pointer.
template <class Sig>
class Function;

template <class R, class... A>
class Function<R(A...)> {
 public:
  Function() noexcept = default;
  // Implicit, standing in for the callable, so that `.prune = f` reads as it
  // should. Written as a pack of exactly one callable, never a Function
  // (copies stay copies): a forwarding constructor, not a conversion the
  // analysers take for a forgotten explicit.
  template <class... F>
    requires(sizeof...(F) == 1 && (!std::is_same_v<std::remove_cvref_t<F>, Function> && ...) &&
             (std::is_invocable_r_v<R, std::decay_t<F>&, A...> && ...) &&
             (!std::is_member_pointer_v<std::decay_t<F>> && ...))
  Function(F&&... f) : Function(Take{}, std::forward<F>(f)...) {}  // NOLINT(google-explicit-constructor)
  explicit operator bool() const noexcept { return call_ != nullptr; }
  R operator()(A... a) const { return call_(target(), std::forward<A>(a)...); }

 private:
  struct Take {};
  static constexpr std::size_t inlineSize = 3 * sizeof(void*);
  template <class T>
  static constexpr bool fitsInside = sizeof(T) <= inlineSize && alignof(T) <= alignof(void*) &&
                                     std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                                     std::is_invocable_r_v<R, const T&, A...>;

  template <class F>
  Function([[maybe_unused]] Take tag, F&& f) {
    using T = std::decay_t<F>;
    if constexpr (std::is_pointer_v<std::remove_cvref_t<F>>) {  // not a function's name, which is never null
      if (f == nullptr) return;
    }
    if constexpr (fitsInside<T>) {
      ::new (static_cast<void*>(inside_)) T(std::forward<F>(f));
    } else {
      heap_ = std::make_shared<T>(std::forward<F>(f));
    }
    call_ = [](void* obj, A... a) -> R { return (*static_cast<T*>(obj))(std::forward<A>(a)...); };
  }
  void* target() const noexcept { return heap_ ? heap_.get() : static_cast<void*>(inside_); }

  alignas(void*) mutable unsigned char inside_[inlineSize] = {};
  std::shared_ptr<void> heap_;
  R (*call_)(void*, A...) = nullptr;
};

// The name before 1.2, when the callables were referred to, not owned.
template <class Sig>
using FunctionRef [[deprecated("walker::Function owns its callable")]] = Function<Sig>;

WALKER_END_NAMESPACE
