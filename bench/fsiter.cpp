// std::filesystem::recursive_directory_iterator over a tree, taking every
// entry's metadata without following links, as the walk does.
#include <filesystem>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(argc > 1 ? argv[1] : "/etc", fs::directory_options::skip_permission_denied,
                                      ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    static_cast<void>(fs::symlink_status(it->path(), ec));
  return ec ? 1 : 0;
}
