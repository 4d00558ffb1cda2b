// The -printf language as GNU find 4.9 prints it; each quirk below was
// checked against find itself (tests/format_test.cpp compares every
// directive with find on a fixture tree).
#include "format.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace walklist {
namespace {

// Past this a width or precision is taken for a mistake, not a request for
// megabytes of spaces on every line.
constexpr int maxWidth = 100000;

constexpr std::string_view stringDirectives = "pPfhHyYlDsMuUgGnikbact";  // and %A %C %T
constexpr std::string_view statDirectives = "DsSmMuUgGnikbactACT";
constexpr std::string_view timeLetters = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ+@%";

// The directive or escape as written, for a message: control bytes as \NNN.
std::string shown(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const char octal[] = {'\\', char('0' + (u >> 6)), char('0' + ((u >> 3) & 7)), char('0' + (u & 7))};
    out.append(u >= 0x20 && u != 0x7f ? &c : octal, u >= 0x20 && u != 0x7f ? 1 : sizeof octal);
  }
  return out;
}

std::string invalid(std::string_view what, std::string_view written) {
  return std::string("invalid format: ").append(what).append(" '").append(shown(written)).append("'");
}

// The byte of a one-letter escape, or -1 for none.
int escapeByte(char c) noexcept {
  constexpr std::string_view letters = "abfnrtv\\";
  constexpr std::string_view bytes = "\a\b\f\n\r\t\v\\";
  const std::size_t at = letters.find(c);
  return at == std::string_view::npos ? -1 : bytes[at];
}

