// walk-list's --printf unit (works/walk-list/format.cpp) against GNU find:
// every directive, with flags, width and precision, combined formats,
// escapes and the forms of a root, rendered for each entry find lists and
// compared byte for byte with find -printf (and find -L) on the same tree;
// odd block counts, which find is given by a preloaded stat. Then what find
// only warns about and the unit refuses, which directives need metadata,
// failures, the table of id names, and that a warm render allocates nothing.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "count_new.hpp"
#include "format.hpp"
#include "idnames.hpp"
#include "socket.hpp"
#include "tree.hpp"

namespace {

using testing_tree::makeSocket;
using testing_tree::Tree;
using walklist::Failure;
using walklist::Format;
using walklist::Item;

// A zone of its own, with summer time, that needs no zone files: local
// times differ from UTC by a half hour, in summer by another hour.
void localZone() {
  setenv("TZ", "XST-5:30XDT,M3.5.0,M10.5.0/3", 1);
  tzset();
}

// Runs find with args in dir, the library preload preloaded if given; its
// standard output (its warnings dropped).
std::string find(const std::string& dir, const std::vector<std::string>& args, const std::string& preload = "") {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("find")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    if (dup2(p[1], 1) < 0 || dup2(null, 2) < 0 || chdir(dir.c_str()) != 0) _exit(126);
    setenv("LC_ALL", "C", 1);
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    execvp("find", argv.data());
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// Between find's outputs: an entry's depth and path follow entryMark, each
// format's bytes formatMark.
constexpr std::string_view entryMark = "\001E\002", formatMark = "\001F\002";

struct Found {
  std::size_t depth;
  std::string path;
  std::vector<std::string> outs;  // one per format
};

// How find runs, and how the unit takes the entries' metadata.
struct FindRun {
  bool follow = false;    // find -L, and the unit's followLinks
  bool rootOnly = false;  // -maxdepth 0
  std::string preload;    // a library preloaded into find
  std::function<void(const std::string& path, struct stat& st)> adjust;  // what preload changes
};

FindRun followed() {
  FindRun r;
  r.follow = true;
  return r;
}

FindRun rootOnly(bool only = true) {
  FindRun r;
  r.rootOnly = only;
  return r;
}

// What find [-L] ROOT [-maxdepth 0] prints with each format, entry by entry.
std::vector<Found> findEach(const std::string& dir, const std::string& root, const std::vector<std::string>& formats,
                            const FindRun& run) {
  std::vector<std::string> args;
  if (run.follow) args.emplace_back("-L");
  args.push_back(root);
  if (run.rootOnly) args.insert(args.end(), {"-maxdepth", "0"});
  args.insert(args.end(), {"-printf", "\\001E\\002%d\\0%p\\0"});
  for (const std::string& f : formats) args.insert(args.end(), {"-printf", "\\001F\\002", "-printf", f});
  const std::string out = find(dir, args, run.preload);
  std::vector<Found> found;
  for (std::size_t at = out.find(entryMark); at != std::string::npos;) {
    const std::size_t next = out.find(entryMark, at + 1);
    const std::string rec = out.substr(at + entryMark.size(), next == std::string::npos ? next : next - at - entryMark.size());
    at = next;
    Found f;
    const std::size_t nul = rec.find('\0'), nul2 = rec.find('\0', nul + 1);
    f.depth = std::stoul(rec.substr(0, nul));
    f.path = rec.substr(nul + 1, nul2 - nul - 1);
    for (std::size_t m = rec.find(formatMark, nul2); m != std::string::npos;) {
      const std::size_t e = rec.find(formatMark, m + 1);
      f.outs.push_back(rec.substr(m + formatMark.size(), e == std::string::npos ? e : e - m - formatMark.size()));
      m = e;
    }
    found.push_back(std::move(f));
  }
  return found;
}

// In dir for as long as it lives: the unit takes paths as find printed them.
class InDir {
 public:
  explicit InDir(const std::string& dir) : back_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;
  ~InDir() {
    EXPECT_EQ(fchdir(back_), 0);
    close(back_);
  }

 private:
  int back_;
};

// Renders each format for each entry find lists under root, metadata taken
// as the walk takes it (lstat; stat where links are followed and the target
// is there; none where the format needs none), and compares with find's
// bytes. Returns how many entries were compared.
std::size_t compareWithFind(const std::string& dir, const std::string& root, const std::vector<std::string>& formats,
                            const FindRun& run = {}) {
  const bool follow = run.follow;
  const std::vector<Found> found = findEach(dir, root, formats, run);
  const InDir in(dir);
  std::vector<Format> compiled(formats.size());
  for (std::size_t k = 0; k < formats.size(); ++k) EXPECT_EQ(compiled[k].compile(formats[k]), "") << formats[k];
  std::string out;
  for (const Found& f : found) {
    struct stat st;
    const bool have = (follow && stat(f.path.c_str(), &st) == 0) || lstat(f.path.c_str(), &st) == 0;
    EXPECT_TRUE(have) << f.path;
    if (run.adjust) run.adjust(f.path, st);
    EXPECT_EQ(f.outs.size(), formats.size()) << f.path;
    for (std::size_t k = 0; k < formats.size() && k < f.outs.size(); ++k) {
      const Item item{f.path, root.size(), f.depth, st.st_mode & S_IFMT, compiled[k].needsStat() ? &st : nullptr, follow};
      out.clear();
      EXPECT_EQ(compiled[k].render(item, out).errnum, 0) << formats[k] << " " << f.path;
      EXPECT_EQ(out, f.outs[k]) << "format '" << formats[k] << "', entry " << f.path << (follow ? " (-L)" : "");
    }
  }
  return found.size();
}

void setTimes(const std::string& path, timespec atime, timespec mtime) {
  const timespec t[2] = {atime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << std::strerror(errno);
}

// Access times far ahead of every other time, so that find's reading a
// directory or a link (relatime) cannot move them before the unit's lstat.
void futureAccessTimes(const std::string& path, long& n) {
  setTimes(path, {4102444800 + n, 987654321}, {0, UTIME_OMIT});
  ++n;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) futureAccessTimes(path + "/" + name, n);
}

// Every kind of entry the unit must tell apart, as an unprivileged user can
// make them; with root, devices and owners without a name too.
std::unique_ptr<Tree> fixture() {
  auto t = std::make_unique<Tree>(std::vector<std::string>{
      "d dir", "f dir/inner", "d d", "f d/x", "f odd", "f sp ace", "f nl\nline", "l lodd odd", "l ldir dir",
      "l dang nowhere", "l loop loop", "l lnotdir odd/x", "p fifo", "f suid", "fm suid 4755", "f sgid",
      "fm sgid 2755", "f sgidS", "fm sgidS 2644", "f ugS", "fm ugS 6644", "d sticky", "dm sticky 1777", "f stickyT",
      "fm stickyT 1744", "f none", "fm none 0000", "f sparse", "f prealloc"});
  std::ofstream(t->path("odd")) << "hello, world\n";  // 13 bytes
  const int sparse = open(t->path("sparse").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(ftruncate(sparse, 1000000), 0);
  EXPECT_EQ(pwrite(sparse, "x", 1, 500000), 1);
  close(sparse);
  const int pre = open(t->path("prealloc").c_str(), O_WRONLY | O_CLOEXEC);  // blocks, size 0: sparseness inf
  [[maybe_unused]] const int r = fallocate(pre, FALLOC_FL_KEEP_SIZE, 0, 8192);  // where the file system can
  close(pre);
  makeSocket(t->path("sock"));
  if (geteuid() == 0) {
    EXPECT_EQ(mknod(t->path("null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    EXPECT_EQ(mknod(t->path("loopdev").c_str(), S_IFBLK | 0640, makedev(7, 0)), 0);
    t->add("f unowned");
    t->add("f nobodys");
    EXPECT_EQ(getpwuid(54321), nullptr);
    EXPECT_EQ(chown(t->path("unowned").c_str(), 54321, 54322), 0);
    EXPECT_EQ(chown(t->path("nobodys").c_str(), 65534, 65534), 0);
  }
  // Modification times with nanoseconds, in winter and summer, before 1970.
  setTimes(t->path("odd"), {0, UTIME_OMIT}, {1703952000, 123456789});
  setTimes(t->path("sgid"), {0, UTIME_OMIT}, {1720000000, 5});
  setTimes(t->path("sp ace"), {0, UTIME_OMIT}, {-2, 250000000});
  setTimes(t->path("none"), {0, UTIME_OMIT}, {0, 0});
  setTimes(t->path("lodd"), {0, UTIME_OMIT}, {1000000000, 999999999});
  long n = 0;
  futureAccessTimes(t->root(), n);
  // Which holds where access times are updated relatime (the default), not
  // on every read (strictatime).
  struct stat before, after;
  lstat(t->root().c_str(), &before);
  closedir(opendir(t->root().c_str()));
  lstat(t->root().c_str(), &after);
  EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec) << "a read moved the fixture's access time: strictatime?";
  return t;
}

// The entries find lists in the fixture, with -L too (the loop left out,
// ldir/inner added).
std::size_t fixtureEntries() { return geteuid() == 0 ? 28 : 24; }

// Each directive alone and with flags, width and precision: as a string
// (where only '-', width and precision count) or as find's printf number.
std::vector<std::string> directiveFormats() {
  std::vector<std::string> directives;
  for (const char c : std::string_view("pPfhHdyYlDsSmMuUgGnikbact")) directives.push_back(std::string(1, c));
  for (const char c : std::string_view("aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ+@%")) directives.push_back(std::string("T") + c);
  for (const char* d : {"A@", "AS", "A+", "Ak", "C@", "CT", "CY"}) directives.emplace_back(d);
  std::vector<std::string> formats;
  for (const std::string& d : directives) {
    for (const char* flags : {"", "-14", "14", "012.3", ".0", "+ #9.5", "-05", ".2"}) formats.push_back("%" + std::string(flags) + d);
  }
  return formats;
}

TEST(FormatFind, EachDirective) {
  localZone();
  const auto t = fixture();
  const std::vector<std::string> formats = directiveFormats();
  EXPECT_EQ(compareWithFind("/", t->root(), formats), fixtureEntries());
  EXPECT_EQ(compareWithFind("/", t->root(), formats, followed()), fixtureEntries());
}

TEST(FormatFind, Combined) {
  localZone();
  const auto t = fixture();
  const std::vector<std::string> formats = {
      "%d %y %p\\n",
      "%p\\t%s\\t%m\\t%M\\n",
      "%u:%g %U:%G %n %i\\0",
      "%-20P|%5k|%5b|%.4f|%10h|%-3d|\\n",
      "%TY-%Tm-%Td %TH:%TM:%TS %T+ %TT %TF %TZ %Tz\\n",
      "%A@ %C@ %T@ %AS %Ak %t %c %a\\n",
      "%%%p%% %5%|%-3%|%.2%|%%%%\\n",
      "%l -> %Y (%y) %10l|%-4Y|\\n",
      "before\\cafter%p",
      "%p\\c",
      "%05m %#m %-6m| %+d % d %.0d %5.3d|\\n",
      "%10.3S|%-12S|%S\\n",
      "%f%h%P%H%p%d",
      "",
  };
  EXPECT_EQ(compareWithFind("/", t->root(), formats), fixtureEntries());
  EXPECT_EQ(compareWithFind("/", t->root(), formats, followed()), fixtureEntries());
}

// The escapes, on one entry: bytes, octal values (one to three digits, the
// low byte of a larger value) and \c, after which nothing is read.
TEST(FormatFind, Escapes) {
  const auto t = fixture();
  const std::vector<std::string> formats = {
      "\\a\\b\\f\\n\\r\\t\\v\\\\", "\\0", "\\101\\1x\\08\\400\\777\\0123\\12345", "x\\cy", "\\c", "a\\c%z\\q\\",
      "\\\\c\\\\\\\\", "%p\\0%f\\n", "100%%\\n",
  };
  EXPECT_EQ(compareWithFind("/", t->root(), formats, rootOnly()), 1U);
}

// The root in each form a command line may give it, and the entries below
// it: %f and %h of "a//", "./", "..//", "/" and "//" are find's own.
TEST(FormatFind, Roots) {
  const auto t = fixture();
  const std::vector<std::string> formats = {"%p|%P|%f|%h|%H|%d|%y|%Y|%l|", "%-30f|%.2h|%10P|%3H|"};
  const std::string base = t->base(), root = t->root(), dir = t->path("dir");
  struct RootCase {
    std::string dir, root;
    bool rootOnly;
  };
  const std::vector<RootCase> cases = {
      {base, "root", false}, {base, "root/", false}, {base, "root//", false}, {base, "./root", false},
      {base, "./root/", false}, {base, "root//dir", false}, {base, "root/dir/", false}, {base, "root//dir//", false},
      {root, ".", false}, {root, "./", false}, {root, ".//", false}, {root, "d", false}, {root, "d/", false},
      {root, "d//", false}, {root, "d///", false}, {root, "dir//", false}, {root, "./d//", false},
      {dir, "..", false}, {dir, "../", false}, {dir, "..//", false}, {dir, "../d", false}, {base, "root/odd", false},
      {base, "root/lodd", false}, {base, "root/dang", false}, {base, "root/./d", false}, {base, "root/d/..", false},
      {"/", base + "//root", false}, {"/", "/", true}, {"/", "//", true}, {"/", "///", true}, {"/", "/tmp/", true},
      {"/", "//tmp//", true},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE("root '" + c.root + "' in " + c.dir);
    EXPECT_GE(compareWithFind(c.dir, c.root, formats, rootOnly(c.rootOnly)), 1U);
  }
}

// Odd counts of 512-byte blocks, which no file system here gives: find
// given them by a preloaded stat (fake_blocks.cpp), the unit by the same
// change to its lstat. %k rounds up.
TEST(FormatFind, OddBlocks) {
  Tree t({"f blocks-0", "f blocks-1", "f blocks-2", "f blocks-3", "f blocks-1001"});
  for (const char* name : {"blocks-1", "blocks-3", "blocks-1001"}) std::ofstream(t.path(name)) << std::string(700, 'x');
  const auto adjust = [](const std::string& path, struct stat& st) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.starts_with("blocks-")) st.st_blocks = std::stol(name.substr(7));
  };
  FindRun run;
  run.preload = FAKE_BLOCKS;
  run.adjust = adjust;
  EXPECT_EQ(compareWithFind("/", t.root(), {"%k|%b|%S|%5k|%-5b|%.3S\\n"}, run), 6U);
  // The preload took: find printed the counts the names give.
  EXPECT_EQ(find("/", {t.path("blocks-3"), "-printf", "%b %k"}, FAKE_BLOCKS), "3 2");
}

// Devices and owners only root can make: c and b, an owner and group with
// no name (their numbers), nobody's names; and, as nobody, a link whose
// target cannot be looked up (%Y ?).
TEST(FormatFind, RootOnly) {
  if (geteuid() != 0) WALK_SKIP("needs root for devices, owners and another user");
  localZone();
  const auto t = fixture();
  const std::vector<std::string> formats = {"%y %Y %M %m %u %g %U %G %s|%-9u|%9g|%.2u\\n"};
  for (const char* name : {"null", "loopdev", "unowned", "nobodys"})
    EXPECT_EQ(compareWithFind(t->root(), name, formats), 1U) << name;
  t->add("d locked");
  t->add("f locked/x");
  t->add("dm locked 0700");
  t->add("l lacc locked/x");
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) {
    const passwd* pw = getpwnam("nobody");
    EXPECT_TRUE(pw != nullptr && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0);
    EXPECT_EQ(compareWithFind(t->root(), "lacc", {"%y %Y %l"}), 1U);
    EXPECT_EQ(find(t->root(), {"lacc", "-printf", "%Y"}), "?");
    return std::string();
  });
  EXPECT_EQ(r.status, 0);
}

// Where find warns and prints the text as it stands, the unit refuses the
// format, with one line that names what it refused.
TEST(Format, CompileErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%z", "unknown directive '%z'"},
      {"a %-5z", "unknown directive '%-5z'"},
      {"%", "'%' at the end '%'"},
      {"abc%", "'%' at the end '%'"},
      {"%-5", "'%' at the end '%-5'"},
      {"%5.2", "'%' at the end '%5.2'"},
      {"%*p", "unknown directive '%*'"},
      {"%1$p", "unknown directive '%1$'"},
      {"%0-5s", "unknown directive '%0-'"},
      {"%5\\n", "unknown directive '%5\\'"},
      {"%{", "unknown directive '%{'"},
      {"%\001", "unknown directive '%\\001'"},
      {"%T", "time directive without its letter '%T'"},
      {"%-5A", "time directive without its letter '%-5A'"},
      {"%Tq", "unknown time letter '%Tq'"},
      {"%CE", "unknown time letter '%CE'"},
      {"\\q", "unknown escape '\\q'"},
      {"ab\\9", "unknown escape '\\9'"},
      {"ab\\", "'\\' at the end '\\'"},
      {"%F", "unsupported directive '%F'"},
      {"%10Z", "unsupported directive '%10Z'"},
      {"%100001p", "width or precision past 100000 in '%100001p'"},
      {"%.99999999999999999999p", "width or precision past 100000 in '%.99999999999999999999p'"},
  };
  for (const auto& [text, message] : cases) {
    Format f;
    EXPECT_EQ(f.compile(text), "invalid format: " + message) << text;
  }
  for (const char* fine : {"", "%%", "\\c%z", "a\\c\\", "%5%", "%100000p", "%.100000p", "plain"}) {
    Format f;
    EXPECT_EQ(f.compile(fine), "") << fine;
  }
  // A failed compile leaves an empty format behind, not the one before.
  Format f;
  ASSERT_EQ(f.compile("%p %s"), "");
  EXPECT_NE(f.compile("%p %z"), "");
  std::string out;
  EXPECT_EQ(f.render(Item{"x", 1, 0, S_IFREG, nullptr, false}, out).errnum, 0);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(f.needsStat());
}

