// The default walk: walkTree(root, visit) and walkTree(root, visit, fs)
// for a visitor of three arguments, every option at its default and
// compiled without them. The program walk is this walk; it brings in
// nothing of the options walk or of threads. The contract is walker.hpp's.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "walker_descent.hpp"
#include "walker_error.hpp"
#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

template <FileSystem Fs>
class DefaultWalk : Descent<Fs, DefaultWalk<Fs>> {
  using Base = Descent<Fs, DefaultWalk<Fs>>;
  friend Base;
  using Base::fs_, Base::guard_, Base::pathLen_, Base::path_, Base::names_, Base::slots_, Base::frames_,
      Base::scratch_, Base::pathView, Base::setPath, Base::setRootName, Base::popNames, Base::readDir;

 public:
  explicit DefaultWalk(Fs& fs) noexcept : Base(fs) {}

  template <class Visitor>
  Error run(std::string_view root, Visitor& visit) {
    Error r;
    FileInfo info;
    if (!setPath(0, root.data(), root.size()) || !setRootName(root, info)) {
      r = visit(root, nullptr, Error::system(Op::lstat, ENOMEM, root));
    } else if (root.empty() || root.find('\0') != std::string_view::npos) {
      // No file has such a path, and the kernel would read one cut at its
      // NUL: each child's path would resolve to the root again.
      r = visit(pathView(), nullptr, Error::system(Op::lstat, EINVAL, pathView()));
    } else {
      int e = retry([&] { return fs_.lstat(path_.data(), &info.st); });
      r = visitEntry(e == 0 ? &info : nullptr, e, visit, LinksAbove::resolved);
      while (r.isNone() && !frames_.empty()) {
        Error s = step(visit);
        if (!s.isNone()) return s ? std::move(s) : Error();  // a failure, or stop
      }
    }
    if (r) return r;
    return Error();
  }

 private:
  // Takes the next name of the innermost directory, or leaves it when done.
  template <class Visitor>
  Error step(Visitor& visit) {
    Frame& f = frames_.back();
    if (f.next == f.end) {
      popFrame();
      return Error();
    }
    const std::size_t i = f.next++;
    char* path;
    const std::string_view name = this->takeName(f, slots_.data(), names_.data(), i, path);
    FileInfo info;
    info.name = name;
    int e = retry([&] { return fs_.lstat(path, &info.st); });
    return visitEntry(e == 0 ? &info : nullptr, e, visit, LinksAbove::refused);
  }

  // Visits the entry at path_, given lstat's result: info, or its -errno.
  template <class Visitor>
  Error visitEntry(FileInfo* info, int lstatErr, Visitor& visit, LinksAbove above) {
    if (info == nullptr)
      return finishNonDirectory(
          visit(pathView(), nullptr, Error::system(Op::lstat, -lstatErr, pathView(), frames_.size())));
    if (!info->isDir()) return finishNonDirectory(visit(pathView(), info, Error()));
    const std::size_t nameAt = static_cast<std::size_t>(info->name.data() - path_.data());
    Error readErr = readDir(above);
    // Making room for its children may have moved the path, and the name in it.
    info->name = std::string_view(path_.data() + nameAt, info->name.size());
    const bool opened = !readErr;
    Error r = visit(pathView(), info, std::move(readErr));
    if (opened && !r.isNone()) popFrame();  // its contents are not visited
    if (r.isSkipDir()) return Error();
    return r;
  }

  // The visitor's result for an entry that is not descended into: its
  // skipDir skips the rest of the parent directory.
  Error finishNonDirectory(Error r) noexcept {
    if (!r.isSkipDir()) return r;
    if (!frames_.empty()) popFrame();
    return Error();
  }

  // How the directories are opened and their names put in order.
  static constexpr bool keepsHandles = false;  // each handle closed once its names are read
  int openDir(LinksAbove above) noexcept { return openDirectory(fs_, path_.data(), above, false, guard_); }
  static NoReadHook readHook([[maybe_unused]] int fd) noexcept { return {}; }
  bool sortNames(Slot* first, Slot* last, const char* names) noexcept { return scratch_.sort(first, last, names); }

  void popFrame() noexcept {
    popNames();
    frames_.popBack();
  }

  // Nothing reads these: they keep the object the program's walk is
  // compiled with (its size, and the stores that make it) as it was when
  // both walks were one class, so that the program's code, measured and
  // traced as it is, stays byte for byte. Without them the object is 8
  // bytes smaller, and the stack frame and the stores of walk() move.
  [[maybe_unused]] NoState gap_[4];
  [[maybe_unused]] bool pendingPlace_ = false;
  [[maybe_unused]] bool lazyPlace_ = true;
};

}  // namespace detail

// A visitor of three arguments: visit(filePath, fileInfo, walkErr) -> Error.
template <class Visitor>
concept PlainVisitor = std::is_invocable_r_v<Error, Visitor&, std::string_view, const FileInfo*, Error&&>;

// Walks the tree under root; see the contract in walker.hpp. Every system
// call goes through fs.
template <class Visitor, FileSystem Fs>
  requires PlainVisitor<Visitor>
Error walkTree(std::string_view root, Visitor&& visit, Fs& fs) {
  detail::DefaultWalk<Fs> w(fs);
  return w.run(root, visit);
}

template <class Visitor>
  requires PlainVisitor<Visitor>
Error walkTree(std::string_view root, Visitor&& visit) {
  SystemFs fs;
  return walkTree(root, visit, fs);
}

WALKER_END_NAMESPACE
