/*
 * Walks the tree counting regular files; an entry without metadata is passed over, its error
 * unreported.
 */
#include "treecount.hpp"

#include "walker.hpp"

long countFiles(const char* root) {
  long files = 0;
  walker::Error err = walker::walkTree(root,
      [&](std::string_view, const walker::FileInfo* info, walker::Error) {
        if (info != nullptr && S_ISREG(info->mode())) ++files;
        return walker::Error();
      });
  return err ? -1 : files;
}