TEST(Format, NeedsStatAndFlushes) {
  const std::vector<std::pair<std::string, bool>> stat = {
      {"%p %P %f %h %H %d %y %Y %l %% \\n", false}, {"\\c%s", false}, {"%s", true}, {"%S", true}, {"%m", true},
      {"%M", true}, {"%u", true}, {"%g", true}, {"%U", true}, {"%G", true}, {"%n", true}, {"%i", true},
      {"%k", true}, {"%b", true}, {"%D", true}, {"%a", true}, {"%c", true}, {"%t", true}, {"%T@", true},
      {"%A@", true}, {"%C@", true}, {"%TY", true}, {"%p%-5s", true},
  };
  for (const auto& [text, needs] : stat) {
    Format f;
    ASSERT_EQ(f.compile(text), "") << text;
    EXPECT_EQ(f.needsStat(), needs) << text;
    EXPECT_FALSE(f.flushes() && text.find("\\c") == std::string::npos) << text;
  }
  Format f;
  ASSERT_EQ(f.compile("a\\cb"), "");
  EXPECT_TRUE(f.flushes());
}

// A directive's failed call is the render's errno, named by the call; a
// directive that needs metadata refuses an entry without it, naming none.
TEST(Format, Failures) {
  const auto t = fixture();
  const std::string odd = t->path("odd"), gone = t->path("gone");
  Format link;
  ASSERT_EQ(link.compile("%p %l"), "");
  std::string out;
  const Failure notLink = link.render(Item{odd, odd.size(), 0, S_IFLNK, nullptr, false}, out);  // no link after all
  EXPECT_EQ(notLink.errnum, EINVAL);
  EXPECT_EQ(notLink.op, "readlink");
  out.clear();
  const Failure missing = link.render(Item{gone, gone.size(), 0, S_IFLNK, nullptr, false}, out);
  EXPECT_EQ(missing.errnum, ENOENT);
  EXPECT_EQ(missing.op, "readlink");
  Format size;
  ASSERT_EQ(size.compile("%s"), "");
  const Failure noStat = size.render(Item{odd, odd.size(), 0, S_IFREG, nullptr, false}, out);
  EXPECT_EQ(noStat.errnum, EINVAL);
  EXPECT_EQ(noStat.op, "");
  struct stat st {};
  ASSERT_EQ(lstat(odd.c_str(), &st), 0);
  EXPECT_FALSE(size.render(Item{odd, odd.size(), 0, S_IFREG, &st, false}, out));
}

