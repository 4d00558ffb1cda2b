// walk-list: lists the trees under its roots, one line per visited entry,
// "DEPTH TYPE PATH", in the walk's order (the entries of a directory in
// ascending byte order of their names), as find ROOT -printf '%d %y %p\n'
// prints them. Each option is one of the walk library's.
//
// Output goes through one buffer of its own and write(2): a closed or full
// standard output ends the run with status 1 and a message, a pipe closed
// early (SIGPIPE ignored, EPIPE) with status 1 and none.
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "walker.hpp"

namespace {

constexpr std::string_view usageText =
    "usage: walk-list [--post] [--maxdepth N] [--mindepth N] [--xdev] [--exclude PATTERN]...\n"
    "                 [--order bytes|dir] [--no-stat] [--follow] [--threads N] [-0] [--] [ROOT]...\n";

constexpr std::string_view helpText =
    "Lists each ROOT (default .) and every entry under it, one line each: DEPTH TYPE PATH,\n"
    "depth first, each directory before its contents, names in ascending byte order.\n"
    "\n"
    "  --post             each directory after its contents\n"
    "  --maxdepth N       list nothing below depth N (the roots are at 0)\n"
    "  --mindepth N       list nothing above depth N\n"
    "  --xdev             read no directory on another file system than its root's\n"
    "  --exclude PATTERN  leave out entries whose name matches (fnmatch), and all below them\n"
    "  --order bytes|dir  names in ascending byte order (the default), or as the directory gives them\n"
    "  --no-stat          take types from the directory records where they tell them\n"
    "  --follow           follow symbolic links\n"
    "  --threads N        walk with N threads (0: one per CPU; default 1): the same output,\n"
    "                     sooner on large trees\n"
    "  -0                 end each line with a NUL, not a newline\n"
    "  --help, --version\n"
    "\n"
    "TYPE is one of f d l p s c b. Exit status: 0; 1 if any entry or directory failed,\n"
    "or the output; 2 for a usage error.\n";

// ---- Output: one buffer, written with write(2) when full and at the end.

class Output {
 public:
  explicit Output(int fd) noexcept : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Appends s; once a write has failed, everything is dropped.
  void put(std::string_view s) noexcept {
    while (!s.empty() && err_ == 0) {
      if (used_ == sizeof buf_ && !flush()) return;
      const std::size_t n = std::min(s.size(), sizeof buf_ - used_);
      std::memcpy(buf_ + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
  }
  // Room for n bytes in the buffer, flushing first if need be; false if
  // they do not fit even then (put them with put()).
  char* room(std::size_t n) noexcept {
    if (sizeof buf_ - used_ < n && !flush()) return nullptr;
    return sizeof buf_ - used_ < n ? nullptr : buf_ + used_;
  }
  void commit(std::size_t n) noexcept { used_ += n; }

  // Writes out what the buffer holds; false once a write has failed.
  bool flush() noexcept {
    const char* p = buf_;
    std::size_t left = used_;
    while (left > 0 && err_ == 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitRoom()) continue;  // a non-blocking output
      if (n <= 0) {
        err_ = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    used_ = 0;
    return err_ == 0;
  }
  // The error number of the write that failed, or 0.
  int error() const noexcept { return err_; }

 private:
  // Waits until a non-blocking output takes bytes again, as a blocking
  // one would; false if it cannot be waited for.
  bool awaitRoom() const noexcept {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    while ((r = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    return r > 0;
  }

  static constexpr std::size_t size = std::size_t{1} << 16;
  int fd_;
  int err_ = 0;
  std::size_t used_ = 0;
  char buf_[size] = {};
};

// A message on standard error in one write, "walk-list: " first, however long.
void complain(std::string_view text) noexcept {
  static constexpr std::string_view head = "walk-list: ";
  std::array<iovec, 3> parts{{{const_cast<char*>(head.data()), head.size()},
                              {const_cast<char*>(text.data()), text.size()},
                              {const_cast<char*>("\n"), 1}}};
  [[maybe_unused]] const ssize_t w = ::writev(STDERR_FILENO, parts.data(), parts.size());
}

// The parts, joined. Appending, not operator+ on a literal and a temporary,
// which GCC 12 misreads as an overlapping copy.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// The system's text for errnum, as the library words it: "no space left on device".
std::string errText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string s = desc != nullptr ? std::string(desc) : cat({"error ", std::to_string(errnum)});
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ---- Arguments.

struct Args {
  walker::Options options;
  std::vector<const char*> excludes;  // fnmatch patterns
  std::vector<std::string_view> roots;
  char end = '\n';  // each line's terminator
  bool help = false;
  bool version = false;
};

// A decimal count; false for anything else (a sign, a space, overflow).
bool parseCount(std::string_view s, std::size_t& out) noexcept {
  if (s.empty()) return false;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::size_t>(c - '0');
    if (v > (static_cast<std::size_t>(-1) - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// The most threads --threads takes: far more than any machine's cores, and
// few enough that a mistyped count cannot start millions of threads.
constexpr std::size_t maxThreads = 1024;

// Sets the option name that takes no value; false if it is none of them.
bool setFlag(std::string_view name, Args& args) noexcept {
  if (name == "--post") args.options.dirVisit = walker::DirVisit::post;
  else if (name == "--xdev") args.options.oneFileSystem = true;
  else if (name == "--no-stat") args.options.lazyStat = true;
  else if (name == "--follow") args.options.followLinks = true;
  else if (name == "--help") args.help = true;
  else if (name == "--version") args.version = true;
  else return false;
  return true;
}

// What the option name takes, for the text of a missing value; "" if it
// takes none or is unknown.
std::string_view valueKind(std::string_view name) noexcept {
  if (name == "--maxdepth" || name == "--mindepth" || name == "--threads") return "a number";
  if (name == "--exclude") return "a pattern";
  if (name == "--order") return "bytes or dir";
  return "";
}

// Sets the option name to v; the usage error, or "".
std::string setValue(std::string_view name, std::string_view v, Args& args) {
  if (name == "--exclude") {
    args.excludes.push_back(v.data());  // NUL-terminated: it ends an argv string
  } else if (name == "--order") {
    if (v == "bytes") args.options.order = walker::Order::byName;
    else if (v == "dir") args.options.order = walker::Order::asRead;
    else return cat({"option '--order': not bytes or dir: '", v, "'"});
  } else if (name == "--threads") {
    std::size_t& n = args.options.threads;
    if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) || v.empty())
      return cat({"option '--threads': not a number: '", v, "'"});
    if (!parseCount(v, n) || n > maxThreads)
      return cat({"option '--threads': more than ", std::to_string(maxThreads), ": '", v, "'"});
  } else {
    std::size_t& n = name == "--maxdepth" ? args.options.maxDepth : args.options.minDepth;
    if (!parseCount(v, n)) return cat({"option '", name, "': not a number: '", v, "'"});
  }
  return std::string();
}

// Parses the option at argv[i]: --name, --name=value, or --name and its
// value in the next argument (i then moves on to it). The usage error, or "".
std::string parseOption(int& i, int argc, char** argv, Args& args) {
  const std::string_view arg = argv[i];
  const std::size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  const bool inlineValue = eq != std::string_view::npos;
  if (setFlag(name, args)) return inlineValue ? cat({"option '", name, "' takes no value"}) : std::string();
  const std::string_view kind = valueKind(name);
  if (kind.empty()) return cat({"unknown option '", arg, "'"});
  if (inlineValue) return setValue(name, arg.substr(eq + 1), args);
  if (i + 1 >= argc) return cat({"option '", name, "' needs ", kind});
  return setValue(name, argv[++i], args);
}

// Parses argv into args; on a usage error returns its text, else "".
// Options and roots may come in any order, until "--".
std::string parseArgs(int argc, char** argv, Args& args) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options || arg.size() < 2 || arg[0] != '-') {
      args.roots.push_back(arg);
    } else if (arg == "--") {
      options = false;
    } else if (arg == "-0") {
      args.end = '\0';
    } else if (std::string err = parseOption(i, argc, argv, args); !err.empty()) {
      return err;
    }
  }
  if (args.roots.empty()) args.roots.emplace_back(".");
  return std::string();
}

// ---- Lines.

// find's %y letter for S_IFMT bits; U for a type no record or lstat told.
char typeLetter(mode_t type) noexcept {
  switch (type) {
    case S_IFREG: return 'f';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    default: return 'U';
  }
}

// "DEPTH TYPE PATH" and end, into the output.
void putLine(Output& out, std::size_t depth, char type, std::string_view path, char end) noexcept {
  char head[23];  // 20 digits at most, a space, the letter, a space
  char* d = head + 20;
  do *--d = static_cast<char>('0' + depth % 10); while ((depth /= 10) != 0);
  head[20] = ' ';
  head[21] = type;
  head[22] = ' ';
  const std::string_view lead(d, static_cast<std::size_t>(head + sizeof head - d));
  const std::size_t len = lead.size() + path.size() + 1;
  if (char* p = out.room(len)) {  // the usual case: the whole line at once
    std::memcpy(p, lead.data(), lead.size());
    std::memcpy(p + lead.size(), path.data(), path.size());
    p[len - 1] = end;
    out.commit(len);
    return;
  }
  out.put(lead);
  out.put(path);
  out.put(std::string_view(&end, 1));
}

bool excluded(const std::vector<const char*>& patterns, std::string_view name) noexcept {
  // The walk keeps a NUL after each name in its buffer (FileInfo::name),
  // and after the name it asks pruneName of.
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const char* p) { return fnmatch(p, name.data(), 0) == 0; });
}

// The visitor: prints an entry's line and its failure, and ends the walk
// once the output has failed.
struct Lister {
  Output& out;
  const Args& args;
  bool failed = false;

