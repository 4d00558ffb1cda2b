// One kind per visit (Entry::kind(), as fts's fts_info) and why a
// directory's contents are not walked (Entry::cut()), entry by entry on a
// tree that holds every kind and every cut, at each visit of DirVisit::both,
// written from their meaning; and the cut of a mount point under
// oneFileSystem, in a private mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "sharedfs.hpp"
#include "tree.hpp"

using testing_tree::Call;
using testing_tree::SharedFs;
using testing_tree::Tree;
using walker::Cut;
using walker::Kind;

namespace {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::dir: return "dir";
    case Kind::dirAfter: return "dirAfter";
    case Kind::file: return "file";
    case Kind::noMetadata: return "noMetadata";
    case Kind::unreadable: return "unreadable";
    case Kind::loop: return "loop";
    case Kind::failed: return "failed";
  }
  return "?";
}

const char* cutName(Cut c) {
  switch (c) {
    case Cut::none: return "none";
    case Cut::maxDepth: return "maxDepth";
    case Cut::otherFs: return "otherFs";
    case Cut::pruned: return "pruned";
    case Cut::loop: return "loop";
    case Cut::failed: return "failed";
  }
  return "?";
}

// "PATH KIND CUT" for each visit, PATH below the root ("" for the root).
std::vector<std::string> visits(const std::string& root, walker::Options o, SharedFs& fs) {
  std::vector<std::string> out;
  walker::walkTree(root, [&](walker::Entry& e) {
    out.push_back(std::string(e.path().substr(root.size())) + " " + kindName(e.kind()) + " " + cutName(e.cut()));
    return walker::Error();
  }, o, fs);
  return out;
}

TEST(Kinds, EveryKindAndCut) {
  Tree t({"d deep", "d deep/d2", "d deep/d2/d3", "f deep/d2/d3/f", "d pruned", "f pruned/x", "d shut", "f shut/y",
          "d nometa", "f file", "l link file", "l up .", "p fifo", "d bad", "f bad/z"});
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SharedFs fs(t.root());  // safe on several threads; workers from the first name on
    fs.fault = [](const testing_tree::CallSite& c) {
      if ((c.op == Call::open || c.op == Call::openFollow) && c.path == "R/shut") return EACCES;
      if ((c.op == Call::lstat || c.op == Call::stat) && c.path == "R/nometa") return EIO;
      return 0;
    };
    walker::Options o{.dirVisit = walker::DirVisit::both,
                      .maxDepth = 2,
                      .prune = [](walker::Entry& e) {
                        EXPECT_EQ(e.cut(), Cut::none) << "asked before its cut is known";
                        if (e.name() == "pruned") return walker::Prune::contents;
                        if (e.name() == "bad") return static_cast<walker::Prune>(9);
                        return walker::Prune::keep;
                      },
                      .followLinks = true,
                      .threads = threads};
    const std::vector<std::string> want = {
        " dir none",
        "/bad failed failed",          // a prune's answer outside the enum
        "/bad dirAfter failed",
        "/deep dir none",
        "/deep/d2 dir maxDepth",
        "/deep/d2 dirAfter maxDepth",
        "/deep dirAfter none",
        "/fifo file none",
        "/file file none",
        "/link file none",              // followed: the file it names
        "/nometa noMetadata failed",  // a directory by its record
        "/pruned dir pruned",
        "/pruned dirAfter pruned",
        "/shut unreadable failed",
        "/shut dirAfter failed",
        "/up loop loop",
        "/up dirAfter loop",
        " dirAfter none",
    };
    EXPECT_EQ(visits(t.root(), o, fs), want) << threads << " threads";
  }
}

// A mount point under oneFileSystem: visited, its contents cut as another
// file system's.
TEST(Kinds, MountPointIsCutAsOtherFs) {
  if (geteuid() != 0) WALK_SKIP("needs root for a private mount namespace");
  Tree t({"d a", "d mnt"});
  const testing_tree::ChildRun r = testing_tree::runInChild([&](int&) -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no namespace";
    if (mount("walktest", t.path("mnt").c_str(), "tmpfs", 0, nullptr) != 0) return "no tmpfs";
    mkdir(t.path("mnt/inner").c_str(), 0755);
    SharedFs fs(t.root());
    std::string out;
    for (const std::string& l : visits(t.root(), walker::Options{.oneFileSystem = true}, fs)) out += l + "\n";
    return out;
  });
  ASSERT_EQ(r.status, 0);
  if (r.out == "no namespace" || r.out == "no tmpfs") WALK_SKIP(r.out);
  EXPECT_EQ(r.out, " dir none\n/a dir none\n/mnt dir otherFs\n");
}

}  // namespace
