// walk-list: lists the trees under its roots, one line per visited entry,
// "DEPTH TYPE PATH", in the walk's order (the entries of a directory in
// ascending byte order of their names), as find ROOT -printf '%d %y %p\n'
// prints them; or each entry as --printf FORMAT or --print0 say. Each
// option is one of the walk library's (args.hpp).
//
// Types come from the directory records where they tell, as find's do; an
// entry's metadata is taken only where its type is not told, where an option
// needs it (a directory's, with --xdev or --follow), or where the format
// prints it (the walk then takes every entry's, ahead on the workers).
//
// Output goes through one buffer of its own and write(2) (output.hpp): a
// closed or full standard output ends the run with status 1 and a message,
// a pipe closed early (SIGPIPE ignored, EPIPE) with status 1 and none.
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "format.hpp"
#include "output.hpp"
#include "walker.hpp"

namespace {

using walklist::Args;
using walklist::Output;
using walklist::Print;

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

// A failure on standard error, one line.
void report(const walker::Error& err) noexcept {
  char text[8192];  // a path the kernel takes fits, and its failure's text
  const std::size_t n = err.format(text, sizeof text);
  if (n <= sizeof text) return walklist::complain(std::string_view(text, n));
  const std::unique_ptr<char[]> longer(new (std::nothrow) char[n]);
  if (longer == nullptr) return walklist::complain(std::string_view(text, sizeof text));  // cut short, never lost
  walklist::complain(std::string_view(longer.get(), err.format(longer.get(), n)));
}

// The visitor: prints an entry and its failure, and ends the walk once the
// output has failed.
struct Lister {
  Output& out;
  const Args& args;
  const walklist::Format& format;
  std::string record;         // a formatted entry; its room kept from one to the next
  std::size_t rootSize = 0;   // of the root being walked, for the format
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
    if (listed) print(e);
    if (err) fail(err);
    return out.error() == 0 ? walker::Error() : walker::Error::stop();
  }

  void print(walker::Entry& e) noexcept {
    switch (args.print) {
      case Print::line: putLine(out, e.depth(), typeLetter(e.type()), e.path(), args.end); break;
      case Print::print0:
        out.put(e.path());
        out.put(std::string_view("\0", 1));
        break;
      case Print::format: {
        const walker::FileInfo* info = format.needsStat() ? e.info() : nullptr;
        if (format.needsStat() && info == nullptr) {  // only where the walk took no metadata
          fail(walker::Error::system(walker::Op::lstat, e.infoError(), e.path(), e.depth()));
          return;
        }
        const walklist::Item item{e.path(), rootSize, e.depth(), e.type(), info != nullptr ? &info->st : nullptr,
                                  args.options.followLinks};
        record.clear();
        if (const walklist::Failure f = format.render(item, record)) {
          failed = true;
          out.flush();
          const std::string_view path = e.path();
          walklist::complain(f.op.empty() ? walklist::cat({path, ": ", walklist::errText(f.errnum)})
                                          : walklist::cat({f.op, " ", path, ": ", walklist::errText(f.errnum)}));
          return;
        }
        out.put(record);
        if (format.flushes()) out.flush();  // as find does after a format with \c
        break;
      }
    }
    out.endRecord();
  }

  // The failure on standard error, after what precedes it on standard
  // output, so that the two stay in order when they go to one file.
  void fail(const walker::Error& err) noexcept {
    failed = true;
    out.flush();
    report(err);
  }
};

// Walks one root; false if its output failed.
bool listRoot(std::string_view root, Lister& lister) {
  walker::Options o = lister.args.options;
  // Each entry looked up from its directory's handle: no path too long,
  // and nothing above an entry resolved again.
  o.lookup = walker::Lookup::handle;
  // Where every entry's metadata is taken, each read's names are looked
  // up right after it, while the kernel has them at hand; nothing here
  // skips the rest of a directory, so none is looked up in vain.
  o.statAsRead = !o.lazyStat;
  // By the name alone, so that the workers prune as they read ahead:
  // fnmatch and the patterns are safe to share between threads.
  auto prune = [&](std::string_view name) {
    return excluded(lister.args.excludes, name) ? walker::Prune::entry : walker::Prune::keep;
  };
  if (!lister.args.excludes.empty()) o.pruneName = prune;
  lister.rootSize = root.size();
  // The visitor never fails: only stop() (the output failed) ends a walk early.
  walker::Error err = walker::walkTree(root, lister, o);
  if (err) lister.fail(err);
  return lister.out.error() == 0;
}

// Standard output must be open before the walk: a directory the walk
// opens would otherwise take its descriptor.
bool stdoutOpen() noexcept {
  return fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF;
}

int usageError(const std::string& text) {
  walklist::complain(text);
  const std::string rest = walklist::cat({walklist::usageText, walklist::tryText});
  [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  const std::string usageErr = walklist::parseArgs(argc, argv, args);
  if (!usageErr.empty()) return usageError(usageErr);
  walklist::Format format;
  if (args.print == Print::format) {
    if (const std::string err = format.compile(args.format); !err.empty()) return usageError(err);
    // Metadata for every entry: taken ahead by the workers, and an entry
    // without it reported, as find does.
    if (format.needsStat()) args.options.lazyStat = false;
  }
  for (const std::string& w : walklist::warnings(args)) walklist::complain(w);
  (void)std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is EPIPE from write, handled below
  if (!stdoutOpen()) {
    walklist::complain(walklist::cat({"standard output: ", walklist::errText(EBADF)}));
    return 1;
  }
  static Output out(STDOUT_FILENO);  // 64 KiB: off the stack
  out.setLineMode(isatty(STDOUT_FILENO) == 1);  // a terminal sees each line as it comes
  bool failed = false;
  if (args.help) {
    out.put(walklist::usageText);
    out.put("\n");
    out.put(walklist::helpText);
  } else if (args.version) {
    out.put("walk-list " WALKER_VERSION "\n");
  } else {
    Lister lister{out, args, format, {}};
    // In turn, until the output fails.
    const bool listed = std::all_of(args.roots.begin(), args.roots.end(),
                                    [&](std::string_view root) { return listRoot(root, lister); });
    failed = !listed || lister.failed;
  }
  const bool written = out.flush();
  if (!written && out.error() != EPIPE)
    walklist::complain(walklist::cat({"standard output: ", walklist::errText(out.error())}));
  return written && !failed ? 0 : 1;
}
