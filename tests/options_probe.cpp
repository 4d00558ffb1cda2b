// Walks ROOT with the maximum depth MAX, accepting everything, for a test
// that traces which directories the walk opens.
#include <cstdlib>

#include "walker.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  walker::Options o;
  o.maxDepth = std::strtoul(argv[2], nullptr, 10);
  walker::Error err = walker::walkTree(argv[1], [](walker::Entry&) { return walker::Error(); }, o);
  return err ? 1 : 0;
}