template <class V>
void appendNumber(std::string& out, V v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// A number through printf, for the directives find prints as numbers (the
// '0', '+', ' ' and '#' flags apply there); without allocating once warm.
template <class V>
int appendPrintf(std::string& out, const char* format, V v) {
  const int n = std::snprintf(nullptr, 0, format, v);
  if (n < 0) return EOVERFLOW;
  const auto size = static_cast<std::size_t>(n);
  const std::size_t at = out.size();
  out.resize(at + size + 1);
  (void)std::snprintf(&out[at], size + 1, format, v);
  out.resize(at + size);
  return 0;
}

char typeLetter(mode_t type) noexcept {
  constexpr std::pair<mode_t, char> letters[] = {{S_IFREG, 'f'},  {S_IFDIR, 'd'}, {S_IFLNK, 'l'}, {S_IFIFO, 'p'},
                                                 {S_IFSOCK, 's'}, {S_IFCHR, 'c'}, {S_IFBLK, 'b'}};
  for (const auto& [bits, letter] : letters) {
    if ((type & S_IFMT) == bits) return letter;
  }
  return 'U';
}

// ls -l's ten characters, setuid, setgid and sticky bits as s S t T.
void appendModeString(std::string& out, mode_t m) {
  const char type = typeLetter(m);
  char s[10] = {type == 'f' ? '-' : type == 'U' ? '?' : type};
  const char* const rwx = "rwx";
  for (int i = 0; i < 9; ++i) s[1 + i] = (m & (0400 >> i)) != 0 ? rwx[i % 3] : '-';
  const auto special = [&](int at, mode_t bit, char set) {
    if ((m & bit) != 0) s[at] = s[at] == 'x' ? set : static_cast<char>(set - 'a' + 'A');
  };
  special(3, S_ISUID, 's');
  special(6, S_ISGID, 's');
  special(9, S_ISVTX, 't');
  out.append(s, sizeof s);
}

// The length of path without its trailing slashes.
std::size_t stripped(std::string_view path) noexcept {
  std::size_t k = path.size();
  while (k > 0 && path[k - 1] == '/') --k;
  return k;
}

// %f: the last component, with one slash if the path ends in slashes ("b//"
// -> "b/"); "/" for a path of slashes only.
std::string_view baseName(std::string_view path) noexcept {
  const std::size_t k = stripped(path);
  if (k == 0) return path.substr(0, 1);
  const std::size_t slash = path.rfind('/', k - 1);
  const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(from, k - from + (k < path.size() ? 1 : 0));
}

// %h: what precedes the last slash, trailing slashes dropped first, or "."
// where there is no slash. find drops none where that would leave one byte
// or none, so "a//" gives "a/", "//" gives "/" (but "ab//" gives ".").
std::string_view dirName(std::string_view path) noexcept {
  std::size_t k = stripped(path);
  if (k <= 1) k = path.size();
  const std::size_t slash = k == 0 ? std::string_view::npos : path.rfind('/', k - 1);
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// find's fraction of a second: nine digits of nanoseconds and a tenth, 0.
void appendFraction(std::string& out, long nsec) {
  char f[11] = {'.'};
  for (int i = 9; i >= 1; --i, nsec /= 10) f[i] = static_cast<char>('0' + nsec % 10);
  f[10] = '0';
  out.append(f, sizeof f);
}

// The time as %Tletter prints it; letter 0: as %t prints it, ctime's form
// with the fraction.
void appendTime(std::string& out, const timespec& ts, char letter) {
  struct tm tm;
  if (letter == '@' || localtime_r(&ts.tv_sec, &tm) == nullptr) {  // or a year past int's range
    appendNumber(out, static_cast<long long>(ts.tv_sec));  // signed, then the fraction: -1.75 s is "-2.2500000000"
    appendFraction(out, ts.tv_nsec);
    return;
  }
  char format[3] = {'%', letter, 0};
  const char* f = format;
  const char* after = nullptr;  // after the fraction
  bool fraction = true;
  switch (letter) {
    case 'S': case 'T': case 'X': break;
    case '+': f = "%Y-%m-%d+%H:%M:%S"; break;
    case 0: f = "%a %b %e %H:%M:%S"; after = " %Y"; break;
    default: fraction = false;
  }
  char buf[128];
  out.append(buf, std::strftime(buf, sizeof buf, f, &tm));
  if (!fraction) return;
  appendFraction(out, ts.tv_nsec);
  if (after != nullptr) out.append(buf, std::strftime(buf, sizeof buf, after, &tm));
}

const timespec& timeOf(const struct stat& st, char which) noexcept {
  return which == 'A' || which == 'a' ? st.st_atim : which == 'C' || which == 'c' ? st.st_ctim : st.st_mtim;
}

// Parses digits at text[j] and moves j past them; past maxWidth, maxWidth + 1.
int digitsAt(std::string_view text, std::size_t& j) noexcept {
  int v = 0;
  for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) v = std::min(maxWidth + 1, v * 10 + (text[j] - '0'));
  return v;
}

bool isNumber(char conv) noexcept { return conv == 'd' || conv == 'm' || conv == 'S'; }
bool isTime(char conv) noexcept { return conv == 'A' || conv == 'C' || conv == 'T'; }

// Why a directive is refused, or "": time letter 0 when none followed.
std::string_view refusal(char conv, char timeLetter, int width, int precision) noexcept {
  if (isTime(conv)) {
    if (timeLetter == 0) return "time directive without its letter";
    if (timeLetters.find(timeLetter) == std::string_view::npos) return "unknown time letter";
  } else if (conv == 'F' || conv == 'Z') {
    return "unsupported directive";
  } else if (!isNumber(conv) && stringDirectives.find(conv) == std::string_view::npos) {
    return "unknown directive";
  }
  if (width > maxWidth || precision > maxWidth) return "width or precision past 100000 in";
  return "";
}

// %Y: the type of a link's target, from a stat of its path.
char targetLetter(mode_t type, const char* path) noexcept {
  struct stat target;
  if ((type & S_IFMT) != S_IFLNK) return typeLetter(type);
  if (stat(path, &target) == 0) return typeLetter(target.st_mode);
  return errno == ELOOP ? 'L' : errno == ENOENT || errno == ENOTDIR ? 'N' : '?';
}

// %l: a link's target, read into out; 0 or readlink's errno.
int appendLink(const char* path, const struct stat* st, std::string& out) {
  // The lstat's size is the target's length, unless the link changed
  // since: read until the buffer was not filled.
  const std::size_t start = out.size();
  std::size_t room = st != nullptr && S_ISLNK(st->st_mode) ? std::size_t(st->st_size) + 1 : 256;
  for (;; room *= 2) {
    out.resize(start + room);
    const ssize_t n = readlink(path, &out[start], room);
    const int e = n < 0 ? errno : 0;
    out.resize(start + (n < 0 ? 0 : std::size_t(n)));
    if (e != 0 || std::size_t(n) < room) return e;
  }
}

// The directives of the path and the type: no failure, or readlink's.
Failure appendPathValue(char conv, const Item& item, std::string& out) {
  const std::string_view path = item.path;
  const std::size_t rootSize = std::min(item.rootSize, path.size());
  const mode_t type = item.type != 0 ? item.type : item.st != nullptr ? (item.st->st_mode & S_IFMT) : 0;
  switch (conv) {
    case 'p': out += path; break;
    case 'P': {  // below the root and the slash after it; nothing for the root
      const std::string_view rest = path.substr(rootSize);
      if (item.depth > 0) out += rest.substr(rest.starts_with('/') ? 1 : 0);
      break;
    }
    case 'H': out += path.substr(0, rootSize); break;
    case 'f': out += baseName(path); break;
    case 'h': out += dirName(path); break;
    case 'y': out += typeLetter(type); break;
    case 'Y': out += targetLetter(type, path.data()); break;
    default:  // %l
      if ((type & S_IFMT) != S_IFLNK) break;
      if (const int e = appendLink(path.data(), item.st, out); e != 0) return {e, "readlink"};
      break;
  }
  return {};
}

// As printf's %s: the precision cuts what out holds from start on, the
// width pads it with spaces.
void pad(std::string& out, std::size_t start, bool left, int width, int precision) {
  if (precision >= 0 && out.size() - start > std::size_t(precision)) out.resize(start + std::size_t(precision));
  const std::size_t len = out.size() - start;
  if (len >= std::size_t(width)) return;
  if (left) out.append(std::size_t(width) - len, ' ');
  else out.insert(start, std::size_t(width) - len, ' ');
}

}  // namespace

