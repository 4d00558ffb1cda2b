// walk_parallel [--handles] [--stat-as-read] [--as-read] THREADS [ROOT]: the library's walk
// of ROOT (default /etc) with Options::threads = THREADS and every other
// option at its default: each entry's lstat, each directory's names in
// byte order. --handles looks each entry up from its directory's handle
// (Lookup::handle), --stat-as-read with it takes each name's metadata as
// its directory is read (Options::statAsRead), --as-read keeps each
// directory's names in the order read (Order::asRead). The visitor reads every entry's metadata (it counts
// entries and failures and sums st_size), and the totals are printed in one
// line at the end, so that none of the walk's work goes unused. THREADS 1
// is the sequential walk with the same options, 0 one thread per online
// core. The benchmark suite's parallel contender.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "walker.hpp"

int main(int argc, char** argv) {
  walker::Options options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (std::strcmp(argv[i], "--handles") == 0) {
      options.lookup = walker::Lookup::handle;
    } else if (std::strcmp(argv[i], "--stat-as-read") == 0) {
      options.lookup = walker::Lookup::handle;
      options.statAsRead = true;
    } else if (std::strcmp(argv[i], "--as-read") == 0) {
      options.order = walker::Order::asRead;
    } else {
      break;
    }
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long threads = i < argc ? std::strtoull(argv[i], &end, 10) : 0;
  if (i >= argc || argc - i > 2 || end == argv[i] || *end != '\0' || errno != 0 || argv[i][0] == '-') {
    std::fprintf(stderr, "usage: walk_parallel [--handles] [--stat-as-read] [--as-read] THREADS [ROOT]\n");
    return 2;
  }
  options.threads = static_cast<std::size_t>(threads);
  unsigned long long entries = 0, failures = 0, bytes = 0;
  const walker::Error err = walker::walkTree(
      argc - i == 2 ? argv[i + 1] : "/etc",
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