// The table of names from a file in /etc/passwd's form: the first name of
// an id, NIS's lines and malformed ones passed over, the last line without
// its newline; a missing file gives no names.
TEST(IdNames, FromFile) {
  Tree t;
  std::ofstream(t.path("passwd")) << "root:x:0:0:root:/root:/bin/bash\nfirst:x:1000:1000::/:/bin/sh\n"
                                     "second:x:1000:1000::/:/bin/sh\n+nis:x:1001:1001::/:\n-nis:x:1002:1002::/:\n"
                                     "bad:x:12a:0::/:\nbig:x:4294967296:0::/:\nmax:x:4294967295:0::/:\n:x:5:5::/:\n"
                                     "short:x\nsign:x:-3:0\nempty:x::0\n\nlast:x:7";
  walklist::IdNames names;
  EXPECT_FALSE(names.loaded());
  names.load(t.path("passwd").c_str());
  EXPECT_TRUE(names.loaded());
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "root"}, {1000, "first"}, {1001, ""}, {1002, ""}, {12, ""}, {0xffffffffU, "max"}, {5, ""}, {7, "last"},
      {3, ""}, {1, ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(names.find(id), name) << id;
  walklist::IdNames none;
  none.load(t.path("missing").c_str());
  EXPECT_TRUE(none.loaded());
  EXPECT_EQ(none.find(0), "");
}

