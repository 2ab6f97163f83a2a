/*
 * Gives the tray's file-system interface its real form over Linux calls (statx, renameat2, leases,
 * syncfs). Paths travel as QString and become bytes through FsBytes and FromFsBytes, so names that
 * are not UTF-8 keep their exact bytes. ListTree walks a tree through StatxAt and the recursive
 * ListInto. CopyFile streams each file through a per-thread buffer while a Digester hashes the
 * same bytes, so the result can later be matched against Digest. No-replace renames try renameat2
 * first and fall back to link plus unlink, and RemoveIfProven holds a write lease while its caller
 * decides. Failures become FileError text through Fail.
 */
#include "file_ops.h"
#include "platform/full_io.h"

#include <signal.h>
#include <xxhash.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace tray {

namespace fs = std::filesystem;

namespace {

// Builds the string from the byte array's length rather than reading it as a C string, so the
// escaped bytes FsBytes restores pass through unchanged.
std::string S(const QString& path) {
  const QByteArray bytes = FsBytes(path);
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}
// P wraps those bytes as a path; Q is the way back, for names and paths the system hands out.
fs::path P(const QString& path) { return fs::path(S(path)); }
QString Q(const std::string& bytes) { return FromFsBytes(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))); }

// The 128-bit XXH3 digest of bytes as they pass: faster than the disk, so that taking it
// while copying costs nothing.
class Digester {
 public:
  // Each Digester owns one XXH3 state and frees it on destruction; copying is deleted so that two
  // objects never free the same state.
  Digester() : m_state(XXH3_createState()) { XXH3_128bits_reset(m_state); }
  ~Digester() { XXH3_freeState(m_state); }
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  void Add(const char* data, size_t n) { XXH3_128bits_update(m_state, data, n); }
  // The canonical form is big-endian, so the same bytes give the same 16 bytes on any host.
  QByteArray Result() {
    XXH128_canonical_t out;
    XXH128_canonicalFromHash(&out, XXH3_128bits_digest(m_state));
    return QByteArray(reinterpret_cast<const char*>(out.digest), sizeof out.digest);
  }

 private:
  XXH3_state_t* m_state;
};

// The buffer files are read through, one per thread and kept: a fresh megabyte for each
// file would cost a mapping, its page faults and its zeroing, file after file.
constexpr size_t kIoBufferSize = 1 << 20;
// Allocated on the first call in each thread and freed when that thread ends. CopyFile and
// DigestOf both read through it, and neither calls the other.
char* IoBuffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[kIoBufferSize]);
  return buffer.get();
}

// True when there is no error; otherwise the message is copied only where the caller asked for it.
bool Report(const std::error_code& ec, QString* error) {
  if (!ec) return true;
  if (error) *error = QString::fromStdString(ec.message());
  return false;
}

// Takes err as a parameter so that callers pass errno before anything else can change it. It
// returns false on every path, so callers can write "return Fail(...)". noSpace lets the caller
// tell a full disk or spent quota apart from other failures.
bool Fail(FileError* error, const QString& path, int err) {
  if (error) {
    error->text = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err)));
    error->noSpace = err == ENOSPC || err == EDQUOT;
  }
  return false;
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Division truncates toward zero, so -1500000000 first gives sec -1 and nsec -500000000. The
// adjustment below turns this into sec -2 and nsec 500000000, with nsec in the 0..999999999 range
// that timespec needs.
timespec Ts(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    --t.tv_sec;
  }
  return t;
}

