// The compiled half of tree.hpp: this build's fixture folders, and
// runInChild, which sends a child's failed checks back to the test that
// forked it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tree.hpp"

namespace testing_tree {
namespace {

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}
}  // namespace

#ifndef WALK_TEST_FIXTURES
#define WALK_TEST_FIXTURES "walktest"
#endif
std::string fixtureParent(bool tmpfs) {
  const char* top = tmpfs && access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
  return std::string(top).append(WALK_TEST_FIXTURES);
}

std::string scratchFolder(bool tmpfs) {
  const std::string parent = fixtureParent(tmpfs);
  if (mkdir(parent.c_str(), 0755) == 0) chmod(parent.c_str(), 0755);
  std::string tmpl = parent + "/XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp below " + parent + ": " + std::strerror(errno));
  chmod(tmpl.c_str(), 0755);
  return tmpl;
}

void removeFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const int fd = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  removeAt(fd, path.c_str() + slash + 1);
  close(fd);
}

ChildRun runInChild(const std::function<std::string(int& fd)>& body) {
  using Catcher = ::testing::ScopedFakeTestPartResultReporter;
  {
    // UndefinedBehaviorSanitizer checks an object's dynamic type at the
    // first call of its class's members through a pipe of its own, which a
    // child that lowered RLIMIT_NOFILE cannot make: the parent calls them
    // first, and the child finds the check made.
    ::testing::TestPartResultArray none;
    const Catcher warm(Catcher::INTERCEPT_ONLY_CURRENT_THREAD, &none);
  }
  ChildRun r;
  int p[2];
  int f[2];
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  if (pipe2(f, O_CLOEXEC) != 0) {
    close(p[0]);
    close(p[1]);
    return r;
  }
  r.pid = fork();
  if (r.pid == 0) {
    close(p[0]);
    close(f[0]);
    int fd = p[1];
    ::testing::TestPartResultArray failed;
    std::string out;
    {
      // On every thread; on this one also in place of a catcher the parent
      // had set on its own thread when it forked.
      const Catcher all(Catcher::INTERCEPT_ALL_THREADS, &failed);
      const Catcher here(Catcher::INTERCEPT_ONLY_CURRENT_THREAD, &failed);
      out = body(fd);
    }
    std::string report;
    for (int i = 0; i < failed.size(); ++i) {
      const ::testing::TestPartResult& t = failed.GetTestPartResult(i);
      if (!t.failed()) continue;
      report += std::string(t.file_name() != nullptr ? t.file_name() : "?") + ":" + std::to_string(t.line_number()) +
                ": " + t.message() + "\n";
    }
    if (!report.empty()) {
      report.resize(std::min<std::size_t>(report.size(), 60000));  // within the pipe's room: the parent reads it last
      const ssize_t n = write(f[1], report.data(), report.size());
      _exit(n >= 0 ? childChecksFailed : childChecksFailed + 1);
    }
    const ssize_t n = write(fd, out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  close(p[1]);
  close(f[1]);
  if (r.pid < 0) {
    close(p[0]);
    close(f[0]);
    return r;
  }
  r.out = readAll(p[0]);
  close(p[0]);
  const std::string report = readAll(f[0]);
  close(f[0]);
  while (waitpid(r.pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(r.status) && WEXITSTATUS(r.status) >= childChecksFailed) {
    ADD_FAILURE() << "checks failed in the child process " << r.pid << ":\n" << report;
  }
  return r;
}

}  // namespace testing_tree
