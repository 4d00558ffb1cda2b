// walk: walks the tree under /etc, accepting every entry and every failure.
#include <unistd.h>

#include <string_view>

#include "walker_default.hpp"  // the default walk only: nothing of options or threads

static walker::Error walk(std::string_view path) {
  auto walkFunc = []([[maybe_unused]] std::string_view filePath,
                     [[maybe_unused]] const walker::FileInfo* fileInfo,
                     [[maybe_unused]] const walker::Error& walkErr) -> walker::Error {
    walker::Error err;
    return err;
  };
  walker::Error err = walker::walkTree(path, walkFunc);
  return err;
}

int main() {
  walker::Error err = walk("/etc");
  if (!err) return 0;
  walker::writeLine(STDOUT_FILENO, "Err: %v\n", err);
  return 0;
}