int64_t Ns(const statx_timestamp& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Two ticks of the clock file systems stamp times with: a change time closer than this to
// the moment it was read could still be shared by a write that follows.
int64_t FreshNs() {
  // Computed once, on the first call. When the coarse clock's resolution cannot be read it falls
  // back to 20 ms, and it never goes below 2 ms. For example, a 4 ms tick gives 8000000 ns.
  static const int64_t fresh = [] {
    timespec res{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t{20'000'000};
    return std::max<int64_t>(2 * (static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec), 2'000'000);
  }();
  return fresh;
}

// This is the same wall clock that file times are stamped from, so subtracting a ctime from it is
// meaningful.
int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What lies at path, links not followed; false with errno set for nothing.
bool StatxAt(const std::string& path, FsEntry* e) {
  // AT_SYMLINK_NOFOLLOW describes the link itself, never the target it points to.
  struct statx st{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) return false;
  const mode_t mode = st.stx_mode;
  e->kind = S_ISREG(mode) ? FsEntry::kFile : S_ISDIR(mode) ? FsEntry::kDir : S_ISLNK(mode) ? FsEntry::kLink : FsEntry::kOther;
  // Folders, links and other kinds get size 0, so their sizes always compare equal in SameFields.
  e->size = e->kind == FsEntry::kFile ? static_cast<int64_t>(st.stx_size) : 0;
  e->mtimeNs = Ns(st.stx_mtime);
  // The mask tells whether this file system supplied a change time; without it ctimeNs stays 0.
  e->hasCtime = (st.stx_mask & STATX_CTIME) != 0;
  e->ctimeNs = e->hasCtime ? Ns(st.stx_ctime) : 0;
  // Packs major into the high 32 bits and minor into the low ones, so different devices never
  // share a value.
  e->dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  // An inode the kernel did not report is left as 0, which SameIdentity refuses as proof.
  e->ino = (st.stx_mask & STATX_INO) ? st.stx_ino : 0;
  // stx_blocks counts 512-byte units. For example, 8 blocks means 4096 bytes on disk.
  e->blocks = static_cast<int64_t>(st.stx_blocks) * 512;
  e->links = st.stx_nlink;
  // For example, with FreshNs 8 ms, a ctime 5 ms before now marks the entry fresh. An entry
  // without a ctime is always fresh.
  e->fresh = !e->hasCtime || NowNs() - e->ctimeNs < FreshNs();
#ifdef STATX_ATTR_MOUNT_ROOT
  // The entry is a mount root only where the kernel both knows the attribute (mask) and sets it.
  e->mountPoint = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
#endif
  return true;
}

// Closes on scope exit. A caller that must see close's own failure takes the descriptor out and
// sets fd to -1 first, as CopyFile does.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Depth first: each entry is appended before recursing into it, so a folder always comes before
// its contents. An empty rel means dir is the root, and every failure on the root is an error.
bool ListInto(const std::string& dir, const QString& rel, uint64_t rootDev, std::vector<FsEntry>* out,
              FileError* error) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // A folder below the root that went since it was read (the folder is in use) is not
    // listed; one that cannot be read is marked.
    if (!rel.isEmpty() && errno == ENOENT) return true;
    if (!rel.isEmpty() && (errno == EACCES || errno == EPERM)) {
      // back() is this folder's own entry, since the caller pushed it just before recursing.
      out->back().unreadable = true;
      return true;
    }
    return Fail(error, Q(dir), errno);
  }
  // Entries come in the order the file system returns them; they are not sorted.
  while (dirent* ent = ::readdir(d.get())) {
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string path = dir + "/" + name;
    FsEntry e;
    if (!StatxAt(path, &e)) {
      if (errno == ENOENT) continue;  // renamed or removed since the folder was read
      return Fail(error, Q(path), errno);
    }
    e.rel = rel.isEmpty() ? Q(name) : rel + QLatin1Char('/') + Q(name);
    out->push_back(e);
    // Recursion only enters folders on the root's device that are not mount roots, which also
    // stops at a bind mount of the same disk. One failure anywhere stops the whole walk.
    if (e.kind == FsEntry::kDir && e.dev == rootDev && !e.mountPoint && !ListInto(path, e.rel, rootDev, out, error)) return false;
  }
  return true;
}

}  // namespace

