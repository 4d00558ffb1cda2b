// Micro-benchmarks: the sort of one directory's names, against qsort with
// strcmp on the same names, and the reading of one large directory
// (open, getdents64 until 0, close, then the sort) as the walk does it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "walker.hpp"

using walker::detail::Slot;

namespace {

// n names of 8-40 random bytes laid out as the walk lays out records.
struct Names {
  std::vector<char> arena;
  std::vector<Slot> slots;
  explicit Names(std::size_t n) {
    std::mt19937_64 rng(1);
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = arena.size(), len = 8 + rng() % 33;
      for (std::size_t k = 0; k < len; ++k) arena.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
      arena.resize((arena.size() + 8) & ~std::size_t{7});
      slots.push_back(walker::detail::makeSlot(arena.data(), at, len));
    }
    arena.resize(arena.size() + walker::detail::slack);
  }
};

void sortSlots(benchmark::State& state) {
  const Names names(static_cast<std::size_t>(state.range(0)));
  std::vector<Slot> slots;
  std::vector<Slot> scratch(walker::detail::sortScratchSize(names.slots.size()));
  for (auto _ : state) {
    slots = names.slots;
    walker::detail::sortSlots(slots.data(), slots.data() + slots.size(), names.arena.data(), scratch.data());
    benchmark::DoNotOptimize(slots.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sortSlots)->RangeMultiplier(8)->Range(8, 200000);

const char* qsortBase;
int byName(const void* a, const void* b) {
  return std::strcmp(qsortBase + *static_cast<const std::size_t*>(a), qsortBase + *static_cast<const std::size_t*>(b));
}

void qsortStrcmp(benchmark::State& state) {
  const Names names(static_cast<std::size_t>(state.range(0)));
  std::vector<std::size_t> offsets;
  qsortBase = names.arena.data();
  for (auto _ : state) {
    offsets.clear();
    for (const Slot& s : names.slots) offsets.push_back(walker::detail::slotOffset(s));
    std::qsort(offsets.data(), offsets.size(), sizeof(std::size_t), byName);
    benchmark::DoNotOptimize(offsets.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(qsortStrcmp)->RangeMultiplier(8)->Range(8, 200000);

// One directory of n empty files under /dev/shm (or TMPDIR), walked whole
// with a visitor that stops at its first child: open, read, close, sort.
void readLargeDirectory(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) + "/walkmicro.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const Names names(static_cast<std::size_t>(state.range(0)));
  for (const Slot& s : names.slots) close(open((dir + "/" + (names.arena.data() + walker::detail::slotOffset(s))).c_str(), O_CREAT | O_WRONLY, 0644));
  for (auto _ : state) {
    walker::walkTree(dir, [](std::string_view, const walker::FileInfo* info, walker::Error) {
      return info != nullptr && info->isDir() ? walker::Error() : walker::Error::stop();
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (const Slot& s : names.slots) unlink((dir + "/" + (names.arena.data() + walker::detail::slotOffset(s))).c_str());
  rmdir(dir.c_str());
}
BENCHMARK(readLargeDirectory)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