  walker::Error operator()(walker::Entry& e) noexcept {
    const walker::Error& err = e.error();
    // An entry without metadata, or a loop back into the descent, is no
    // entry to list: only its failure is. Above the minimum depth only
    // failures reach here.
    const bool noEntry = err && (err.op() == walker::Op::lstat || err.op() == walker::Op::loop);
    // A directory that reaches here was kept by the prune by name; other
    // entries are matched here.
    const bool listed = !noEntry && e.depth() >= args.options.minDepth &&
                        (args.excludes.empty() || e.isDir() || !excluded(args.excludes, e.name()));
    if (listed) putLine(out, e.depth(), typeLetter(e.type()), e.path(), args.end);
    if (err) {
      failed = true;
      report(err);
    }
    return out.error() == 0 ? walker::Error() : walker::Error::stop();
  }

  // The failure on standard error, after what precedes it on standard
  // output, so that the two stay in order when they go to one file.
  void report(const walker::Error& err) noexcept {
    out.flush();
    char text[8192];  // a path the kernel takes fits, and its failure's text
    const std::size_t n = err.format(text, sizeof text);
    if (n <= sizeof text) {
      complain(std::string_view(text, n));
      return;
    }
    const std::unique_ptr<char[]> longer(new (std::nothrow) char[n]);
    if (longer == nullptr) return complain(std::string_view(text, sizeof text));  // cut short, never lost
    complain(std::string_view(longer.get(), err.format(longer.get(), n)));
  }
};

// Walks one root; false if its output failed.
bool listRoot(std::string_view root, Lister& lister) {
  walker::Options o = lister.args.options;
  // By the name alone, so that the workers prune as they read ahead:
  // fnmatch and the patterns are safe to share between threads.
  auto prune = [&](std::string_view name) {
    return excluded(lister.args.excludes, name) ? walker::Prune::entry : walker::Prune::keep;
  };
  if (!lister.args.excludes.empty()) o.pruneName = prune;
  // The visitor never fails: only stop() (the output failed) ends a walk early.
  walker::Error err = walker::walkTree(root, lister, o);
  if (err) {
    lister.failed = true;
    lister.report(err);
  }
  return lister.out.error() == 0;
}

// Standard output must be open before the walk: a directory the walk
// opens would otherwise take its descriptor.
bool stdoutOpen() noexcept {
  return fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  const std::string usageErr = parseArgs(argc, argv, args);
  if (!usageErr.empty()) {
    complain(usageErr);
    [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, usageText.data(), usageText.size());
    return 2;
  }
  (void)std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is EPIPE from write, handled below
  if (!stdoutOpen()) {
    complain(cat({"standard output: ", errText(EBADF)}));
    return 1;
  }
  static Output out(STDOUT_FILENO);  // 64 KiB: off the stack
  bool failed = false;
  if (args.help) {
    out.put(usageText);
    out.put("\n");
    out.put(helpText);
  } else if (args.version) {
    out.put("walk-list " WALKER_VERSION "\n");
  } else {
    Lister lister{out, args};
    // In turn, until the output fails.
    const bool listed = std::all_of(args.roots.begin(), args.roots.end(),
                                    [&](std::string_view root) { return listRoot(root, lister); });
    failed = !listed || lister.failed;
  }
  const bool written = out.flush();
  if (!written && out.error() != EPIPE) complain(cat({"standard output: ", errText(out.error())}));
  return written && !failed ? 0 : 1;
}