// The fast path takes Qt's decoding whenever it produced no replacement character. A name that
// really contains U+FFFD takes the slow path, which decodes it as a valid 3-byte sequence and
// gives the same text.
QString FromFsBytes(const QByteArray& bytes) {
  QString out = QString::fromUtf8(bytes);
  if (!out.contains(QChar::ReplacementCharacter)) return out;
  out.clear();
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    const unsigned char c = b[i];
    int len = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) {
      out += QChar(c);
      ++i;
      continue;
    }
    // len stays 0 for a stray continuation byte or a byte 0xF8 and above, and the check below then
    // fails.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    // A sequence cut off by the end of the bytes is invalid.
    bool valid = len > 0 && i + len <= n;
    for (int k = 1; valid && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    // Only the lead byte is escaped, and decoding resumes at the next byte. For example, C0 80
    // becomes U+DCC0 then U+DC80. Bytes below 0x80 never get here, so escapes stay within
    // DC80..DCFF.
    if (!valid) {
      out += QChar(static_cast<char16_t>(0xDC00 + c));
      ++i;
      continue;
    }
    // fromUcs4 yields a surrogate pair for code points above U+FFFF.
    out += QString::fromUcs4(&cp, 1);
    i += len;
  }
  return out;
}

// Without any escape the name is plain UTF-8. Otherwise it is rebuilt unit by unit, and a unit in
// DC80..DCFF that stands alone turns back into the byte it came from.
QByteArray FsBytes(const QString& name) {
  if (std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF; })) {
    return name.toUtf8();
  }
  QByteArray out;
  out.reserve(name.size());
  const qsizetype n = name.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t u = name[i].unicode();
    if (u >= 0xDC80 && u <= 0xDCFF && !(i > 0 && QChar::isHighSurrogate(name[i - 1].unicode()))) {
      out += static_cast<char>(u - 0xDC00);  // a byte that was not UTF-8
      continue;
    }
    // A real surrogate pair is encoded as one code point, and both units are consumed.
    if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(name[i + 1].unicode())) {
      out += name.mid(i, 2).toUtf8();
      ++i;
      continue;
    }
    out += QString(QChar(u)).toUtf8();
  }
  return out;
}

// Returns true when path itself cannot be stat'd. For other, it climbs to the nearest existing
// ancestor: if /mnt/usb/a/b is absent, it tries /mnt/usb/a, then /mnt/usb. It also returns true
// when it runs out of parents. stat follows links here.
bool OnSameFileSystem(const QString& path, const QString& other) {
  struct stat a{}, b{};
  if (::stat(S(path).c_str(), &a) != 0) return true;
  fs::path p = P(other);
  while (::stat(p.c_str(), &b) != 0) {
    if (!p.has_parent_path() || p.parent_path() == p) return true;
    p = p.parent_path();
  }
  return a.st_dev == b.st_dev;
}

// symlink_status makes a dangling link count as existing; any error counts as absent.
bool RealFileOps::Exists(const QString& path) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(P(path), ec));
}

// Follows links, so a link to a folder is a folder here.
bool RealFileOps::IsDir(const QString& path) const {
  std::error_code ec;
  return fs::is_directory(P(path), ec);
}

// symlink_status makes a link to a folder answer false. Any error also answers false.
bool RealFileOps::IsEmptyDir(const QString& path) const {
  std::error_code ec;
  const fs::path p = P(path);
  return fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && !ec;
}

// weakly_canonical resolves the part that exists and appends the rest; on error the path is
// returned as given.
QString RealFileOps::Canonical(const QString& path) const {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(P(path), ec);
  return ec ? path : Q(c.string());
}

// A path that already exists is not an error.
bool RealFileOps::MakePath(const QString& path, QString* error) {
  std::error_code ec;
  fs::create_directories(P(path), ec);
  return Report(ec, error);
}

// Replaces an existing target, as POSIX rename does. Across file systems the call fails with
// EXDEV, and nothing is moved.
bool RealFileOps::Rename(const QString& from, const QString& to, QString* error) {
  std::error_code ec;
  fs::rename(P(from), P(to), ec);
  return Report(ec, error);
}

