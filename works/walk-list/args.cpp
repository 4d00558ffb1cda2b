/*
 * Turns argv into an Args value, or into the text of the first usage error. parseArgs walks the
 * arguments once and hands each option to parseLong or parseShort, which look it up in one shared
 * table and go on to setFlag or setValue. Errors travel back as strings, an empty one meaning
 * success. Args keeps views and pointers into argv instead of copies, so argv must outlive it.
 */
#include "args.hpp"

#include <algorithm>
#include <array>

#include "output.hpp"

namespace walklist {

const std::string_view usageText =
    "usage: walk-list [OPTION]... [--] [ROOT]...\n";

const std::string_view tryText = "Try 'walk-list --help' for more information.\n";

const std::string_view helpText =
    "Lists each ROOT (default .) and every entry under it, one line each,\n"
    "DEPTH TYPE PATH, depth first, each directory before its contents, the names\n"
    "of a directory in ascending byte order.\n"
    "\n"
    "  -d, --maxdepth N       list nothing below depth N (the roots are at 0)\n"
    "      --mindepth N       list nothing above depth N\n"
    "      --post             each directory after its contents\n"
    "  -x, --xdev             read no directory on another file system than its\n"
    "                         root's\n"
    "  -E, --exclude PATTERN  leave out entries whose name matches (fnmatch), and\n"
    "                         everything below them\n"
    "      --order bytes|dir  names in byte order (the default), or as read\n"
    "  -L, --follow           follow symbolic links\n"
    "  -H, --follow-root      follow a root that is a symbolic link, and no link\n"
    "                         below it; of -H and -L, the last given counts\n"
    "      --stat             take every entry's metadata, not only where needed\n"
    "  -j, --threads N        walk with N threads (0: one per CPU; default 1):\n"
    "                         the same output, sooner on large trees\n"
    "      --printf FORMAT    print each entry as find's -printf FORMAT does\n"
    "      --print0           print each path and a NUL, as find's -print0\n"
    "  -0                     end each default line with a NUL, not a newline\n"
    "  -h, --help             this text\n"
    "  -V, --version          the version\n"
    "\n"
    "Also: --max-depth, --min-depth, --one-file-system; --no-stat (the default).\n"
    "TYPE is one of f d l p s c b. Exit status: 0; 1 if any entry or directory\n"
    "failed, or the output; 2 for a usage error.\n";

namespace {

// One key per effect, not per spelling: aliases such as --xdev and --one-file-system share a key,
// so the code that sets options needs no case for each alias.
enum class Key { post, maxDepth, minDepth, xdev, exclude, order, stat, noStat, follow, followRoot, threads, nul,
                 print0, printf, help, version };

// What an option takes, as a usage error names it; "" for nothing.
struct Spelling {
  std::string_view name;  // "--maxdepth"; "" for a short option alone
  char letter;            // 'd'; 0 for none
  Key key;
  std::string_view takes;
};

// An empty last column sends the row's option to setFlag, any other text to setValue, so a new row
// needs its case in the matching function. The array size must grow with the rows.
constexpr std::array<Spelling, 19> spellings{{
    {"--post", 0, Key::post, ""},
    {"--maxdepth", 'd', Key::maxDepth, "a number"},
    {"--max-depth", 0, Key::maxDepth, "a number"},
    {"--mindepth", 0, Key::minDepth, "a number"},
    {"--min-depth", 0, Key::minDepth, "a number"},
    {"--xdev", 'x', Key::xdev, ""},
    {"--one-file-system", 0, Key::xdev, ""},
    {"--exclude", 'E', Key::exclude, "a pattern"},
    {"--order", 0, Key::order, "bytes or dir"},
    {"--stat", 0, Key::stat, ""},
    {"--no-stat", 0, Key::noStat, ""},
    {"--follow", 'L', Key::follow, ""},
    {"--follow-root", 'H', Key::followRoot, ""},
    {"--threads", 'j', Key::threads, "a number"},
    {"", '0', Key::nul, ""},
    {"--print0", 0, Key::print0, ""},
    {"--printf", 0, Key::printf, "a format"},
    {"--help", 'h', Key::help, ""},
    {"--version", 'V', Key::version, ""},
}};

template <class Match>
const Spelling* lookUp(Match match) noexcept {
  const auto* s = std::find_if(spellings.begin(), spellings.end(), match);
  return s == spellings.end() ? nullptr : s;
}
const Spelling* byName(std::string_view name) noexcept {
  // The emptiness test keeps rows without a long form from matching; byLetter does the same for
  // letter 0.
  return lookUp([&](const Spelling& s) { return !s.name.empty() && s.name == name; });
}
const Spelling* byLetter(char letter) noexcept {
  return lookUp([&](const Spelling& s) { return s.letter != 0 && s.letter == letter; });
}

// A decimal count into out; the reason it is none, or "".
std::string_view parseCount(std::string_view s, std::size_t& out) noexcept {
  // Tested first so that "-5" gets a more telling message than "x5"; a lone "-" falls through to
  // "not a number".
  if (!s.empty() && s[0] == '-' && s.size() > 1 &&
      std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "a negative number";
  // all_of is true for an empty string, hence the separate test for one, as in "--maxdepth=".
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "not a number";
  std::size_t v = 0;
  for (const char c : s) {
    const auto d = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With a 64-bit
    // size_t and v at 1844674407370955161, a next digit of 5 just reaches the maximum and passes;
    // 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (static_cast<std::size_t>(-1) - d) / 10) return "too large";
    v = v * 10 + d;
  }
  // Written only on success; after an error the caller's value is unchanged.
  out = v;
  return "";
}

// Sets an option that takes no value.
void setFlag(Key key, Args& args) noexcept {
  walker::Options& o = args.options;
  switch (key) {
    case Key::post: o.dirVisit = walker::DirVisit::post; break;
    case Key::xdev: o.oneFileSystem = true; break;
    case Key::stat: o.lazyStat = false; break;
    case Key::noStat: o.lazyStat = true; break;
    // As find's -L and -H: the last of them counts.
    case Key::follow:
      o.followLinks = true;
      o.followRoot = false;
      break;
    case Key::followRoot:
      o.followRoot = true;
      o.followLinks = false;
      break;
    case Key::nul: args.end = '\0'; break;
    case Key::print0: args.print = Print::print0; break;
    case Key::help: args.help = true; break;
    case Key::version: args.version = true; break;
    // Keys that take a value don't get here: both parsers check the table's last column first.
    default: break;
  }
}

// Sets an option to its value v; the usage error, or "".
std::string setValue(const std::string& name, Key key, std::string_view v, Args& args) {
  walker::Options& o = args.options;
  switch (key) {
    case Key::exclude:
      // Patterns add up over repeated options, whereas a repeated --order or --maxdepth replaces
      // the earlier value.
      args.excludes.push_back(v.data());  // NUL-terminated: it ends an argv string
      return "";
    case Key::printf:
      // Of --printf and --print0 the last given wins. The format is only stored here, not checked.
      args.print = Print::format;
      args.format = v;
      return "";
    case Key::order:
      if (v == "bytes") o.order = walker::Order::byName;
      else if (v == "dir") o.order = walker::Order::asRead;
      else return cat({"option '", name, "': not bytes or dir: '", v, "'"});
      return "";
    default: break;
  }
  // Only the thread count and the two depths are left at this point, all plain decimal counts.
  std::size_t n = 0;
  const std::string_view why = parseCount(v, n);
  // A count that overflows size_t gets the same message as 1025, so the user sees the real limit
  // in both cases. 1024 itself passes.
  if (key == Key::threads && (why == "too large" || (why.empty() && n > maxThreads)))
    return cat({"option '", name, "': more than ", std::to_string(maxThreads), ": '", v, "'"});
  if (!why.empty()) return cat({"option '", name, "': ", why, ": '", v, "'"});
  (key == Key::threads ? o.threads : key == Key::maxDepth ? o.maxDepth : o.minDepth) = n;
  return "";
}

// The long option at argv[i]: --name, --name=value, or --name and its value
// in the next argument (i then moves on to it).
std::string parseLong(int& i, int argc, char** argv, Args& args) {
  const std::string_view arg = argv[i];
  // The first '=' splits, so "--exclude=a=b" has the value "a=b". Without one, eq is npos and
  // substr below yields the whole argument.
  const std::size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  const Spelling* s = byName(name);
  if (s == nullptr) return cat({"unknown option '", arg, "'"});
  if (s->takes.empty()) {
    // Even an empty value is refused, as in "--post=".
    if (eq != std::string_view::npos) return cat({"option '", name, "' takes no value"});
    setFlag(s->key, args);
    return "";
  }
  if (eq != std::string_view::npos) return setValue(std::string(name), s->key, arg.substr(eq + 1), args);
  if (i + 1 >= argc) return cat({"option '", name, "' needs ", s->takes});
  // The next argument is taken whatever it looks like: "--maxdepth -1" reads "-1" as the value,
  // and "--exclude --" makes "--" a pattern. Advancing i keeps parseArgs from reading it again.
  return setValue(std::string(name), s->key, argv[++i], args);
}

// The short options bundled at argv[i] ("-xL", "-d3", "-xd 3").
std::string parseShort(int& i, int argc, char** argv, Args& args) {
  const std::string_view arg = argv[i];
  for (std::size_t k = 1; k < arg.size(); ++k) {
    const Spelling* s = byLetter(arg[k]);
    if (s == nullptr) return cat({"unknown option '-", arg.substr(k, 1), "'"});
    if (s->takes.empty()) {
      setFlag(s->key, args);
      continue;
    }
    // Braces build the two-character string, such as "-d", for messages.
    const std::string name{'-', s->letter};
    // An option with a value ends the bundle, as the rest of the argument belongs to it: "-xd3"
    // sets x, then gives d "3", while "-dx" fails because "x" is not a number.
    if (k + 1 < arg.size()) return setValue(name, s->key, arg.substr(k + 1), args);
    if (i + 1 >= argc) return cat({"option '", name, "' needs ", s->takes});
    return setValue(name, s->key, argv[++i], args);
  }
  return "";
}

}  // namespace

// Expects a fresh Args, since roots and patterns are appended. After an error, args still holds
// what was set before it.
std::string parseArgs(int argc, char** argv, Args& args) {
  // Set ahead of the loop so that --stat can still turn it off.
  args.options.lazyStat = true;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string err;
    // A lone "-" and an empty argument count as roots, as does everything after the first "--", a
    // second "--" included.
    if (!options || arg.size() < 2 || arg[0] != '-') args.roots.push_back(arg);
    else if (arg == "--") options = false;
    else if (arg[1] == '-') err = parseLong(i, argc, argv, args);
    else err = parseShort(i, argc, argv, args);
    if (!err.empty()) return err;
  }
  // Checked after the loop because the two options may come in either order.
  if (args.print != Print::line && args.end != '\n')
    return "option '-0' ends the default lines only: --print0 and --printf end their own";
  if (args.roots.empty()) args.roots.emplace_back(".");
  return "";
}

// One text per offending pattern, in command-line order; these don't make parseArgs fail, and
// printing them is left to the caller.
std::vector<std::string> warnings(const Args& args) {
  std::vector<std::string> w;
  for (std::string_view p : args.excludes)
    if (p.find('/') != std::string_view::npos)
      w.push_back(cat({"warning: --exclude matches names, which hold no '/': '", p, "' matches nothing below a root"}));
  return w;
}

}  // namespace walklist
