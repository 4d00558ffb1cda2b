/*
 * Walks the tree once, counting each visitor call, those that report an error included.
 */
#include "treecount.hpp"

#include <walk/walker.hpp>

long countEntries(const char* root) {
  long entries = 0;
  walker::Error err = walker::walkTree(root,
      [&](std::string_view, const walker::FileInfo*, walker::Error) {
        ++entries;
        return walker::Error();
      });
  return err ? -1 : entries;
}
