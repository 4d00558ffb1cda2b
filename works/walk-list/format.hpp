// walk-list --printf FORMAT: GNU find's -printf language, compiled once and
// rendered for each entry, the same bytes as find 4.9 prints for the same
// entry (find's output to a pipe or file: no quoting of odd bytes).
//
// Directives: %p %P %f %h %H %d %y %Y %l %D %s %S %m %M %u %g %U %G %n %i
// %k %b %a %c %t, %Ak %Ck %Tk for the time letters
// aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ+@% (local time, as find; S T X +
// and %a %c %t with find's 10-digit fraction), and %%. Each takes find's
// flags "-+ #", a width and a precision (%-10p, %5s, %.3p, %05m), each up to
// 100000; like find, %d %m %S are numbers to printf (zeros, sign, '#'
// apply), every other directive a string (only '-', width and precision
// apply), and %5% prints "%5". Escapes: \a \b \f \n \r \t \v \\, \NNN (one
// to three octal digits, the value's low byte) and \c, which ends the
// output of each entry there; like find, nothing after \c is read.
//
// Where find warns and prints the text as it stands, compile() fails: an
// unknown directive (%z, %*p), a lone % (also after flags: "%-5"), %T
// without a letter or with an unknown one, an unknown escape (\q), a
// trailing \, and find's reserved %{ %[ %(. %F (file system type) and %Z
// (SELinux context) are not supported: compile() fails on them too.
//
// %u and %g are names from the local /etc/passwd and /etc/group (not NSS,
// which a static binary cannot load; idnames.hpp), read once, on the first
// entry that needs them; an id the file does not list prints as its
// number, as find prints an id without a name. %Y of a link takes one stat
// of its path: L for a loop, N where the target is missing (ENOENT,
// ENOTDIR), ? for any other failure (EACCES: find adds a warning on
// standard error, this none). %l reads the link only for an entry of type
// S_IFLNK. A time localtime cannot convert prints as its %T@.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "idnames.hpp"

namespace walklist {

// An entry as a format sees it. followLinks changes no directive's bytes:
// type and st already tell what find -L prints.
struct Item {
  std::string_view path;  // the line's path, as listed (%p); NUL-terminated in place
  std::size_t rootSize;   // how many leading bytes of path are the root as given on the command line
  std::size_t depth;      // 0 for the root
  mode_t type;            // S_IFMT bits from the directory record or metadata; 0 unknown
  const struct stat* st;  // the metadata (lstat, or stat when links are followed); null when the format needs none
  bool followLinks;       // --follow (find -L): st came from stat where the target exists
};

// Why an entry could not be rendered: errnum, 0 for none, and the name of
// the system call that failed ("readlink"), empty where none did.
struct Failure {
  int errnum = 0;
  std::string_view op;
  explicit operator bool() const noexcept { return errnum != 0; }
};

class Format {
 public:
  // Compiles text in GNU find's -printf language, replacing any format
  // compiled before; returns the usage error's text (one line, for
  // "walk-list: <text>" and exit status 2), or "" when it compiled.
  std::string compile(std::string_view text) noexcept;

  // Some directive needs the entry's metadata: render() must then have st.
  bool needsStat() const noexcept { return needsStat_; }
  // The format holds \c: find flushes its output after each entry then.
  bool flushes() const noexcept { return flushes_; }

  // Appends the entry's bytes to out, a buffer the caller reuses: once its
  // capacity and the name tables are warm, no allocation per entry.
  // Returns no failure, or the errno of what failed and the call that did
  // (readlink for %l; none for lack of memory, a number printf refused, or
  // metadata asked of an item without st): out may then hold part of the
  // entry's bytes, which the caller drops, reporting the entry instead of
  // printing it, as find does. Not for several threads at once (the name
  // tables fill on first use).
  Failure render(const Item& item, std::string& out) const noexcept;

 private:
  // One directive or run of literal bytes, in the order of the format.
  struct Piece {
    char conv = 0;        // the directive's letter; 0 for literal bytes
    char timeLetter = 0;  // for %A %C %T: the letter after
    bool left = false;    // '-': padded on the right
    int width = 0;
    int precision = -1;   // -1: none
    std::uint32_t at = 0, size = 0;  // literal bytes, or a number's printf format, in text_
  };

  void addLiteral(std::string_view bytes);
  std::string parseDirective(std::string_view text, std::size_t& i);
  Failure renderPiece(const Piece& p, const Item& item, std::string& out) const;
  void appendStatValue(const Piece& p, const struct stat& st, std::string& out) const;
  std::string_view nameOf(char which, std::uint32_t id) const;

  std::vector<Piece> pieces_;
  std::string text_;
  bool needsStat_ = false;
  bool flushes_ = false;
  mutable IdNames users_, groups_;  // read on the first %u, the first %g
};

}  // namespace walklist
