// Every operator new of a test program, counted: link count_new.cpp into
// it (with -fno-builtin-malloc -fno-builtin-free, so that the compiler
// keeps its calls to malloc). allocations() is the count so far.
#pragma once

namespace testing_tree {
long allocations() noexcept;
}  // namespace testing_tree
