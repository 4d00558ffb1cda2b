// Runs contenders interleaved and reports their times: each round runs each
// contender once, in an order shuffled anew, after some rounds of warm-up.
//   runner ROUNDS WARMUP CONTENDERS OUT [PREPARE]
// CONTENDERS holds one contender a line: a name, a tab, then the command
// and its arguments separated by spaces. OUT receives one line per
// contender: name, rounds, then wall, user and system time in ms as median,
// lower and upper quartile, min and max, and the median peak RSS in KiB.
// Each run's times come from wait4 (user, system, peak RSS) and a monotonic
// clock around fork and wait (wall); the output goes to /dev/null.
// PREPARE, when given, is a command (words separated by spaces) run before
// every run, warm-up included, with the contender's command appended, and
// not timed: the cold-cache series drops the caches and mounts its file
// system afresh there. Its failure ends the runner.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Contender {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> wall, user, sys, rss;
};

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// Runs PREPARE and the contender's words, output to /dev/null; true when
// it exits 0.
bool prepare(const std::vector<std::string>& prep, const Contender& c) {
  std::vector<std::string> all = prep;
  all.insert(all.end(), c.argv.begin(), c.argv.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "runner: preparing %s failed\n", c.name.c_str());
    return false;
  }
  return true;
}

bool run(Contender& c, bool keep, const std::vector<std::string>& prep) {
  if (!prep.empty() && !prepare(prep, c)) return false;
  std::vector<char*> argv;
  for (std::string& a : c.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  const double wall = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    std::fprintf(stderr, "runner: %s failed\n", c.name.c_str());
    return false;
  }
  if (keep) {
    c.wall.push_back(wall);
    c.user.push_back(ms(ru.ru_utime));
    c.sys.push_back(ms(ru.ru_stime));
    c.rss.push_back(static_cast<double>(ru.ru_maxrss));
  }
  return true;
}

// The value at fraction q of the sorted values (linear between neighbours).
double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const std::size_t i = static_cast<std::size_t>(pos);
  if (i + 1 >= v.size()) return v.back();
  return v[i] + (v[i + 1] - v[i]) * (pos - static_cast<double>(i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: runner ROUNDS WARMUP CONTENDERS OUT [PREPARE]\n");
    return 2;
  }
  const std::vector<std::string> prep = argc == 6 ? words(argv[5]) : std::vector<std::string>();
  const int rounds = std::stoi(argv[1]), warmup = std::stoi(argv[2]);
  std::vector<Contender> cs;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (line.empty() || tab == std::string::npos) continue;
    Contender c;
    c.name = line.substr(0, tab);
    c.argv = words(line.substr(tab + 1));
    cs.push_back(c);
  }
  std::mt19937 rng(7);
  std::vector<std::size_t> order(cs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int r = 0; r < warmup + rounds; ++r) {
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order)
      if (!run(cs[i], r >= warmup, prep)) return 1;
  }
  std::FILE* out = std::fopen(argv[4], "w");
  if (out == nullptr) return 1;
  for (const Contender& c : cs) {
    std::fprintf(out, "%s\t%d", c.name.c_str(), rounds);
    for (const std::vector<double>* v : {&c.wall, &c.user, &c.sys})
      std::fprintf(out, "\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f", at(*v, 0.5), at(*v, 0.25), at(*v, 0.75), at(*v, 0),
                   at(*v, 1));
    std::fprintf(out, "\t%.0f\n", at(c.rss, 0.5));
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
