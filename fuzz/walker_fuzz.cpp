// libFuzzer target: walks an in-memory tree decoded from the input through
// the walk's Fs seam, with failures injected at any call, and checks every
// visit, failure and handle against a plain recursive reference walk of the
// same tree. Then the same walk again with worker threads: its visits must
// be the sequential walk's exactly (metadata, failures, depths, which visit),
// on the calling thread, and it may touch nothing the sequential walk
// without the visitor's stops and skips would not. Each fault belongs to an
// operation and a path, never to the order of the calls, so that both walks
// meet the same ones.
//
// Input, read byte by byte (missing bytes read as 0):
//   root   byte % 5 picks the root path: "/fz/root", "rel", "/", "/fz/root/", "./d//"
//   action byte a: a % 4 is what the visitor returns at one visit: none, a
//          failure, skipDir(), stop(); (a >> 2) % 4 what the probe of openat2
//          says: EINVAL (openat2 works), EPERM, ENOSYS (refused), EACCES
//          (works); (a >> 4) % 4 EINTRs before it; then two bytes
//          (little-endian): the index of the visit that gets the result
//   node   (the root first, then its children depth first)
//          header byte: kind = h & 7 (0 and 7 dir, 1 file, 2 link, 3 fifo,
//          4 socket, 5 char device, 6 block device); h & 0x80: faults follow;
//          h & 0x40: a directory's children count byte follows (% 17).
//          name (not for the root): length byte, then the bytes; or for a
//          length byte 0 a long name, past NAME_MAX: a byte n, a fill byte
//          and a last byte give 256 + 4n bytes, the fill repeated and the
//          last at the end. 0 and '/' become the next byte value; ".", ".."
//          and a name already taken in the same directory drop the node
//          (its bytes are still read).
//          faults: mask byte, then for each bit set, in this order:
//            0x01 lstat       eintr byte (% 4), errno byte
//            0x02 openStrict  eintr byte, errno byte
//            0x04 openPlain   eintr byte, errno byte
//            0x08 getdents64  records per call (% 8, 0: all that fit), the
//                             call that fails (% 8, from 1; 0: none), errno
//                             byte, the call that gets EINTRs (% 8), their count (% 4)
//            0x10 close       errno byte (EINTR is a result here, not retried)
//            0x20 order       positions of "." and ".." among the records
//          errno byte: 0 none, 1..16 a table of interesting values, else itself.
//          Every injected EINTR is followed by the call's own result, so the
//          walk's retries end.
//   options (after the tree; all 0, as when the input ends first: the walk
//          without options) flags byte f: f & 1 runs the walk with options and
//          an Entry visitor; (f >> 1) % 3 the directory visits (pre, post,
//          both); f & 0x08 metadata on demand; (f >> 4) % 3 the order (byte
//          order, as read, reverse byte order by the caller's comparison);
//          then a byte for the maximum depth (% 8: 0 none, else one less),
//          one for the minimum (% 4), and one for prune (% 3 == 0: none; else
//          a directory whose name's length plus depth is that % 3 is pruned,
//          its contents only if bit 0x04, else the whole entry).
//   parallel (after the options, read whether or not they are on)
//          byte q: the parallel walk's threads, 2 + (q & 15) % 7; q & 0x10:
//          the Entry visitor asks Entry::info() where it makes an lstat (with
//          metadata on demand: at about half the visits before contents);
//          q >> 5: the visitor returns skipDir() at a visit whose hash of
//          path and visit is below that many 32ths (besides the action above);
//          then two bytes (little-endian) of seed and a byte r: each
//          operation on each path that the tree leaves without a fault gets
//          one where the hash of seed, operation and path is below r % 32
//          128ths: an errno of the table, EINTRs, or short and failed reads;
//          then a byte e: the names the parallel walk reads before it starts
//          a worker, 0 (from the root on) unless e % 4, else e % 64.
//          Below the root, a strict open that would say openat2 itself is
//          refused (ENOSYS, or EPERM where the probe is refused) fails with
//          EACCES instead: no kernel refuses openat2 after it has worked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "walker.hpp"

// Under valgrind's memcheck: bytes handed over unwritten, as the kernel
// leaves them, and the check that the walk has written them since.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define UNWRITTEN(p, n) VALGRIND_MAKE_MEM_UNDEFINED(p, n)
#define CHECK_WRITTEN(p, n) VALGRIND_CHECK_MEM_IS_DEFINED(p, n)
#else
#define UNWRITTEN(p, n) ((void)0)
#define CHECK_WRITTEN(p, n) ((void)0)
#endif