// Once the names are read and the buffer has grown, rendering allocates
// nothing, entry after entry, whatever the directives.
TEST(Format, WarmRenderAllocatesNothing) {
  localZone();
  const auto t = fixture();
  Format f;
  ASSERT_EQ(f.compile("%p %P %f %h %H %d %y %Y %l %s %S %m %M %u %g %U %G %n %i %k %b %D %T@ %T+ %TS %Tc %t "
                      "%-40p|%5d|%05m|%30l|%.3u\\n"),
            "");
  std::vector<std::pair<std::string, struct stat>> entries;
  for (const char* name : {"", "/odd", "/lodd", "/dang", "/loop", "/dir", "/sp ace", "/fifo", "/sock", "/ugS"}) {
    struct stat st;
    const std::string path = t->root() + name;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    entries.emplace_back(path, st);
  }
  std::string out;
  for (int pass = 0; pass < 2; ++pass) {
    const long before = testing_tree::allocations();
    for (const auto& [path, st] : entries) {
      out.clear();
      const Item item{path, t->root().size(), path.size() > t->root().size(), st.st_mode & S_IFMT, &st, false};
      EXPECT_EQ(f.render(item, out).errnum, 0) << path;
    }
    if (pass == 1) {
      EXPECT_EQ(testing_tree::allocations(), before);
    }
  }
}

}  // namespace