std::string Format::compile(std::string_view text) noexcept {
  const auto reset = [this] {
    pieces_.clear();
    text_.clear();
    needsStat_ = flushes_ = false;
  };
  reset();
  std::string err;
  try {
    for (std::size_t i = 0; i < text.size() && err.empty() && !flushes_;) {
      if (text[i] == '%') {
        err = parseDirective(text, i);
        continue;
      }
      if (text[i] != '\\') {
        const std::size_t end = std::min(text.find_first_of("%\\", i), text.size());
        addLiteral(text.substr(i, end - i));
        i = end;
        continue;
      }
      if (i + 1 == text.size()) {
        err = invalid("'\\' at the end", text.substr(i));
      } else if (const char c = text[i + 1]; c == 'c') {
        flushes_ = true;  // find reads nothing after \c, not even an error
      } else {  // \NNN, one to three octal digits, is the value's low byte
        std::size_t j = i + 1;
        unsigned v = 0;
        for (; j < text.size() && j < i + 4 && text[j] >= '0' && text[j] <= '7'; ++j) v = v * 8 + unsigned(text[j] - '0');
        const int b = j > i + 1 ? int(v & 0xff) : escapeByte(c);
        const char byte = static_cast<char>(b);
        if (b < 0) err = invalid("unknown escape", text.substr(i, 2));
        else addLiteral(std::string_view(&byte, 1));
        i = std::max(j, i + 2);
      }
    }
  } catch (...) {  // only std::bad_alloc can come
    err = "out of memory";
  }
  if (!err.empty()) reset();
  return err;
}

// Literal bytes, in the piece before if that is literal too.
void Format::addLiteral(std::string_view bytes) {
  if (pieces_.empty() || pieces_.back().conv != 0) pieces_.push_back({.at = std::uint32_t(text_.size())});
  text_ += bytes;
  pieces_.back().size += static_cast<std::uint32_t>(bytes.size());
}

