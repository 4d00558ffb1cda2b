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

#include "sandbox.hpp"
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
// A failed call's result reads "-1 EACCES (Permission denied)".
const std::regex lstatCall(
    R"re(^newfstatat\(AT_FDCWD, "([^"]*)", .*, AT_SYMLINK_NOFOLLOW\) = (-?\d+)(?: (E[A-Z0-9]+))?.*)re");
const std::regex openCall(
    R"re(^openat2\(AT_FDCWD, "([^"]*)", \{flags=O_RDONLY\|O_NOFOLLOW\|O_CLOEXEC\|O_DIRECTORY, resolve=RESOLVE_NO_SYMLINKS\}, 24\) = (-?\d+)(?: (E[A-Z0-9]+))?.*)re");
// The fallback where openat2 is refused.
const std::regex openatCall(
    R"re(^openat\(AT_FDCWD, "([^"]*)", O_RDONLY\|O_NOFOLLOW\|O_CLOEXEC\|O_DIRECTORY\) = (-?\d+)(?: (E[A-Z0-9]+))?.*)re");
const std::regex readCall(R"(^getdents64\((\d+), .*\) = (-?\d+).*)");
const std::regex closeCall(R"(^close\((\d+)\) += (-?\d+).*)");

struct Trace {
  // "lstat /etc/a", "open /etc/a" (openat2), "openat /etc/a", "getdents",
  // "close", or the raw line; a failed lstat or open ends in its errno:
  // "lstat /etc/a = EACCES".
  Lines calls;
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

// " = ERRNO" for a call that failed, "" for one that did not.
std::string failed(const std::smatch& m) { return m[3].matched ? " = " + m[3].str() : ""; }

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
      t.calls.push_back("lstat " + m[1].str() + failed(m));
    } else if (std::regex_match(line, m, openCall) || std::regex_match(line, m, openatCall)) {
      t.calls.push_back((line.rfind("openat2(", 0) == 0 ? "open " : "openat ") + m[1].str() + failed(m));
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
// root or as nobody, and with refuseOpenat2 set in a sandbox whose
// openat2 fails with that errno; returns the program's exit status.
int runOnEtc(const Tree& t, const std::string& args, bool asNobody, int refuseOpenat2 = 0) {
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
  int status = -1;
  if (refuseOpenat2 == 0) {
    status = std::system(cmd.c_str());
  } else if (const pid_t pid = fork(); pid == 0) {
    // The filter holds for all the child starts: none of unshare, mount,
    // sh and strace uses openat2.
    if (!testing_tree::refuseOpenat2(refuseOpenat2)) _exit(126);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  } else if (pid > 0) {
    waitpid(pid, &status, 0);
  }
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
  bool etcReadable = false;  // by nobody, too
  friend void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }
};

// Skips, saying why, where the end-to-end run cannot be made.
class Traced : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) WALK_SKIP("needs root for a private mount namespace");
    if (!have("strace")) WALK_SKIP("strace is not installed");
    if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0)
      WALK_SKIP("no private mount namespace here");
  }
};

class Program : public Traced, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(Program, MakesExactlyTheWalksCalls) {
  const ProgramCase& c = GetParam();
  Tree t(c.tree);
  chmod(t.root().c_str(), c.asNobody && !c.etcReadable ? 0700 : 0755);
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
        ProgramCase{"unreadable_etc", {"f hosts"}, "", true, {"lstat /etc", "open /etc = EACCES"}},
        // Read but no search permission: the names are read, and every
        // child's lstat fails; the walk goes on with each of them, and
        // after the directory.
        ProgramCase{"readable_unsearchable_directory",
                    {"d ns", "f ns/a", "d ns/b", "f ns/b/x", "f ns/c", "dm ns 0644", "f z"}, "", true,
                    concat({dir("/etc"), dir("/etc/ns"),
                            {"lstat /etc/ns/a = EACCES", "lstat /etc/ns/b = EACCES", "lstat /etc/ns/c = EACCES",
                             "lstat /etc/z"}}),
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// A sandbox that refuses openat2, with EPERM or with ENOSYS: the walk is
// complete, every directory opened with openat and O_NOFOLLOW, and the
// program exits 0 and writes nothing. Attempts at openat2 are left out of
// the comparison: how the walk learns of the refusal is its own business.
struct SandboxCase {
  const char* name;
  int errnum;
  friend void PrintTo(const SandboxCase& c, std::ostream* os) { *os << c.name; }
};

class Sandboxed : public Traced, public ::testing::WithParamInterface<SandboxCase> {};

TEST_P(Sandboxed, WalksWithOpenat) {
  Tree t({"d a", "f a/x", "d a/b", "f B", "l link a", "d empty", "p fifo"});
  chmod(t.root().c_str(), 0755);
  EXPECT_EQ(runOnEtc(t, "", false, GetParam().errnum), 0);
  Trace trace = parse(t.base() + "/trace");
  Lines calls;
  for (const std::string& c : trace.calls)  // "open /etc/a", or any other openat2, as a probe's may be
    if (c.rfind("open ", 0) != 0 && c.rfind("openat2(", 0) != 0) calls.push_back(c);
  auto dirAt = [](const std::string& p) {
    Lines d = dir(p);
    d[1] = "openat " + p;
    return d;
  };
  EXPECT_EQ(calls, concat({dirAt("/etc"), {"lstat /etc/B"}, dirAt("/etc/a"), dirAt("/etc/a/b"), {"lstat /etc/a/x"},
                           dirAt("/etc/empty"), {"lstat /etc/fifo", "lstat /etc/link"}}));
  EXPECT_LE(trace.mostOpen, 1);
  EXPECT_TRUE(trace.handlesMatch);
  EXPECT_EQ(slurp(t.base() + "/stdout"), "");
}

INSTANTIATE_TEST_SUITE_P(RefusedOpenat2, Sandboxed,
                         ::testing::Values(SandboxCase{"with_EPERM", EPERM}, SandboxCase{"with_ENOSYS", ENOSYS}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