// out is cleared first, so after a failure it holds the entries read up to that point. A root that
// is not a folder gives a single entry, and the root's default rel is empty.
bool RealFileOps::ListTree(const QString& root, std::vector<FsEntry>* out, FileError* error) const {
  out->clear();
  FsEntry e;
  if (!StatxAt(S(root), &e)) return Fail(error, root, errno);
  out->push_back(e);
  if (e.kind != FsEntry::kDir) return true;
  return ListInto(S(root), QString(), e.dev, out, error);
}

std::optional<FsEntry> RealFileOps::Stat(const QString& path) const {
  FsEntry e;
  if (!StatxAt(S(path), &e)) return std::nullopt;
  return e;
}

// O_EXCL makes an existing target fail with EEXIST instead of being overwritten. O_NOFOLLOW
// refuses links on both ends. fstat works on the opened descriptor, so the size, mode and times
// belong to the file actually read.
bool RealFileOps::CopyFile(const QString& from, const QString& to, const std::function<bool(int64_t)>& wrote,
                           QByteArray* digest, FileError* error) {
  Fd in, out;
  in.fd = ::open(S(from).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in.fd < 0) return Fail(error, from, errno);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return Fail(error, from, errno);
  out.fd = ::open(S(to).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out.fd < 0) return Fail(error, to, errno);
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  char* const buffer = IoBuffer();
  Digester hash;
  // A file with holes (fewer blocks than its size) is copied by its data ranges: the holes
  // stay holes and read as zeros into the digest.
  const bool sparse = static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size);
  static const std::vector<char> zeros(1 << 20, 0);
  off_t at = 0;
  for (;;) {
    if (sparse) {
      // SEEK_DATA gives the next data offset at or after at. When it fails (past the last data)
      // the rest up to the size is treated as hole.
      const off_t data = ::lseek(in.fd, at, SEEK_DATA);
      const off_t next = data < 0 ? static_cast<off_t>(st.st_size) : data;
      for (off_t z = at; z < next;) {  // the hole's zeros, for the digest only
        const size_t n = static_cast<size_t>(std::min<off_t>(next - z, static_cast<off_t>(zeros.size())));
        hash.Add(zeros.data(), n);
        z += static_cast<off_t>(n);
      }
      if (data < 0) break;
      at = data;
      // Both descriptors jump to the data start, so the target is left unwritten where the source
      // had a hole.
      if (::lseek(in.fd, at, SEEK_SET) < 0 || ::lseek(out.fd, at, SEEK_SET) < 0) return Fail(error, from, errno);
    }
    // In sparse mode each block is followed by another SEEK_DATA. Inside a data range that call
    // returns at itself, so no zeros are hashed there.
    ssize_t n = platform::ReadFull(in.fd, buffer, kIoBufferSize);
    if (n < 0) return Fail(error, from, errno);
    if (n == 0) break;
    if (platform::WriteFull(out.fd, buffer, static_cast<size_t>(n)) < 0) {
      return Fail(error, to, errno);
    }
    hash.Add(buffer, static_cast<size_t>(n));
    at += n;
    // wrote gets the size of each block just written. A false answer ends the copy marked
    // cancelled, and the partly written target is left where it is.
    if (wrote && !wrote(n)) {
      if (error) {
        error->text = QStringLiteral("cancelled");
        error->cancelled = true;
      }
      return false;
    }
  }
  // A hole at the end: the size says where the file ends.
  if (sparse && ::ftruncate(out.fd, at > st.st_size ? at : st.st_size) != 0) return Fail(error, to, errno);
  // Set after the last write, since a later write would change the modification time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) return Fail(error, to, errno);
  // The descriptor is detached from Fd so that close's own failure is reported instead of being
  // dropped in the destructor.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(error, to, errno);
  // digest is set only when the whole copy succeeded.
  if (digest) *digest = hash.Result();
  return true;
}

