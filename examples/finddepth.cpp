// walk-finddepth DIR N: the paths under DIR down to depth N (DIR itself is
// at 0), one a line, in the walk's order, the lines find DIR -maxdepth N
// -type d -name .git -prune -o -print prints: a directory named .git is left
// out and never opened (the prune is asked before the directory is read).
// A prune is asked of directories only, so a .git that is not a directory
// (the file of a git worktree or submodule, a link) is listed, as find's
// -type d lists it (find -name .git -prune alone would leave it out too).
// Failures are named on standard error; exit status 1 then.
#include <walk/walker.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long long n = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
  if (argc != 3 || *argv[2] < '0' || *argv[2] > '9' || *end != '\0') {
    std::fprintf(stderr, "usage: walk-finddepth DIR N\n");
    return 2;
  }
  bool failed = false;
  // Asked of each directory, at maxDepth too: a .git directory there is left out.
  auto noGit = [](walker::Entry& e) { return e.name() == ".git" ? walker::Prune::entry : walker::Prune::keep; };
  walker::Options o;
  o.maxDepth = n;
  o.prune = noGit;
  walker::Error err = walker::walkTree(argv[1],
      [&](std::string_view path, const walker::FileInfo* info, walker::Error walkErr) {
        if (walkErr) {
          std::fprintf(stderr, "walk-finddepth: %s\n", walkErr.message().c_str());
          failed = true;
        }
        if (info != nullptr) std::printf("%.*s\n", int(path.size()), path.data());
        return walker::Error();
      }, o);
  return err || failed ? 1 : 0;
}
