// The program end to end: a fixture tree bind-mounted on /etc in a private
// mount namespace, the built program run under strace, and the trace held to
// the exact sequence of file-system calls expected for that fixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tree.hpp"

using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

// Static start-up's own calls; none of them names a file but the one
// readlink of the program itself. getrandom's bytes, unescaped, may hold a
// line break, which "." would not match.
const std::regex startup(
    R"(^(brk|arch_prctl|set_tid_address|set_robust_list|rseq|prlimit64|getrandom|mprotect|mmap|munmap|exit_group)\([\s\S]*)"
    R"(|^readlink\("/proc/self/exe".*|^\+\+\+ exited with 0 \+\+\+$)");
const std::regex lstatCall(R"re(^newfstatat\(AT_FDCWD, "([^"]*)", .*, AT_SYMLINK_NOFOLLOW\) = (-?\d+).*)re");
const std::regex openCall(
    R"re(^openat2\(AT_FDCWD, "([^"]*)", \{flags=O_RDONLY\|O_NOFOLLOW\|O_CLOEXEC\|O_DIRECTORY, resolve=RESOLVE_NO_SYMLINKS\}, 24\) = (-?\d+).*)re");
const std::regex readCall(R"(^getdents64\((\d+), .*\) = (-?\d+).*)");
const std::regex closeCall(R"(^close\((\d+)\) += (-?\d+).*)");

struct Trace {
  Lines calls;  // "lstat /etc/a", "open /etc/a", "getdents", "close", or the raw line
  int mostOpen = 0;
  bool handlesMatch = true;
};

// Turns strace's \xHH escapes (all bytes of all strings, with -xx) back
// into bytes.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads strace's output (one call a line, strings shown with -xx) into
// the walk's operations, checking that reads and closes use the handle
// the last open gave.
Trace parse(const std::string& file) {
  Trace t;
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // execve of the program itself
  int fd = -1, open = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    line = unescape(line);
    if (std::regex_match(line, startup)) continue;
    if (std::regex_match(line, m, lstatCall)) {
      t.calls.push_back("lstat " + m[1].str());
    } else if (std::regex_match(line, m, openCall)) {
      t.calls.push_back("open " + m[1].str());
      if (std::stoi(m[2].str()) >= 0) {
        fd = std::stoi(m[2].str());
        t.mostOpen = std::max(t.mostOpen, ++open);
      }
    } else if (std::regex_match(line, m, readCall)) {
      t.calls.push_back("getdents");
      t.handlesMatch &= std::stoi(m[1].str()) == fd;
    } else if (std::regex_match(line, m, closeCall)) {
      t.calls.push_back("close");
      t.handlesMatch &= std::stoi(m[1].str()) == fd;
      --open;
    } else {
      t.calls.push_back(line);
    }
  }
  t.handlesMatch &= open == 0;
  return t;
}

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the program with args under strace, with the fixture on /etc, as
// root or as nobody; returns the program's exit status.
int runOnEtc(const Tree& t, const std::string& args, bool asNobody) {
  // /etc is the fixture now, so the user is named by number, and the trace
  // is made writable for it beforehand. The program is run from a copy
  // beside the fixture: the build tree may lie where nobody cannot reach.
  std::string as = asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  std::string trace = t.base() + "/trace";
  close(open(trace.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
  chmod(trace.c_str(), 0666);
  const std::string program = t.base() + "/walk";
  std::filesystem::copy_file(WALK_PROGRAM, program);
  chmod(program.c_str(), 0755);
  std::string cmd = "unshare --mount --propagation private sh -c 'mount --bind \"$0\" /etc && exec " + as +
                    "strace -qq -xx -s 8192 -o \"$1\" \"$2\" " + args + " >\"$3\"' " + t.root() + " " + t.base() +
                    "/trace " + program + " " + t.base() + "/stdout";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The expected calls for one directory with nothing in it: two reads,
// the second returning 0.
Lines dir(const std::string& p) { return {"lstat " + p, "open " + p, "getdents", "getdents", "close"}; }

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ProgramCase {
  const char* name;
  Lines tree;
  std::string args;
  bool asNobody;
  Lines expected;
  friend void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }
};

class Program : public ::testing::TestWithParam<ProgramCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (!have("strace")) GTEST_SKIP() << "strace is not installed";
    if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0)
      GTEST_SKIP() << "no private mount namespace here";
  }
};

TEST_P(Program, MakesExactlyTheWalksCalls) {
  const ProgramCase& c = GetParam();
  Tree t(c.tree);
  chmod(t.root().c_str(), c.asNobody ? 0700 : 0755);
  EXPECT_EQ(runOnEtc(t, c.args, c.asNobody), 0);
  Trace trace = parse(t.base() + "/trace");
  EXPECT_EQ(trace.calls, c.expected);
  EXPECT_LE(trace.mostOpen, 1);
  EXPECT_TRUE(trace.handlesMatch);
  EXPECT_EQ(slurp(t.base() + "/stdout"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Etc, Program,
    ::testing::Values(
        ProgramCase{"fixture_tree", {"d a", "f a/x", "f B", "f b", "l link a", "d empty", "p fifo"}, "", false,
                    concat({dir("/etc"), {"lstat /etc/B"}, dir("/etc/a"), {"lstat /etc/a/x", "lstat /etc/b"},
                            dir("/etc/empty"), {"lstat /etc/fifo", "lstat /etc/link"}})},
        ProgramCase{"junk_arguments_are_ignored", {"f hosts"}, "/ --help -x \"\"", false,
                    concat({dir("/etc"), {"lstat /etc/hosts"}})},
        ProgramCase{"unreadable_etc", {"f hosts"}, "", true, {"lstat /etc", "open /etc"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
