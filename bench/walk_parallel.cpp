// walk_parallel THREADS [ROOT]: the library's walk of ROOT (default /etc)
// with Options::threads = THREADS and every other option at its default:
// each entry's lstat, each directory's names in byte order. The visitor
// reads every entry's metadata (it counts entries and failures and sums
// st_size), and the totals are printed in one line at the end, so that none
// of the walk's work goes unused. THREADS 1 is the sequential walk
// with the same options, 0 one thread per online core. The benchmark
// suite's parallel contender.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "walker.hpp"

int main(int argc, char** argv) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long threads = argc >= 2 ? std::strtoull(argv[1], &end, 10) : 0;
  if (argc < 2 || argc > 3 || end == argv[1] || *end != '\0' || errno != 0 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: walk_parallel THREADS [ROOT]\n");
    return 2;
  }
  const walker::Options options{.threads = static_cast<std::size_t>(threads)};
  unsigned long long entries = 0, failures = 0, bytes = 0;
  const walker::Error err = walker::walkTree(
      argc == 3 ? argv[2] : "/etc",
      [&](std::string_view, const walker::FileInfo* info, walker::Error walkErr) {
        ++entries;
        if (walkErr) ++failures;
        if (info != nullptr) bytes += static_cast<unsigned long long>(info->size());
        return walker::Error();
      },
      options);
  std::printf("%llu entries, %llu failures, %llu bytes\n", entries, failures, bytes);
  return err ? 1 : 0;
}
