// Names past 255 bytes on a real file system. NTFS counts a name in UTF-16
// units, 255 of them, so through ntfs-3g a name of 3-byte characters takes
// up to 765 bytes of UTF-8, and the kernel hands such names over as they
// are. The walk must visit each, with its lstat's result, and its siblings.
// An NTFS image is made in a scratch folder and mounted with ntfs-3g in a
// private mount namespace, in a child process; the file system daemon is
// the child's own and ends with it, so nothing stays mounted whatever the
// test does. Needs root, /dev/fuse, mkntfs and ntfs-3g; skips without.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tree.hpp"

using testing_tree::Tree;
using Lines = std::vector<std::string>;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Found on PATH or in the system folders, where mkntfs lies and a
// non-login root shell may not look.
bool have(const char* tool) {
  return std::system((std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + tool + " >/dev/null 2>&1").c_str()) ==
         0;
}

// A plain reference: recursion, readdir, std::sort, lstat; one line a
// visit, as testing_tree::describe writes them.
void referenceWalk(const std::string& root, const std::string& path, Lines& out) {
  const std::string rel = std::string("R").append(path, root.size());
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    out.push_back(rel + " - !lstat:" + testing_tree::errName(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(rel + (S_ISREG(st.st_mode) ? " f" : S_ISLNK(st.st_mode) ? " l" : " ?"));
    return;
  }
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    out.push_back(rel + " d !open:" + testing_tree::errName(errno));
    return;
  }
  Lines names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  out.push_back(rel + " d");
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) referenceWalk(root, path + "/" + n, out);
}

// ntfs-3g serving image on mnt, in the foreground as a child of this
// process, which it does not outlive; unmounted and reaped on destruction.
class NtfsMount {
 public:
  NtfsMount(const std::string& image, const std::string& mnt) : mnt_(mnt) {
    struct stat before;
    if (stat(mnt.c_str(), &before) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("ntfs-3g", "ntfs-3g", "-o", "no_detach", image.c_str(), mnt.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Mounted once the mount point's device is another; the daemon may
    // also end first, having failed.
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      struct stat now;
      if (stat(mnt.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
        mounted_ = true;
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      usleep(10000);
    }
  }
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;
  ~NtfsMount() {
    if (mounted_ && umount2(mnt_.c_str(), 0) != 0) umount2(mnt_.c_str(), MNT_DETACH);
    if (pid_ <= 0) return;
    // The daemon ends once unmounted; one that does not, or never
    // mounted, is killed.
    for (int i = 0; i < 500 && mounted_; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  bool mounted() const { return mounted_; }

 private:
  std::string mnt_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

struct NamesCase {
  const char* name;
  Lines tree;  // as Tree takes them, below the walked directory
  Lines expected;  // the paths visited, in order
  friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }
};

class LongNames : public ::testing::TestWithParam<NamesCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) WALK_SKIP("needs root to mount a FUSE file system in a private mount namespace");
    if (access("/dev/fuse", R_OK | W_OK) != 0) WALK_SKIP("no /dev/fuse here");
    if (!have("mkntfs") || !have("ntfs-3g")) WALK_SKIP("mkntfs and ntfs-3g are not installed (Debian's ntfs-3g)");
  }
};

// Each run of one character repeated 85 times or more written short, as
// "<U+4E2D*86>", so that a failure's message can be read.
std::string abbreviate(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = (s[i] & 0xf0) == 0xe0 ? 3 : 1;
    std::size_t n = 1;
    while (i + (n + 1) * len <= s.size() && s.compare(i + n * len, len, s, i, len) == 0) ++n;
    if (len == 3 && n >= 85) {
      const unsigned cp = (s[i] & 0x0fu) << 12 | (s[i + 1] & 0x3fu) << 6 | (s[i + 2] & 0x3fu);
      char buf[32];
      std::snprintf(buf, sizeof buf, "<U+%04X*%zu>", cp, n);
      out += buf;
      i += n * len;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

Lines split(const std::string& s) {
  Lines out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(abbreviate(l));
  return out;
}

TEST_P(LongNames, EveryEntryVisitedWithItsLstat) {
  const NamesCase& c = GetParam();
  Tree scratch;
  const std::string image = scratch.base() + "/n.img", mnt = scratch.base() + "/mnt";
  {
    const int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    close(fd);
  }
  ASSERT_EQ(std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" mkntfs -q -F -f " + image + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);

  // The child sends the walk's visits, a blank line, the reference's.
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    std::string out;
    {
      const NtfsMount m(image, mnt);
      if (!m.mounted()) _exit(78);
      const std::string root = mnt + "/dir";
      if (mkdir(root.c_str(), 0755) != 0) _exit(79);
      for (const std::string& line : c.tree) {
        const std::string p = root + "/" + line.substr(2);
        if (line[0] == 'd' ? mkdir(p.c_str(), 0755) != 0 : close(open(p.c_str(), O_CREAT | O_WRONLY, 0644)) != 0)
          return "could not make " + line.substr(0, 40) + "...: " + std::strerror(errno) + "\n\n";
      }
      for (const std::string& l : testing_tree::visits(root)) out += l + "\n";
      out += "\n";
      Lines ref;
      referenceWalk(root, root, ref);
      for (const std::string& l : ref) out += l + "\n";
    }
    return out;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  if (WEXITSTATUS(r.status) == 77) WALK_SKIP("no private mount namespace here");
  ASSERT_NE(WEXITSTATUS(r.status), 78) << "ntfs-3g did not mount the image";
  ASSERT_EQ(WEXITSTATUS(r.status), 0);
  ASSERT_NE(r.out.rfind("could not make", 0), 0u) << r.out;
  const std::size_t gap = r.out.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << r.out;
  const Lines walked = split(r.out.substr(0, gap + 1)), reference = split(r.out.substr(gap + 2));
  Lines paths;
  for (const std::string& l : reference) paths.push_back(l.substr(0, l.find(' ')));
  Lines expected;
  for (const std::string& p : c.expected) expected.push_back(abbreviate(p));
  ASSERT_EQ(paths, expected) << "the reference walk";
  EXPECT_EQ(walked, reference);
}

// 255 bytes: 85 three-byte characters; past it, 86 of them (258 bytes) and
// 255 (765 bytes, NTFS's longest name of them), a directory so named
// holding another, so that paths grow by such names at two levels.
const std::string zhong = "\xe4\xb8\xad", a3 = "\xe3\x81\x82", i3 = "\xe3\x81\x84", u3 = "\xe3\x81\x86";
const std::string short1 = repeat(zhong, 85), shortDir = repeat(i3, 85), short2 = repeat(u3, 85);
const std::string long1 = repeat(zhong, 86), long2 = repeat(a3, 255), longDir = repeat(i3, 255), long3 = repeat(u3, 255);

INSTANTIATE_TEST_SUITE_P(
    Ntfs, LongNames,
    ::testing::Values(
        NamesCase{"names_up_to_255_bytes",
                  {"f a", "f z", "f " + short1, "d " + shortDir, "f " + shortDir + "/" + short2, "f " + shortDir + "/x"},
                  {"R", "R/a", "R/z", "R/" + shortDir, "R/" + shortDir + "/x", "R/" + shortDir + "/" + short2,
                   "R/" + short1}},
        NamesCase{"names_past_255_bytes",
                  {"f a", "f z", "f " + long1, "f " + long2, "d " + longDir, "f " + longDir + "/" + long3,
                   "f " + longDir + "/x"},
                  {"R", "R/a", "R/z", "R/" + long2, "R/" + longDir, "R/" + longDir + "/x", "R/" + longDir + "/" + long3,
                   "R/" + long1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