namespace {

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "walker_fuzz: check failed at line %d: %s\n", __LINE__, #cond); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

constexpr std::size_t maxNodes = 400;
constexpr int maxDepth = 48;

enum Kind : unsigned char { kDir, kFile, kLink, kFifo, kSock, kChr, kBlk };

// One call site: eintr EINTRs, then err (0: the call's own result).
struct Call {
  int eintr = 0;
  int err = 0;
};

struct Node {
  std::string name;
  std::string path;
  Kind kind = kFile;
  int parent = -1;
  std::size_t depth = 0;
  std::vector<int> children;  // in the order the directory's records give them
  Call lstat, openStrict, openPlain;
  unsigned chunk = 0;
  unsigned readFailAt = 0;
  int readErr = 0;
  unsigned readEintrAt = 0;
  int readEintr = 0;
  int closeErr = 0;
  unsigned dotAt = 0, dotDotAt = 0;
};

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() noexcept {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

int decodeErrno(std::uint8_t b) {
  static const int table[16] = {ENOENT, EACCES, ENOSYS, EPERM,  ELOOP,     EIO,    ENOMEM,    ENOTDIR,
                                EINVAL, EINTR,  EBADF,  ESTALE, EOVERFLOW, ENFILE, ENAMETOOLONG, EFAULT};
  if (b == 0) return 0;
  if (b <= 16) return table[b - 1];
  return b;
}

// A retried call: an injected EINTR as its result becomes one more EINTR.
Call makeCall(std::uint8_t eintr, std::uint8_t err) {
  Call c;
  c.eintr = eintr % 4;
  c.err = decodeErrno(err);
  if (c.err == EINTR) {
    c.err = 0;
    if (c.eintr == 0) c.eintr = 1;
  }
  return c;
}

Call decodeCall(Reader& in) {
  const std::uint8_t eintr = in.byte();
  return makeCall(eintr, in.byte());
}

// FNV-1a of seed, a tag and the bytes, mixed: what decides a fault or a
// visitor's skip from the path alone.
std::uint64_t hashOf(unsigned seed, char tag, std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325 ^ seed;
  h = (h ^ static_cast<unsigned char>(tag)) * 0x100000001b3;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccd;
  h ^= h >> 33;
  return h;
}

struct Knobs {
  bool on = false;
  walker::DirVisit dirVisit = walker::DirVisit::pre;
  bool lazy = false;
  int order = 0;
  std::size_t maxDepth = SIZE_MAX;
  std::size_t minDepth = 0;
  int prune = 0;
  bool pruneContents = false;

  walker::Prune pruneOf(std::string_view name, std::size_t depth) const {
    if (prune == 0 || (name.size() + depth) % 3 != static_cast<std::size_t>(prune)) return walker::Prune::keep;
    return pruneContents ? walker::Prune::contents : walker::Prune::entry;
  }
  bool pre() const { return dirVisit != walker::DirVisit::post; }
  bool post() const { return dirVisit != walker::DirVisit::pre; }
};

struct Tree {
  Knobs knobs;
  std::vector<Node> nodes;
  std::string rootPath;
  std::string rootName;  // what FileInfo::name gives for the root
  unsigned visitAt = 0;
  int action = 0;  // 0 none, 1 failure, 2 skipDir, 3 stop
  int probeErr = EINVAL;  // what the probe of openat2 says, after probeEintr EINTRs
  int probeEintr = 0;
  std::size_t threads = 2;  // of the parallel walk
  bool askInfo = false;
  unsigned skipRate = 0;  // in 32ths
  unsigned seed = 0;
  std::size_t engageAt = 0;  // names read before the parallel walk's first worker

  // The visitor's result at its count-th visit (0 none, 1 failure, 2
  // skipDir, 3 stop): the input's action at its one visit, else a skip
  // decided by the path.
  int resultAt(unsigned count, std::string_view path, bool post) const {
    if (count == visitAt && action != 0) return action;
    if (skipRate != 0 && hashOf(seed, post ? 'Q' : 'q', path) % 32 < skipRate) return 2;
    return 0;
  }
  // Whether the Entry visitor asks for metadata at this visit, given that
  // it would make an lstat (metadata on demand, a visit before contents).
  bool asksInfo(std::string_view path) const { return askInfo && hashOf(seed, 'i', path) % 2 == 0; }

  static std::string childPath(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
  }

  void decode(Reader& in) {
    static const char* const roots[] = {"/fz/root", "rel", "/", "/fz/root/", "./d//"};
    static const char* const rootNames[] = {"root", "rel", "/", "root", "d"};
    const int r = in.byte() % 5;
    rootPath = roots[r];
    const std::uint8_t a = in.byte();
    action = a % 4;
    static const int probeErrs[] = {EINVAL, EPERM, ENOSYS, EACCES};
    probeErr = probeErrs[(a >> 2) % 4];
    probeEintr = (a >> 4) % 4;
    visitAt = in.byte();
    visitAt |= static_cast<unsigned>(in.byte()) << 8;
    rootName = rootNames[r];
    nodes.reserve(maxNodes);
    decodeNode(in, -1, 0);
    const std::uint8_t f = in.byte();
    knobs.on = (f & 1) != 0;
    static const walker::DirVisit visits[] = {walker::DirVisit::pre, walker::DirVisit::post, walker::DirVisit::both};
    knobs.dirVisit = visits[(f >> 1) % 3];
    knobs.lazy = (f & 0x08) != 0;
    knobs.order = (f >> 4) % 3;
    const unsigned maxD = in.byte() % 8;
    knobs.maxDepth = maxD == 0 ? SIZE_MAX : maxD - 1;
    knobs.minDepth = in.byte() % 4;
    const std::uint8_t p = in.byte();
    knobs.prune = p % 3;
    knobs.pruneContents = (p & 0x04) != 0;
    if (!knobs.on) knobs = Knobs();
    const std::uint8_t q = in.byte();
    threads = 2 + (q & 15) % 7;
    askInfo = (q & 0x10) != 0;
    skipRate = q >> 5;
    seed = in.byte();
    seed |= static_cast<unsigned>(in.byte()) << 8;
    const unsigned rate = in.byte() % 32;
    if (rate != 0) {
      for (Node& n : nodes) hashFaults(n, rate);
    }
    // A kernel or a sandbox that refuses openat2 refuses it from the first
    // call on: below the root, a strict open's failure is that directory's
    // own, or the walk's result would hang on which directory a thread
    // happened to open first.
    const bool refusedAll = probeErr == EPERM || probeErr == ENOSYS;
    for (std::size_t k = 1; k < nodes.size(); ++k) {
      int& e = nodes[k].openStrict.err;
      if (e == ENOSYS || (e == EPERM && refusedAll)) e = EACCES;
    }
    const std::uint8_t e = in.byte();
    engageAt = e % 4 == 0 ? 0 : e % 64;
  }

  // Faults decided by seed, operation and path, on the calls the input left
  // alone: each hash below rate 128ths gives one, its other bits what it is.
  void hashFaults(Node& n, unsigned rate) const {
    auto pick = [&](char op) -> std::uint64_t {
      const std::uint64_t h = hashOf(seed, op, n.path);
      return h % 128 < rate ? h >> 7 : 0;
    };
    auto call = [&](Call& c, char op) {
      if (c.err != 0 || c.eintr != 0) return;
      if (const std::uint64_t h = pick(op)) c = makeCall(static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(1 + h % 16));
    };
    call(n.lstat, 'l');
    call(n.openStrict, 's');
    call(n.openPlain, 'p');
    if (n.chunk == 0 && n.readFailAt == 0 && n.readEintr == 0) {
      if (const std::uint64_t h = pick('r')) {
        n.chunk = h % 8;
        n.readFailAt = (h >> 3) % 4;  // 0: short reads only
        n.readErr = decodeErrno(static_cast<std::uint8_t>(1 + (h >> 5) % 16));
        if (n.readErr == EINTR) n.readErr = EIO;
        n.readEintrAt = (h >> 9) % 4;
        n.readEintr = static_cast<int>((h >> 11) % 4);
      }
    }
    if (n.closeErr == 0) {
      if (const std::uint64_t h = pick('c')) n.closeErr = decodeErrno(static_cast<std::uint8_t>(1 + h % 16));
    }
  }

  // Returns the node's index, or -1 when it was dropped.
  int decodeNode(Reader& in, int parent, int depth) {
    const std::uint8_t h = in.byte();
    Node n;
    n.kind = static_cast<Kind>((h & 7) == 7 ? 0 : h & 7);
    n.parent = parent;
    if (parent >= 0) {
      auto nameByte = [&in] {
        std::uint8_t b = in.byte();
        if (b == 0 || b == '/') ++b;
        return static_cast<char>(b);
      };
      const std::size_t len = in.byte();
      if (len == 0) {  // past NAME_MAX, as FUSE and NTFS hand them over
        const std::size_t longLen = 256 + 4 * std::size_t{in.byte()};
        const char fill = nameByte();
        n.name.assign(longLen - 1, fill);
        n.name.push_back(nameByte());
      } else {
        for (std::size_t i = 0; i < len; ++i) n.name.push_back(nameByte());
      }
    }
    if (h & 0x80) {
      const std::uint8_t m = in.byte();
      if (m & 0x01) n.lstat = decodeCall(in);
      if (m & 0x02) n.openStrict = decodeCall(in);
      if (m & 0x04) n.openPlain = decodeCall(in);
      if (m & 0x08) {
        n.chunk = in.byte() % 8;
        n.readFailAt = in.byte() % 8;
        n.readErr = decodeErrno(in.byte());
        if (n.readErr == EINTR || n.readErr == 0) n.readErr = EIO;
        n.readEintrAt = in.byte() % 8;
        n.readEintr = in.byte() % 4;
      }
      if (m & 0x10) n.closeErr = decodeErrno(in.byte());
      if (m & 0x20) {
        n.dotAt = in.byte();
        n.dotDotAt = in.byte();
      }
    }
    unsigned count = 0;
    if (h & 0x40) count = in.byte() % 17;
    bool keep = parent < 0 || (n.name != "." && n.name != "..");
    if (keep && parent >= 0) {
      for (int c : nodes[parent].children)
        if (nodes[c].name == n.name) keep = false;
    }
    if (!keep || nodes.size() >= maxNodes) {
      // Its children are still read, so that later bytes keep their meaning.
      for (unsigned i = 0; i < count && n.kind == kDir && depth < maxDepth; ++i) skipNode(in, depth + 1);
      return -1;
    }
    if (parent >= 0) {
      n.path = childPath(nodes[parent].path, n.name);
      n.depth = nodes[parent].depth + 1;
    } else {
      n.name = rootName;
      n.path = rootPath;
    }
    const int idx = static_cast<int>(nodes.size());
    nodes.push_back(std::move(n));
    if (parent >= 0) nodes[parent].children.push_back(idx);
    if (nodes[idx].kind == kDir && depth < maxDepth) {
      for (unsigned i = 0; i < count; ++i) decodeNode(in, idx, depth + 1);
    }
    return idx;
  }

  // Reads a dropped node's bytes: decoded under a scratch parent, then removed.
  void skipNode(Reader& in, int depth) {
    const std::size_t before = nodes.size();
    Node scratch;
    scratch.path = "/\x01scratch";
    scratch.kind = kDir;
    nodes.push_back(scratch);
    const int at = static_cast<int>(before);
    decodeNode(in, at, depth);
    nodes.resize(before);
  }
};

struct Visit {
  std::string path;
  char kind;
  walker::Op op;
  int err;
  std::size_t depth = 0;  // with options only
  bool post = false;
  // What the reference does not know, compared between the two walks only:
  // the metadata handed over (or taken on demand), the failure's own path
  // and depth.
  bool have = false;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::string name{};
  int infoErr = 0;
  std::string errPath{};
  std::size_t errDepth = 0;

  bool operator==(const Visit& o) const {
    return path == o.path && kind == o.kind && op == o.op && err == o.err && depth == o.depth && post == o.post;
  }
  bool same(const Visit& o) const {
    return *this == o && have == o.have && ino == o.ino && mode == o.mode && size == o.size && name == o.name &&
           infoErr == o.infoErr && errPath == o.errPath && errDepth == o.errDepth;
  }
};

char kindChar(Kind k) { return "dflpscb"[k]; }

mode_t modeOf(Kind k) {
  static const mode_t modes[] = {S_IFDIR, S_IFREG, S_IFLNK, S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK};
  return modes[k];
}

char kindOfMode(mode_t m) {
  for (int k = kDir; k <= kBlk; ++k)
    if ((m & S_IFMT) == modeOf(static_cast<Kind>(k))) return kindChar(static_cast<Kind>(k));
  return '?';
}

unsigned char direntType(Kind k) {
  static const unsigned char types[] = {DT_DIR, DT_REG, DT_LNK, DT_FIFO, DT_SOCK, DT_CHR, DT_BLK};
  return types[k];
}

// The expected walk, written the plain way: recursion, sorted strings.
class Reference {
 public:
  explicit Reference(const Tree& t) : t_(t), k_(t.knobs) {}

  std::vector<Visit> visits;
  bool failed = false;  // the visitor's failure ended the walk

  void run() {
    const Node& root = t_.nodes[0];
    if (root.lstat.err != 0) {
      act({t_.rootPath, '-', walker::Op::lstat, root.lstat.err});
      return;
    }
    entry(0, t_.rootPath, true, 0);
  }

 private:
  enum Flow { goOn, skipRest, end };

  // A visit: none is made above the minimum depth without a failure.
  int act(Visit v, std::size_t depth = 0, bool post = false) {
    if (!k_.on) {
      depth = 0;
      post = false;
    } else if (depth < k_.minDepth && v.err == 0) {
      return 0;
    }
    v.depth = depth;
    v.post = post;
    const int a = t_.resultAt(count_++, v.path, post);
    visits.push_back(std::move(v));
    if (a == 1) failed = true;
    return a;
  }

  static Flow finish(int a) { return a == 1 || a == 3 ? end : a == 2 ? skipRest : goOn; }

  Flow entry(int idx, const std::string& path, bool isRoot, std::size_t depth) {
    const Node& n = t_.nodes[idx];
    if (n.kind != kDir) return finish(act({path, kindChar(n.kind), walker::Op::none, 0}, depth));
    bool descend = !k_.on || depth < k_.maxDepth;
    const walker::Prune p = k_.pruneOf(isRoot ? t_.rootName : n.name, depth);
    if (k_.on && p == walker::Prune::entry) return goOn;
    if (k_.on && p == walker::Prune::contents) descend = false;
    const auto [op, err] = descend ? readDir(n, isRoot) : std::pair<walker::Op, int>{walker::Op::none, 0};
    const bool opened = descend && err == 0;
    if (!k_.on || k_.pre()) {
      const int a = act({path, 'd', op, err}, depth);
      if (a == 1 || a == 3) return end;
      if (a == 2) return goOn;
      if (!opened) return k_.on && k_.post() ? finish(act({path, 'd', walker::Op::none, 0}, depth, true)) : goOn;
    } else if (!opened) {
      return finish(act({path, 'd', op, err}, depth, true));
    }
    std::vector<std::pair<std::string, int>> names;
    for (int c : n.children) names.emplace_back(t_.nodes[c].name, c);
    if (k_.order == 0) std::sort(names.begin(), names.end());
    if (k_.order == 2) std::sort(names.begin(), names.end(), std::greater<>());
    for (const auto& [name, c] : names) {
      const std::string cp = Tree::childPath(path, name);
      const Node& child = t_.nodes[c];
      if (child.lstat.err != 0 && !k_.lazy) {  // typed from its record, a child takes no lstat
        const int b = act({cp, '-', walker::Op::lstat, child.lstat.err}, depth + 1);
        if (b == 1 || b == 3) return end;
        if (b == 2) break;
        continue;
      }
      const Flow f = entry(c, cp, false, depth + 1);
      if (f == end) return end;
      if (f == skipRest) break;
    }
    if (k_.on && k_.post()) return finish(act({path, 'd', walker::Op::none, 0}, depth, true));
    return goOn;
  }

  // The failure of opening, reading and closing a directory, or none. The
  // guard (openat2) goes for good at ENOSYS, at EPERM when the probe says
  // openat2 itself is refused, and at ELOOP for the root.
  std::pair<walker::Op, int> readDir(const Node& n, bool isRoot) {
    int e;
    if (strict_) {
      e = n.openStrict.err;
      const bool refused = e == ENOSYS || (e == EPERM && (t_.probeErr == EPERM || t_.probeErr == ENOSYS));
      if (refused || (isRoot && e == ELOOP)) {
        strict_ = false;
        e = n.openPlain.err;
      }
    } else {
      e = n.openPlain.err;
    }
    if (e != 0) return {walker::Op::open, e};
    const std::size_t records = n.children.size() + 2;
    const std::size_t dataCalls = n.chunk == 0 ? 1 : (records + n.chunk - 1) / n.chunk;
    if (n.readFailAt != 0 && n.readFailAt <= dataCalls + 1) return {walker::Op::read, n.readErr};
    if (n.closeErr != 0 && n.closeErr != EINTR) return {walker::Op::close, n.closeErr};
    return {walker::Op::none, 0};
  }

  const Tree& t_;
  const Knobs& k_;
  unsigned count_ = 0;
  bool strict_ = true;
};

// The in-memory file system behind the seam, safe to call from several
// threads (one lock around each call). It checks each call against the
// contract: no call after the walk has ended (from the calling thread once
// the visitor stopped or failed it, from any thread once walkTree has
// returned), only directories opened, each once (but after EMFILE or
// ENFILE in the parallel walk), each lstat once, getdents64 until 0 or a
// failure, then one close. One handle at a time in the sequential walk; in
// the parallel one at most one a thread, and no more than the threads. A
// call's result depends only on the operation and the path (and for
// getdents64 on the calls before it on that handle). Like the kernel it
// leaves each record's padding and the bytes past its records unwritten:
// garbage, undefined under memcheck, which then reports any branch on them.
// And at the next read of the same directory, when the walk's buffer has
// not moved, memcheck checks that the walk has written them since, as far
// as its slack: a later load may read them.
class MemFs {
 public:
  MemFs(const Tree& t, std::size_t threads)
      : t_(t), threads_(threads), caller_(std::this_thread::get_id()), state_(t.nodes.size()) {
    for (std::size_t i = 0; i < t.nodes.size(); ++i) byPath_.emplace(t.nodes[i].path, static_cast<int>(i));
  }

  std::atomic<bool> ended{false};     // the visitor returned a failure or stop
  std::atomic<bool> returned{false};  // walkTree has returned

  int node(std::string_view path) const {
    auto it = byPath_.find(std::string(path));
    return it == byPath_.end() ? -1 : it->second;
  }
  bool parallel() const { return threads_ > 1; }
  // Small trees are walked in parallel too, from as many names read on.
  std::size_t namesBeforeThreads() const noexcept { return t_.engageAt; }

  // Handles open now: all of them, or those a thread opened, or node i's.
  std::size_t openNow() {
    std::lock_guard<std::mutex> g(m_);
    return fds_.size();
  }
  std::size_t openBy(std::thread::id id) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<std::size_t>(
        std::count_if(fds_.begin(), fds_.end(), [&](const auto& f) { return f.second.by == id; }));
  }
  bool isOpen(int i) {
    std::lock_guard<std::mutex> g(m_);
    return std::any_of(fds_.begin(), fds_.end(), [&](const auto& f) { return f.second.node == i; });
  }
  // What the walk did to node i, once it is over.
  bool lstated(int i) const { return state_[i].lstatDone; }
  bool opened(int i) const { return state_[i].strictDone || state_[i].plainDone; }

  int lstat(const char* path, struct stat* st) noexcept {
    std::lock_guard<std::mutex> g(m_);
    live();
    const int i = node(path);
    CHECK(i >= 0);
    State& s = state_[i];
    const Node& n = t_.nodes[i];
    CHECK(!s.lstatDone);
    if (s.lstatEintr < n.lstat.eintr) {
      ++s.lstatEintr;
      return -EINTR;
    }
    s.lstatDone = true;
    if (n.lstat.err != 0) return -n.lstat.err;
    std::memset(st, 0, sizeof *st);
    st->st_mode = modeOf(n.kind) | 0755;
    st->st_ino = static_cast<ino_t>(i + 1);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(n.name.size());
    return 0;
  }

  int openStrict(const char* path) noexcept { return open(path, true); }
  int openPlain(const char* path) noexcept { return open(path, false); }

  // One probe a walk at most, made only after an EPERM from openat2 on
  // the same thread.
  int probeStrict() noexcept {
    std::lock_guard<std::mutex> g(m_);
    live();
    CHECK(probes_ == 0);
    CHECK(lastStrictErr_[std::this_thread::get_id()] == EPERM);
    if (probeEintr_ < t_.probeEintr) {
      ++probeEintr_;
      return -EINTR;
    }
    ++probes_;
    return -t_.probeErr;
  }

  long readDir(int fd, void* buf, std::size_t len) noexcept {
    std::lock_guard<std::mutex> g(m_);
    live();
    auto it = fds_.find(fd);
    CHECK(it != fds_.end());
    CHECK(it->second.by == std::this_thread::get_id());
    const Node& n = t_.nodes[it->second.node];
    State& s = state_[it->second.node];
    CHECK(!s.readDone);
    auto* out = static_cast<unsigned char*>(buf);
    if (s.lastUsed != 0 && out == s.lastBuf + s.lastUsed) CHECK_WRITTEN(s.lastBuf, s.lastUsed + walker::detail::slack);
    s.lastUsed = 0;
    if (s.readCalls + 1 == n.readEintrAt && s.readEintr < n.readEintr) {
      ++s.readEintr;
      return -EINTR;
    }
    ++s.readCalls;
    if (s.readCalls == n.readFailAt) {
      s.readDone = true;
      return -n.readErr;
    }
    std::size_t used = 0;
    unsigned given = 0;
    while (s.pos < s.stream.size() && (n.chunk == 0 || given < n.chunk)) {
      const Record& r = s.stream[s.pos];
      const std::size_t reclen = (19 + r.name.size() + 1 + 7) & ~std::size_t{7};
      if (reclen > len - used) break;
      unsigned char* rec = out + used;
      std::memset(rec, 0xa5, reclen);  // padding past the terminator is not the name's
      UNWRITTEN(rec + 20 + r.name.size(), reclen - 20 - r.name.size());
      const std::uint64_t ino = r.ino;
      const std::int64_t off = static_cast<std::int64_t>(s.pos + 1);
      const std::uint16_t rl = static_cast<std::uint16_t>(reclen);
      std::memcpy(rec, &ino, 8);
      std::memcpy(rec + 8, &off, 8);
      std::memcpy(rec + 16, &rl, 2);
      rec[18] = r.type;
      std::memcpy(rec + 19, r.name.data(), r.name.size());
      rec[19 + r.name.size()] = '\0';
      used += reclen;
      ++given;
      ++s.pos;
    }
    if (given == 0 && s.pos < s.stream.size()) return -EINVAL;  // not even one record fits
    if (given == 0) {
      s.readDone = true;
      return 0;
    }
    // Past the records: garbage as far as a load past the last name reaches.
    std::memset(out + used, 0xa5, std::min(len - used, 2 * walker::detail::slack));
    UNWRITTEN(out + used, len - used);
    s.lastBuf = out;
    s.lastUsed = used;
    return static_cast<long>(used);
  }

  int close(int fd) noexcept {
    std::lock_guard<std::mutex> g(m_);
    live();
    auto it = fds_.find(fd);
    CHECK(it != fds_.end());
    CHECK(it->second.by == std::this_thread::get_id());
    const int i = it->second.node;
    fds_.erase(it);
    CHECK(state_[i].readDone);
    return t_.nodes[i].closeErr != 0 ? -t_.nodes[i].closeErr : 0;
  }

 private:
  struct Record {
    std::string name;
    std::uint64_t ino;
    unsigned char type;
  };
  struct State {
    bool lstatDone = false, strictDone = false, plainDone = false, opened = false, readDone = false;
    int lstatEintr = 0, strictEintr = 0, plainEintr = 0, readEintr = 0;
    unsigned readCalls = 0;
    std::size_t pos = 0;
    const unsigned char* lastBuf = nullptr;  // where the last records went
    std::size_t lastUsed = 0;                // their size; 0 after any other read
    std::vector<Record> stream;
  };
  struct Handle {
    int node;
    std::thread::id by;  // the thread that opened it
  };

  // Whether a call may come now (the lock held).
  void live() const {
    CHECK(!returned);
    CHECK(!ended || std::this_thread::get_id() != caller_);
    CHECK(parallel() || std::this_thread::get_id() == caller_);
  }

  int open(const char* path, bool strict) noexcept {
    std::lock_guard<std::mutex> g(m_);
    live();
    const int i = node(path);
    CHECK(i >= 0);
    const Node& n = t_.nodes[i];
    State& s = state_[i];
    CHECK(n.kind == kDir);
    // Metadata on demand opens a directory typed by its record unlstat'ed.
    CHECK(t_.knobs.lazy ? !(s.lstatDone && n.lstat.err != 0) : (s.lstatDone && n.lstat.err == 0));
    CHECK(!s.opened);
    const std::thread::id self = std::this_thread::get_id();
    CHECK(std::none_of(fds_.begin(), fds_.end(), [&](const auto& f) { return f.second.by == self; }));
    CHECK(fds_.size() < threads_);
    const Call& c = strict ? n.openStrict : n.openPlain;
    bool& done = strict ? s.strictDone : s.plainDone;
    int& eintr = strict ? s.strictEintr : s.plainEintr;
    // Made again only where descriptors ran out: the parallel walk opens
    // once more after its workers' handles are closed (here to the same
    // result, which belongs to the path).
    CHECK(!done || (parallel() && (c.err == EMFILE || c.err == ENFILE)));
    if (eintr < c.eintr) {
      ++eintr;
      return -EINTR;
    }
    done = true;
    if (strict) lastStrictErr_[self] = c.err;
    if (c.err != 0) return -c.err;
    s.opened = true;
    // The records in the directory's own order, "." and ".." among them.
    for (int ch : n.children) s.stream.push_back({t_.nodes[ch].name, static_cast<std::uint64_t>(ch + 1),
                                                  direntType(t_.nodes[ch].kind)});
    const auto dot = s.stream.begin() + static_cast<std::ptrdiff_t>(n.dotAt % (s.stream.size() + 1));
    s.stream.insert(dot, {".", static_cast<std::uint64_t>(i + 1), DT_DIR});
    const auto dotDot = s.stream.begin() + static_cast<std::ptrdiff_t>(n.dotDotAt % (s.stream.size() + 1));
    s.stream.insert(dotDot, {"..", static_cast<std::uint64_t>(n.parent + 1), DT_DIR});
    const int fd = nextFd_++;
    fds_.emplace(fd, Handle{i, self});
    return fd;
  }

  const Tree& t_;
  const std::size_t threads_;
  const std::thread::id caller_;
  std::mutex m_;
  std::vector<State> state_;
  std::unordered_map<std::string, int> byPath_;
  std::map<int, Handle> fds_;  // open handle -> node and opener
  std::map<std::thread::id, int> lastStrictErr_;
  int nextFd_ = 3;
  int probes_ = 0;
  int probeEintr_ = 0;
};

static_assert(walker::FileSystem<MemFs>);

std::string describe(const Visit& v) {
  std::string s;
  for (unsigned char c : v.path) {
    if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  s += ' ';
  s += v.kind;
  if (v.op != walker::Op::none) s += " !" + std::to_string(static_cast<int>(v.op)) + ":" + std::to_string(v.err);
  s += " @" + std::to_string(v.depth) + (v.post ? " post" : "");
  if (v.have) s += " ino " + std::to_string(v.ino) + " mode " + std::to_string(v.mode) + " size " + std::to_string(v.size);
  if (v.infoErr != 0) s += " infoErr " + std::to_string(v.infoErr);
  if (v.op != walker::Op::none && (v.errPath != v.path || v.errDepth != v.depth))
    s += " (failure at " + std::to_string(v.errDepth) + ", another path)";
  return s;
}

void show(const char* title, const std::vector<Visit>& visits) {
  std::fprintf(stderr, "-- %s\n", title);
  for (const Visit& v : visits) std::fprintf(stderr, "%s\n", describe(v).c_str());
}

// One walk of the tree: its visits, its result, and what it did to its
// file system.
struct Run {
  Run(const Tree& t, std::size_t threads) : fs(t, threads) {}
  MemFs fs;
  std::vector<Visit> got;
  walker::Error r;
  bool visitorFailed = false;
};

// The threads of this process now, from /proc/self/stat; 0 where it
// cannot be read.
long threadCount() {
  char buf[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // the command name may hold anything
  for (int field = 2; p != nullptr && field < 20; ++field) p = std::strchr(p + 1, ' ');
  return p != nullptr ? std::strtol(p + 1, nullptr, 10) : 0;
}

// Order::custom's comparison, reverse byte order: from any thread, but
// only while a walk runs.
std::atomic<bool> walking{false};
const auto reverseOrder = [](std::string_view a, std::string_view b) {
  CHECK(walking);
  return a > b;
};

// Walks t with threads (1: the sequential walk).
void walk(const Tree& t, std::size_t threads, Run& run) {
  MemFs& fs = run.fs;
  const std::thread::id caller = std::this_thread::get_id();
  unsigned count = 0;
  // The visitor's result: a failure, skipDir() or stop() where the input says.
  auto act = [&](std::string_view path, bool post) -> walker::Error {
    switch (t.resultAt(count++, path, post)) {
      case 1:
        fs.ended = true;
        run.visitorFailed = true;
        return walker::Error::message("visitor failed");
      case 2: return walker::Error::skipDir();
      case 3: fs.ended = true; return walker::Error::stop();
      default: return walker::Error();
    }
  };
  // On the calling thread, with no handle of its own open, the directory
  // visited closed.
  auto checkVisit = [&](int i) {
    CHECK(!fs.ended);
    CHECK(std::this_thread::get_id() == caller);
    CHECK(i >= 0);
    if (fs.parallel()) {
      CHECK(fs.openBy(caller) == 0);
      CHECK(!fs.isOpen(i));
    } else {
      CHECK(fs.openNow() == 0);  // a directory is closed before its visit
    }
  };
  auto visit = [&](std::string_view path, const walker::FileInfo* info, walker::Error walkErr) -> walker::Error {
    const int i = fs.node(path);
    checkVisit(i);
    CHECK(walkErr.isNone() || static_cast<bool>(walkErr));
    Visit v{std::string(path), info == nullptr ? '-' : kindOfMode(info->mode()),
            walkErr ? walkErr.op() : walker::Op::none, walkErr ? walkErr.errnum() : 0};
    if (info != nullptr) {
      CHECK(info->name == t.nodes[i].name);
      CHECK(info->st.st_ino == static_cast<ino_t>(i + 1));
      v.have = true;
      v.ino = info->st.st_ino;
      v.mode = info->st.st_mode;
      v.size = info->st.st_size;
      v.name = std::string(info->name);
    }
    if (walkErr) {
      CHECK(walkErr.path() == path);
      const std::size_t len = walkErr.format(nullptr, 0);
      std::string text(len, '\0');
      CHECK(walkErr.format(text.data(), len) == len);
      v.errPath = std::string(walkErr.path());
      v.errDepth = walkErr.depth();
    }
    run.got.push_back(std::move(v));
    return act(path, false);
  };
  // The same visits through an Entry, with the options.
  auto visitEntry = [&](walker::Entry& e) -> walker::Error {
    const int i = fs.node(e.path());
    checkVisit(i);
    const Node& n = t.nodes[i];
    CHECK(e.name() == n.name);
    CHECK(e.path().data()[e.path().size()] == '\0');
    const walker::Error& walkErr = e.error();
    Visit v{std::string(e.path()), e.type() == 0 ? '-' : kindOfMode(e.type()),
            walkErr ? walkErr.op() : walker::Op::none, walkErr ? walkErr.errnum() : 0, e.depth(), e.isPost()};
    v.name = std::string(e.name());
    if (walkErr) {
      CHECK(walkErr.path() == e.path());
      CHECK(walkErr.depth() == e.depth());
      CHECK(walkErr.code().value() == walkErr.errnum());
      CHECK(!walkErr.message().empty());
      v.errPath = std::string(walkErr.path());
      v.errDepth = walkErr.depth();
    }
    // Without metadata on demand info() makes no call: it is asked always.
    if (!t.knobs.lazy || (!e.isPost() && t.asksInfo(e.path()))) {
      const walker::FileInfo* info = e.info();
      CHECK((info != nullptr) == (n.lstat.err == 0));
      if (info != nullptr) {
        CHECK(info->st.st_ino == static_cast<ino_t>(i + 1));
        CHECK((info->mode() & S_IFMT) == modeOf(n.kind));
        CHECK(e.type() == modeOf(n.kind));
        v.have = true;
        v.ino = info->st.st_ino;
        v.mode = info->st.st_mode;
        v.size = info->st.st_size;
      } else {
        CHECK(e.infoError() == n.lstat.err);
      }
    }
    v.infoErr = e.infoError();
    run.got.push_back(std::move(v));
    return act(e.path(), e.isPost());
  };
  auto prune = [&](walker::Entry& e) {
    CHECK(std::this_thread::get_id() == caller);
    CHECK(!fs.ended);
    return t.knobs.pruneOf(e.name(), e.depth());
  };
  walker::Options o;
  o.threads = threads;
  if (t.knobs.on) {
    o.dirVisit = t.knobs.dirVisit;
    o.maxDepth = t.knobs.maxDepth;
    o.minDepth = t.knobs.minDepth;
    if (t.knobs.prune != 0) o.prune = prune;
    o.order = t.knobs.order == 0   ? walker::Order::byName
              : t.knobs.order == 1 ? walker::Order::asRead
                                   : walker::Order::custom;
    if (t.knobs.order == 2) o.less = reverseOrder;
    o.lazyStat = t.knobs.lazy;
  }
  walking = true;
  if (t.knobs.on) {
    run.r = walker::walkTree(t.rootPath, visitEntry, o, fs);
  } else if (threads == 1) {
    run.r = walker::walkTree(t.rootPath, visit, fs);  // the walk compiled without options
  } else {
    run.r = walker::walkTree(t.rootPath, visit, o, fs);
  }
  walking = false;
  fs.returned = true;
  CHECK(fs.openNow() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Tree t;
  Reader in{data, size};
  t.decode(in);

  Reference ref(t);
  ref.run();

  Run seq(t, 1);
  walk(t, 1, seq);
  static const bool showVisits = std::getenv("WALKER_FUZZ_SHOW") != nullptr;  // print what an input walks
  if (showVisits) show("walked", seq.got);
  if (seq.got != ref.visits) {
    std::fprintf(stderr, "walker_fuzz: visits differ\n");
    show("expected", ref.visits);
    show("walked", seq.got);
    std::abort();
  }
  CHECK(seq.visitorFailed == ref.failed);
  if (ref.failed) {
    CHECK(static_cast<bool>(seq.r));
    CHECK(seq.r.op() == walker::Op::message && seq.r.path() == "visitor failed");
  } else {
    CHECK(seq.r.isNone());
  }

  // The parallel walk: the sequential one's visits exactly, and its result;
  // once it has returned, no thread of its own is left.
  auto par = std::make_unique<Run>(t, t.threads);
  const long threadsBefore = threadCount();
  walk(t, t.threads, *par);
  // A joined thread may still be counted a moment, while the kernel
  // finishes its exit: one that runs on is counted for a second.
  for (int i = 0; i < 1000 && threadCount() != threadsBefore; ++i) ::usleep(1000);
  CHECK(threadCount() == threadsBefore);
  if (showVisits) show(("walked with " + std::to_string(t.threads) + " threads").c_str(), par->got);
  const bool same = std::equal(par->got.begin(), par->got.end(), seq.got.begin(), seq.got.end(),
                               [](const Visit& a, const Visit& b) { return a.same(b); });
  if (!same) {
    std::fprintf(stderr, "walker_fuzz: the walk with %zu threads differs from the sequential walk\n", t.threads);
    show("sequential", seq.got);
    show("parallel", par->got);
    std::abort();
  }
  CHECK(par->visitorFailed == seq.visitorFailed);
  CHECK(par->r.isNone() == seq.r.isNone());
  if (!par->r.isNone()) CHECK(par->r.op() == walker::Op::message && par->r.path() == "visitor failed");

  // Working ahead, the parallel walk may open directories and take
  // metadata that the visitor's stops and skips leave unvisited, but never
  // a directory pruned or at the maximum depth, and with metadata on demand
  // no lstat but the root's and those the visitor asks for.
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const Node& n = t.nodes[i];
    const int at = static_cast<int>(i);
    if (par->fs.opened(at) && t.knobs.on) {
      CHECK(n.depth < t.knobs.maxDepth);
      CHECK(t.knobs.pruneOf(i == 0 ? t.rootName : n.name, n.depth) == walker::Prune::keep);
    }
    if (par->fs.lstated(at) && t.knobs.lazy) CHECK(i == 0 || t.asksInfo(n.path));
  }
  return 0;
}
