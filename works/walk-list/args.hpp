// walk-list's command line: the options, their spellings, and the texts of
// --help and of a usage error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "walker.hpp"

namespace walklist {

// What each visited entry is printed as.
enum class Print {
  line,    // "DEPTH TYPE PATH" and end (the default)
  print0,  // the path and a NUL, as find -print0
  format,  // --printf FORMAT
};

struct Args {
  walker::Options options;            // lazyStat by default: types from the records
  std::vector<const char*> excludes;  // fnmatch patterns
  std::vector<std::string_view> roots;
  Print print = Print::line;
  std::string_view format;  // for Print::format
  char end = '\n';          // the default line's terminator
  bool help = false;
  bool version = false;
};

// Parses argv into args; a usage error's text, or "". Options and roots may
// come in any order, until "--". Long options take "--name value" or
// "--name=value"; short ones may be bundled ("-xL") and take "-d 3" or "-d3".
std::string parseArgs(int argc, char** argv, Args& args);

// Warnings about options that parse but cannot do what they seem to: an
// exclude pattern with a '/', which no name holds.
std::vector<std::string> warnings(const Args& args);

// The most threads --threads takes: far more than any machine's cores, and
// few enough that a mistyped count cannot start millions of threads.
inline constexpr std::size_t maxThreads = 1024;

extern const std::string_view usageText;  // two lines
extern const std::string_view helpText;   // after the usage, for --help
extern const std::string_view tryText;    // the last line of a usage error

}  // namespace walklist
