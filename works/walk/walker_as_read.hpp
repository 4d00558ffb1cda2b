// Metadata taken as a directory is read (Options::statAsRead): each name
// looked up from the directory's handle right after the getdents64 that
// returned it, while the kernel's records of it are fresh in the caches,
// and kept until the walk takes the name. Each record's d_off, which the
// walk reads nothing else from, is overwritten with where its metadata lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "walker_read.hpp"
#include "walker_sort.hpp"
#include "walker_sys.hpp"

WALKER_BEGIN_NAMESPACE
namespace detail {

class AsRead {
 public:
  static constexpr std::uint64_t notTaken = ~std::uint64_t{0};  // no room could be had for it
  struct Taken {
    struct stat st;
    int err;  // its lookup's errno, or 0
  };

  bool on() const noexcept { return on_; }
  void set(bool on) noexcept { on_ = on; }
  std::size_t size() const noexcept { return taken_.size(); }
  void resize(std::size_t n) noexcept { taken_.resize(n); }
  const Taken& operator[](std::uint64_t k) const noexcept { return taken_[static_cast<std::size_t>(k)]; }

  // Each getdents64 is offered readMin bytes at most: the names of one
  // read are looked up while what the read touched is still in the caches.
  std::size_t offer(std::size_t room) const noexcept { return on_ && room > readMin ? readMin : room; }

  // Looks up the names of slots [from, to) in the directory fd they were
  // just read from, in the order of their records.
  template <FileSystem Fs>
  void take(Fs& fs, int fd, char* names, const Slot* slots, std::size_t from, std::size_t to, bool followLinks) noexcept {
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t at = slotOffset(slots[i]);
      std::uint64_t k = notTaken;  // looked up as its visit comes, then
      if (taken_.room() > 0 || taken_.reserve(taken_.size() + (to - i))) {
        k = taken_.size();
        taken_.resize(k + 1);
        Taken& t = taken_[k];
        t.err = takeMetadataAt(fs, fd, names + at, t.st, followLinks);
      }
      std::memcpy(names + at - direntName + direntOff, &k, sizeof k);
    }
  }

  // Where the name at offset of names has its metadata, or notTaken.
  static std::uint64_t placeOf(const char* names, std::size_t offset) noexcept {
    std::uint64_t k;
    std::memcpy(&k, names + offset - direntName + direntOff, sizeof k);
    return k;
  }

  // readNames' hook, for the directory fd being read into names and slots.
  template <FileSystem Fs>
  struct Hook {
    AsRead& r;
    Fs& fs;
    int fd;
    Vec<char>& names;
    Vec<Slot>& slots;
    bool followLinks;
    std::size_t offer(std::size_t room) const noexcept { return r.offer(room); }
    void operator()(std::size_t from, std::size_t to) const noexcept {
      if (r.on()) r.take(fs, fd, names.data(), slots.data(), from, to, followLinks);
    }
  };

  // Whether any name of slots [from, to) needs its directory's handle when
  // the walk takes it: one without metadata, or a directory, to be opened.
  bool needHandle(const char* names, const Slot* slots, std::size_t from, std::size_t to) const noexcept {
    for (std::size_t i = from; i < to; ++i) {
      const std::uint64_t k = placeOf(names, slotOffset(slots[i]));
      if (k == notTaken || (taken_[k].err == 0 && S_ISDIR(taken_[k].st.st_mode))) return true;
    }
    return false;
  }

 private:
  Vec<Taken> taken_;  // the names of each directory on the descent, in the order read
  bool on_ = false;
};

}  // namespace detail
WALKER_END_NAMESPACE