// One byte of the buffer is kept for the terminator, because readlink does not write one. If lstat
// fails, the link stays without its time and the call still succeeds.
bool RealFileOps::CopyLink(const QString& from, const QString& to, FileError* error) {
  std::vector<char> target(4096);
  ssize_t n = ::readlink(S(from).c_str(), target.data(), target.size() - 1);
  if (n < 0) return Fail(error, from, errno);
  target[static_cast<size_t>(n)] = '\0';
  if (::symlink(target.data(), S(to).c_str()) != 0) return Fail(error, to, errno);
  struct stat st{};
  if (::lstat(S(from).c_str(), &st) == 0) return SetTime(to, MtimeNs(st), error);
  return true;
}

// link fails with EEXIST where `to` exists, and with EXDEV across file systems.
bool RealFileOps::HardLink(const QString& from, const QString& to, FileError* error) {
  if (::link(S(from).c_str(), S(to).c_str()) != 0) return Fail(error, to, errno);
  return true;
}

// The target bytes go through FromFsBytes, so a target that is not UTF-8 still round-trips.
std::optional<QString> RealFileOps::LinkTarget(const QString& path) const {
  std::vector<char> target(4096);
  const ssize_t n = ::readlink(S(path).c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  return FromFsBytes(QByteArray(target.data(), static_cast<qsizetype>(n)));
}

bool RealFileOps::MakeDir(const QString& path, FileError* error) {
  // The mode is reduced by the umask. A folder that already exists fails with EEXIST.
  if (::mkdir(S(path).c_str(), 0755) != 0) return Fail(error, path, errno);
  return true;
}

bool RealFileOps::SetTime(const QString& path, int64_t mtimeNs, FileError* error) {
  // UTIME_OMIT leaves the access time as it is. AT_SYMLINK_NOFOLLOW sets a link's own time, not
  // its target's.
  const timespec times[2] = {{0, UTIME_OMIT}, Ts(mtimeNs)};
  if (::utimensat(AT_FDCWD, S(path).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return Fail(error, path, errno);
  return true;
}

// fsync on the folder's descriptor makes its entries durable, so a creation or rename inside it
// survives a crash.
bool RealFileOps::SyncDir(const QString& path, FileError* error) {
  Fd d;
  d.fd = ::open(S(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd < 0) return Fail(error, path, errno);
  if (::fsync(d.fd) != 0) return Fail(error, path, errno);
  return true;
}

// The file is flushed and closed inside the block, before its folder is synced, so that its name
// is durable too.
bool RealFileOps::WriteNote(const QString& path, const QString& text, FileError* error) {
  // A path as the file system has it, byte for byte (UTF-8 where it is).
  const QByteArray data = FsBytes(text);
  {
    Fd f;
    f.fd = ::open(S(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (f.fd < 0) return Fail(error, path, errno);
    if (platform::WriteFull(f.fd, data.constData(), static_cast<size_t>(data.size())) < 0) {
      return Fail(error, path, errno);
    }
    if (::fsync(f.fd) != 0) return Fail(error, path, errno);
  }
  return SyncDir(Q(P(path).parent_path().string()), error);
}

// A read error ends the loop like end of file, and what was read so far is returned.
std::optional<QString> RealFileOps::ReadNote(const QString& path) const {
  Fd f;
  f.fd = ::open(S(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (f.fd < 0) return std::nullopt;
  QByteArray data;
  char buffer[4096];
  for (;;) {
    ssize_t n = platform::ReadFull(f.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, n);
    if (data.size() > 65536) return std::nullopt;  // not a note of ours
  }
  return FromFsBytes(data);
}

bool RealFileOps::RemoveFile(const QString& path, FileError* error) {
  // A file that is already missing counts as removed.
  if (::unlink(S(path).c_str()) != 0 && errno != ENOENT) return Fail(error, path, errno);
  return true;
}

// Counts the blocks open to unprivileged users. For example, 1000 available blocks of 4096 bytes
// give 4096000.
std::optional<int64_t> RealFileOps::FreeBytes(const QString& path) const {
  struct statvfs st{};
  if (::statvfs(S(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

namespace {

// Reads up to size bytes, fewer only at the end.
ssize_t ReadBlock(int fd, char* buffer, size_t size) { return platform::ReadFull(fd, buffer, size); }

// The digest of an open file's bytes from the start, of its first `length` where length
// >= 0 (nullopt where it is shorter).
std::optional<QByteArray> DigestOf(int fd, int64_t length) {
  // Seeks to 0 first, so the descriptor's earlier position does not matter. For example, length 3
  // MiB is read as three 1 MiB blocks, each capped at what is left.
  Digester hash;
  char* const buffer = IoBuffer();
  int64_t left = length < 0 ? INT64_MAX : length;
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  while (left > 0) {
    const ssize_t n = ReadBlock(fd, buffer, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kIoBufferSize))));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.Add(buffer, static_cast<size_t>(n));
    left -= n;
  }
  if (length >= 0 && left > 0) return std::nullopt;
  return hash.Result();
}

// The signal a lease's break is told with: handled (and ignored), so that SIGIO's default
// never ends the program; the holder looks at its lease before it unlinks.
int LeaseSignal() {
  // Installed once, on first use. F_SETSIG delivers the lease break with this signal instead of
  // SIGIO, and SA_RESTART lets the calls it interrupts carry on.
  static const int signal = [] {
    const int sig = SIGRTMIN + 4;
    struct sigaction action{};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    return sig;
  }();
  return signal;
}

}  // namespace

// Gives callers the cached value computed once by FreshNs.
int64_t FreshTimeNs() { return FreshNs(); }

// Leaves out rel, fresh, blocks, links and the folder flags.
bool SameFields(const FsEntry& a, const FsEntry& b) {
  return a.kind == b.kind && a.size == b.size && a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs &&
         a.hasCtime == b.hasCtime && a.dev == b.dev && a.ino == b.ino;
}

// Only the earlier reading's freshness counts. For example, equal fields read 5 ms after a change
// with FreshNs 8 ms still prove nothing, so the caller must compare contents.
bool SameIdentity(const FsEntry& was, const FsEntry& now) {
  return was.hasCtime && now.hasCtime && !was.fresh && was.kind == now.kind && was.size == now.size &&
         was.mtimeNs == now.mtimeNs && was.ctimeNs == now.ctimeNs && was.dev == now.dev && was.ino == now.ino &&
         was.ino != 0;
}

int RealFileOps::RenameWithFlags(const QString& from, const QString& to, unsigned flags) {
  // renameat2 is called by its system call number; errno is read right after, before anything can
  // change it.
  return ::syscall(SYS_renameat2, AT_FDCWD, S(from).c_str(), AT_FDCWD, S(to).c_str(), flags) == 0 ? 0 : errno;
}

int RealFileOps::TakeLease(int fd) {
  // F_SETSIG comes first so that a break is announced by the handled signal. The lease request
  // fails with EAGAIN where another description has the file open.
  if (::fcntl(fd, F_SETSIG, LeaseSignal()) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return 0;
  return errno;
}

// The error text is filled in for every failure, including kExists.
RenameResult RealFileOps::Renamed(const QString& from, const QString& to, unsigned flags, FileError* error) {
  const int err = RenameWithFlags(from, to, flags);
  if (err == 0) return RenameResult::kDone;
  Fail(error, from + QStringLiteral(" -> ") + to, err);
  if (err == EEXIST) return RenameResult::kExists;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) return RenameResult::kUnsupported;
  return RenameResult::kFailed;
}

RenameResult RealFileOps::Exchange(const QString& a, const QString& b, FileError* error) {
  return Renamed(a, b, RENAME_EXCHANGE, error);
}

// The fallback runs only for kUnsupported. Linked is called between the link and the unlink. If
// the unlink fails, both names stay and the result is kFailed. A link failure other than EEXIST
// reports kUnsupported.
RenameResult RealFileOps::RenameNoReplace(const QString& from, const QString& to, FileError* error) {
  RenameResult r = Renamed(from, to, RENAME_NOREPLACE, error);
  if (r != RenameResult::kUnsupported) return r;
  // A hard link fails where the target exists, too; the file systems that refuse the flag
  // often take it. Between the two steps the file has both names: a restart tells them
  // apart by the record (the move's private name goes, the other stays).
  if (::link(S(from).c_str(), S(to).c_str()) == 0) {
    Linked(from, to);
    if (::unlink(S(from).c_str()) != 0) return Fail(error, from, errno), RenameResult::kFailed;
    return RenameResult::kDone;
  }
  const int err = errno;
  Fail(error, to, err);
  return err == EEXIST ? RenameResult::kExists : RenameResult::kUnsupported;
}

// A read-only descriptor is enough for fsync.
bool RealFileOps::SyncFile(const QString& path, FileError* error) {
  Fd f;
  f.fd = ::open(S(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (f.fd < 0) return Fail(error, path, errno);
  if (::fsync(f.fd) != 0) return Fail(error, path, errno);
  return true;
}

// O_APPEND puts each write at the end. With withFolder false the folder sync is skipped, for a
// file that already existed.
bool RealFileOps::AppendDurably(const QString& path, const QByteArray& data, FileError* error, bool withFolder) {
  {
    Fd f;
    f.fd = ::open(S(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (f.fd < 0) return Fail(error, path, errno);
    if (platform::WriteFull(f.fd, data.constData(), static_cast<size_t>(data.size())) < 0) return Fail(error, path, errno);
    if (::fsync(f.fd) != 0) return Fail(error, path, errno);
  }
  return !withFolder || SyncDir(Q(P(path).parent_path().string()), error);
}

// Unlike ReadNote, a read error gives nullopt, and there is no size limit.
std::optional<QByteArray> RealFileOps::ReadAll(const QString& path) const {
  Fd f;
  f.fd = ::open(S(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (f.fd < 0) return std::nullopt;
  QByteArray data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ReadBlock(f.fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

// ReadBlock fills whole blocks except at the end, so equal files give equal counts every round. A
// difference in count or bytes answers false; a round where both read 0 answers true. Folders and
// other kinds give nullopt.
std::optional<bool> RealFileOps::SameContents(const QString& a, const QString& b) const {
  std::optional<FsEntry> ea = Stat(a), eb = Stat(b);
  if (!ea || !eb || ea->kind != eb->kind) return std::nullopt;
  if (ea->kind == FsEntry::kLink) {
    char ta[4096], tb[4096];
    const ssize_t na = ::readlink(S(a).c_str(), ta, sizeof ta), nb = ::readlink(S(b).c_str(), tb, sizeof tb);
    if (na < 0 || nb < 0) return std::nullopt;
    return na == nb && std::memcmp(ta, tb, static_cast<size_t>(na)) == 0;
  }
  if (ea->kind != FsEntry::kFile) return std::nullopt;
  Fd fa, fb;
  fa.fd = ::open(S(a).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  fb.fd = ::open(S(b).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fa.fd < 0 || fb.fd < 0) return std::nullopt;
  std::vector<char> ba(1 << 18), bb(1 << 18);
  for (;;) {
    const ssize_t na = ReadBlock(fa.fd, ba.data(), ba.size());
    const ssize_t nb = ReadBlock(fb.fd, bb.data(), bb.size());
    if (na < 0 || nb < 0) return std::nullopt;
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    if (na == 0) return true;
  }
}

// A link hashes its target text, and length is ignored for it.
std::optional<QByteArray> RealFileOps::Digest(const QString& path, int64_t length) const {
  Digester hash;
  std::optional<FsEntry> e = Stat(path);
  if (!e) return std::nullopt;
  if (e->kind == FsEntry::kLink) {
    char target[4096];
    const ssize_t n = ::readlink(S(path).c_str(), target, sizeof target);
    if (n < 0) return std::nullopt;
    hash.Add(target, static_cast<size_t>(n));
    return hash.Result();
  }
  Fd f;
  f.fd = ::open(S(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (f.fd < 0) return std::nullopt;
  return DigestOf(f.fd, length);
}

// syncfs flushes the whole file system that holds path, not just one file.
bool RealFileOps::SyncFileSystem(const QString& path, FileError* error) {
  Fd d;
  d.fd = ::open(S(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (d.fd < 0) return Fail(error, path, errno);
  if (::syncfs(d.fd) != 0) return Fail(error, path, errno);
  return true;
}

// The lease is taken on the descriptor that is read and hashed, so any open of the file by someone
// else while mayGo decides shows up as a broken lease.
RemoveResult RealFileOps::RemoveIfProven(const QString& path, const std::function<bool(const HeldFile&)>& mayGo,
                                         FileError* error) {
  HeldFile held;
  held.entry = Stat(path);
  if (!held.entry) return RemoveResult::kGone;
  auto unlink = [&] {
    if (::unlink(S(path).c_str()) == 0) return RemoveResult::kRemoved;
    if (errno == ENOENT) return RemoveResult::kGone;
    const int err = errno;
    Fail(error, path, err);
    // A file the tray may not remove stays, like any other that cannot go.
    if (err == EACCES || err == EPERM || err == EROFS || err == EBUSY) return RemoveResult::kNotRemovable;
    return RemoveResult::kFailed;
  };
  if (held.entry->kind == FsEntry::kLink) {
    // A link is never held open: its text is what it holds.
    held.digest = Digest(path);
    return mayGo(held) ? unlink() : RemoveResult::kKept;
  }
  Fd f;
  f.fd = ::open(S(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (f.fd < 0) {
    // mayGo is told the file could not be read, but its answer is not used; the file is kept.
    if (errno == ENOENT) return RemoveResult::kGone;
    held.unreadable = true;
    mayGo(held);
    return RemoveResult::kKept;
  }
  struct stat st{};
  // If the name now refers to another inode, the file is kept without asking mayGo.
  if (::fstat(f.fd, &st) != 0 || st.st_ino != held.entry->ino) return RemoveResult::kKept;  // replaced meanwhile
  // The lease: granted only while no other open file description refers to the file, and
  // broken (told by the signal) the moment one is made.
  bool leased = false;
  const int leaseError = TakeLease(f.fd);
  if (leaseError == 0) {
    leased = true;
  } else if (leaseError == EAGAIN || leaseError == EBUSY) {
    held.heldOpen = true;
  } else if (leaseError == EACCES || leaseError == EPERM) {
    held.notOwned = true;
  } else {
    held.heldOpen = true;  // no lease and no reason to trust that nobody has it open
  }
  // The digest covers the whole file from the start and is read while the lease holds.
  if (!held.heldOpen) held.digest = DigestOf(f.fd, -1);
  // mayGo is asked in every lease case, but heldOpen always keeps the file whatever it answers.
  bool go = mayGo(held) && !held.heldOpen;
  // Nobody opened it while it was read: the lease is still whole.
  bool broken = false;
  // Any answer other than F_WRLCK means an open has broken the lease.
  if (go && leased) broken = ::fcntl(f.fd, F_GETLEASE) != F_WRLCK;
  const RemoveResult result = broken ? RemoveResult::kInUse : go ? unlink() : RemoveResult::kKept;
  // No return lies between the lease and this line, so a lease that was taken is always released,
  // after the unlink or the decision.
  if (leased) ::fcntl(f.fd, F_SETLEASE, F_UNLCK);
  return result;
}

// rmdir fails on a folder that still holds entries, and its errno text ends up in error.
bool RealFileOps::RemoveEmptyDir(const QString& path, FileError* error) {
  if (::rmdir(S(path).c_str()) != 0) return Fail(error, path, errno);
  return true;
}

}  // namespace tray