// Parses the directive at text[i] ('%'), adds its piece and moves i past it;
// the error's text, or "".
std::string Format::parseDirective(std::string_view text, std::size_t& i) {
  // find's grammar: flags from "-+ #", then digits (a leading 0 is the zero
  // flag: "%0-5s" is unknown), then '.' and digits.
  std::size_t j = i + 1;
  while (j < text.size() && std::string_view("-+ #").find(text[j]) != std::string_view::npos) ++j;
  Piece p;
  p.left = text.substr(i + 1, j - i - 1).find('-') != std::string_view::npos;
  p.width = digitsAt(text, j);
  if (j < text.size() && text[j] == '.') p.precision = digitsAt(text, ++j);
  if (j >= text.size()) return invalid("'%' at the end", text.substr(i));
  const std::string_view modifiers = text.substr(i + 1, j - i - 1);  // flags, width and precision
  p.conv = text[j];
  std::size_t end = j + 1;
  if (p.conv == '%') {  // find prints "%%" as "%", and "%5%" as "%5": the '%' and what stands between
    addLiteral(text.substr(i, modifiers.size() + 1));
    i = end;
    return std::string();
  }
  if (isTime(p.conv) && end < text.size()) p.timeLetter = text[end++];
  if (const std::string_view why = refusal(p.conv, p.timeLetter, p.width, p.precision); !why.empty())
    return invalid(why, text.substr(i, end - i));
  if (isNumber(p.conv)) {  // find's printf numbers: the modifiers as written
    p.at = static_cast<std::uint32_t>(text_.size());
    text_ += '%';
    text_ += modifiers;
    text_ += p.conv == 'd' ? "lld" : p.conv == 'm' ? "llo" : "g";
    p.size = static_cast<std::uint32_t>(text_.size() - p.at);
    text_ += '\0';
  }
  needsStat_ = needsStat_ || statDirectives.find(p.conv) != std::string_view::npos;
  pieces_.push_back(p);
  i = end;
  return std::string();
}

Failure Format::render(const Item& item, std::string& out) const noexcept {
  try {
    Failure f;
    for (auto p = pieces_.begin(); p != pieces_.end() && !f; ++p) f = renderPiece(*p, item, out);
    return f;
  } catch (...) {  // only std::bad_alloc can come
    return {ENOMEM, {}};
  }
}

Failure Format::renderPiece(const Piece& p, const Item& item, std::string& out) const {
  if (p.conv == 0) {
    out.append(text_, p.at, p.size);
    return {};
  }
  const bool stats = statDirectives.find(p.conv) != std::string_view::npos;
  if (stats && item.st == nullptr) return {EINVAL, {}};
  const char* const number = text_.data() + p.at;
  switch (p.conv) {
    case 'd': return {appendPrintf(out, number, static_cast<long long>(item.depth)), {}};
    case 'm': return {appendPrintf(out, number, static_cast<unsigned long long>(item.st->st_mode & 07777)), {}};
    case 'S': {  // sparseness: 512-byte blocks over the size; an empty file is 1, or inf with blocks
      const struct stat& st = *item.st;
      const double blocks = 512.0 * static_cast<double>(st.st_blocks);
      return {appendPrintf(out, number, st.st_size > 0 ? blocks / static_cast<double>(st.st_size)
                                                       : st.st_blocks > 0 ? HUGE_VAL : 1.0),
              {}};
    }
    default: break;
  }
  const std::size_t start = out.size();
  if (stats) appendStatValue(p, *item.st, out);
  else if (const Failure f = appendPathValue(p.conv, item, out)) return f;
  pad(out, start, p.left, p.width, p.precision);
  return {};
}

// The directives of the metadata that print as strings.
void Format::appendStatValue(const Piece& p, const struct stat& st, std::string& out) const {
  switch (p.conv) {
    case 'D': appendNumber(out, st.st_dev); break;
    case 's': appendNumber(out, st.st_size); break;
    case 'M': appendModeString(out, st.st_mode); break;
    case 'u':
    case 'g': {
      const auto id = static_cast<std::uint32_t>(p.conv == 'u' ? st.st_uid : st.st_gid);
      const std::string_view name = nameOf(p.conv, id);
      if (name.empty()) appendNumber(out, id);
      else out += name;
      break;
    }
    case 'U': appendNumber(out, st.st_uid); break;
    case 'G': appendNumber(out, st.st_gid); break;
    case 'n': appendNumber(out, st.st_nlink); break;
    case 'i': appendNumber(out, st.st_ino); break;
    case 'k': appendNumber(out, (static_cast<unsigned long long>(st.st_blocks) + 1) / 2); break;  // rounded up
    case 'b': appendNumber(out, static_cast<unsigned long long>(st.st_blocks)); break;
    case 'a': case 'c': case 't': appendTime(out, timeOf(st, p.conv), 0); break;
    default: appendTime(out, timeOf(st, p.conv), p.timeLetter); break;  // %A %C %T
  }
}

// The name of a user (which 'u') or group, or "" for none; the table read
// on the first call.
std::string_view Format::nameOf(char which, std::uint32_t id) const {
  IdNames& names = which == 'u' ? users_ : groups_;
  if (!names.loaded()) names.load(which == 'u' ? "/etc/passwd" : "/etc/group");
  return names.find(id);
}

}  // namespace walklist
