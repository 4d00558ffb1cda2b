// Removes this build's fixture folders (tree.hpp fixtureParent) with all
// they hold, modes that forbid reading included: CTest runs it before the
// suite and after it, so that no test, however it ended, leaves a tree.
#include <cstdio>

#include "tree.hpp"

int main() {
  int status = 0;
  for (bool tmpfs : {false, true}) {
    const std::string parent = testing_tree::fixtureParent(tmpfs);
    testing_tree::removeFolder(parent);
    if (access(parent.c_str(), F_OK) == 0) {
      std::fprintf(stderr, "%s could not be removed\n", parent.c_str());
      status = 1;
    }
  }
  return status;
}
