// What the data folder's layout and its move need of the file system: POSIX calls for
// real, a fake in tests. The move's steps are single calls here, so that a fake can stop
// the move between any two of them.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tray {

// One entry of a tree as ListTree gives it.
struct FsEntry {
  enum Kind { kFile, kDir, kLink, kOther };
  QString rel;  // relative to the listed root, "/"-separated, "" for the root itself
  Kind kind = kOther;
  int64_t size = 0;     // files only
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  // Who the entry is: the change time (which no program can set), device and inode. A
  // file system without change times leaves ctimeNs 0 and hasCtime false.
  int64_t ctimeNs = 0;
  uint64_t dev = 0, ino = 0;
  bool hasCtime = false;
  // The change time was this recent when it was read (within two ticks of the clock the
  // file system stamps with), so a write in the same tick would not have changed it.
  bool fresh = false;
  // A folder that could not be read (its entries are not listed).
  bool unreadable = false;
  // The root of a mount (of another disk, or a bind mount of the same one).
  bool mountPoint = false;
  int64_t blocks = 0;  // bytes the file takes on its disk (less than its size where it has holes)
  uint32_t links = 1;  // names of the same file
  bool operator==(const FsEntry&) const = default;
};

// The same entry, unchanged since `was` was read: kind, size, nanosecond times, device and
// inode all equal, with a change time that was known and not too fresh to tell. Anything
// less proves nothing (the contents must be compared).
bool SameIdentity(const FsEntry& was, const FsEntry& now);
// The same fields (kind, size, times, device, inode), whatever the path and freshness.
bool SameFields(const FsEntry& a, const FsEntry& b);
// Two ticks of the clock file systems stamp times with.
int64_t FreshTimeNs();

// How a rename that must not destroy its target ended.
enum class RenameResult {
  kDone,
  kExists,       // no-replace: the target is there; nothing changed
  kUnsupported,  // the file system refuses the call (EINVAL and the like); nothing changed
  kFailed,
};

// What the removal saw of a file while it held it.
struct HeldFile {
  std::optional<FsEntry> entry;      // as held
  std::optional<QByteArray> digest;  // of its bytes, read while held
  bool heldOpen = false;             // another program has it open: no lease
  bool notOwned = false;             // no lease, for it is not the tray's file
  bool unreadable = false;
};

enum class RemoveResult {
  kRemoved,
  kKept,    // mayGo said no, or it was held open or could not be read
  kGone,    // nothing there
  kInUse,   // another program opened it while it was looked at; it stays
  kNotRemovable,  // the tray may not unlink it (rights, a read-only disk); it stays
  kFailed,  // the unlink failed otherwise (error)
};

// A name as the file system has it, and back: bytes that are not UTF-8 stand as lone
// surrogates U+DC80..U+DCFF, so that every name survives the round trip.
QString FromFsBytes(const QByteArray& bytes);
QByteArray FsBytes(const QString& name);

// Why a step failed.
struct FileError {
  QString text;
  bool noSpace = false;    // the target's file system is full (or its quota spent)
  bool cancelled = false;  // the caller's progress callback asked to stop
};

class IFileOps {
 public:
  virtual ~IFileOps() = default;
  virtual bool Exists(const QString& path) const = 0;
  virtual bool IsDir(const QString& path) const = 0;
  // A folder with nothing in it (false where that cannot be told).
  virtual bool IsEmptyDir(const QString&) const { return false; }
  // The path with links and ".." resolved, as far as it exists.
  virtual QString Canonical(const QString& path) const = 0;
  virtual bool MakePath(const QString& path, QString* error) = 0;
  // A rename; false (and nothing changed) where the two lie on different file systems.
  virtual bool Rename(const QString& from, const QString& to, QString* error) = 0;

  // Every entry below root (links not followed), each folder before what it holds; the
  // root itself first with rel "". A folder of another file system (a mount point) is
  // listed but not entered, nor is one that cannot be read (marked unreadable).
  virtual bool ListTree(const QString& root, std::vector<FsEntry>* out, FileError* error) const = 0;
  // What lies at path (a link itself, not its target); nullopt for nothing.
  virtual std::optional<FsEntry> Stat(const QString& path) const = 0;
  // Copies a regular file to `to` (made anew), with its modification time; its holes stay
  // holes. digest (may be null) gets the Digest of the bytes as they passed. The data is
  // not flushed (SyncFileSystem). wrote(n) is told each n bytes written and stops the copy
  // when it answers false.
  virtual bool CopyFile(const QString& from, const QString& to, const std::function<bool(int64_t)>& wrote,
                        QByteArray* digest, FileError* error) = 0;
  // A symbolic link of the same target at `to`, with the link's own time.
  virtual bool CopyLink(const QString& from, const QString& to, FileError* error) = 0;
  // A second name `to` of the file at `from`.
  virtual bool HardLink(const QString& from, const QString& to, FileError* error) = 0;
  // The text of a symbolic link; nullopt where path is none.
  virtual std::optional<QString> LinkTarget(const QString& path) const = 0;
  // One folder (its parent must exist).
  virtual bool MakeDir(const QString& path, FileError* error) = 0;
  // The modification time of a folder or link (not followed).
  virtual bool SetTime(const QString& path, int64_t mtimeNs, FileError* error) = 0;
  // Flushes a folder's entries to disk.
  virtual bool SyncDir(const QString& path, FileError* error) = 0;
  // A small text file written whole and flushed, with its folder.
  virtual bool WriteNote(const QString& path, const QString& text, FileError* error) = 0;
  virtual std::optional<QString> ReadNote(const QString& path) const = 0;
  virtual bool RemoveFile(const QString& path, FileError* error) = 0;
  // Bytes free to this user on the file system of path; nullopt where it cannot be told.
  virtual std::optional<int64_t> FreeBytes(const QString& path) const = 0;

  // Swaps two entries in one step (both must exist).
  virtual RenameResult Exchange(const QString& a, const QString& b, FileError* error) = 0;
  // Renames from to `to` only while nothing is at `to`.
  virtual RenameResult RenameNoReplace(const QString& from, const QString& to, FileError* error) = 0;
  // Flushes a file's data to disk.
  virtual bool SyncFile(const QString& path, FileError* error) = 0;
  // Appends data to a file (made when missing) and flushes it, and its folder where
  // withFolder (the file was just made).
  virtual bool AppendDurably(const QString& path, const QByteArray& data, FileError* error, bool withFolder = true) = 0;
  // A whole file's bytes; nullopt when it cannot be read.
  virtual std::optional<QByteArray> ReadAll(const QString& path) const = 0;
  // Whether two files hold the same bytes (two links the same target); nullopt when
  // either cannot be read or they are of different kinds.
  virtual std::optional<bool> SameContents(const QString& a, const QString& b) const = 0;
  // Removes a folder only when it is empty; false (errno kept in error) otherwise.
  virtual bool RemoveEmptyDir(const QString& path, FileError* error) = 0;
  // The 128-bit XXH3 digest of a file's bytes (of a link's target text), of its first `length` bytes
  // where length >= 0; nullopt when it cannot be read or is shorter.
  virtual std::optional<QByteArray> Digest(const QString& path, int64_t length = -1) const = 0;
  // Flushes everything written to the file system that holds path (syncfs).
  virtual bool SyncFileSystem(const QString& path, FileError* error) = 0;
  // Removes a file (or link) only while nobody else has it open and mayGo, told what was
  // seen of it while it was held, says so: a write lease is held from the first look to the
  // unlink. Where no lease can be had because the file is not the tray's, mayGo decides
  // with notOwned set.
  virtual RemoveResult RemoveIfProven(const QString& path, const std::function<bool(const HeldFile&)>& mayGo,
                                      FileError* error) = 0;
};

// Whether path and the nearest existing folder on the way to other lie on one file system
// (a rename between them works); true where that cannot be told.
bool OnSameFileSystem(const QString& path, const QString& other);

class RealFileOps : public IFileOps {
 public:
  bool Exists(const QString& path) const override;
  bool IsDir(const QString& path) const override;
  bool IsEmptyDir(const QString& path) const override;
  QString Canonical(const QString& path) const override;
  bool MakePath(const QString& path, QString* error) override;
  bool Rename(const QString& from, const QString& to, QString* error) override;
  bool ListTree(const QString& root, std::vector<FsEntry>* out, FileError* error) const override;
  std::optional<FsEntry> Stat(const QString& path) const override;
  bool CopyFile(const QString& from, const QString& to, const std::function<bool(int64_t)>& wrote,
                QByteArray* digest, FileError* error) override;
  bool CopyLink(const QString& from, const QString& to, FileError* error) override;
  bool HardLink(const QString& from, const QString& to, FileError* error) override;
  std::optional<QString> LinkTarget(const QString& path) const override;
  bool MakeDir(const QString& path, FileError* error) override;
  bool SetTime(const QString& path, int64_t mtimeNs, FileError* error) override;
  bool SyncDir(const QString& path, FileError* error) override;
  bool WriteNote(const QString& path, const QString& text, FileError* error) override;
  std::optional<QString> ReadNote(const QString& path) const override;
  bool RemoveFile(const QString& path, FileError* error) override;
  std::optional<int64_t> FreeBytes(const QString& path) const override;
  RenameResult Exchange(const QString& a, const QString& b, FileError* error) override;
  RenameResult RenameNoReplace(const QString& from, const QString& to, FileError* error) override;
  bool SyncFile(const QString& path, FileError* error) override;
  bool AppendDurably(const QString& path, const QByteArray& data, FileError* error, bool withFolder = true) override;
  std::optional<QByteArray> ReadAll(const QString& path) const override;
  std::optional<bool> SameContents(const QString& a, const QString& b) const override;
  bool RemoveEmptyDir(const QString& path, FileError* error) override;
  std::optional<QByteArray> Digest(const QString& path, int64_t length = -1) const override;
  bool SyncFileSystem(const QString& path, FileError* error) override;
  RemoveResult RemoveIfProven(const QString& path, const std::function<bool(const HeldFile&)>& mayGo,
                              FileError* error) override;

 protected:
  // The steps inside one call, so that a test can answer as another file system or user
  // would, or stop the program between two of them.
  // renameat2 with flags: 0, or the errno of its failure.
  virtual int RenameWithFlags(const QString& from, const QString& to, unsigned flags);
  // A write lease on an open file (its break told by a handled signal): 0, or the errno of
  // its refusal (EACCES for a file that is not the caller's).
  virtual int TakeLease(int fd);
  // The no-replace fallback linked `to` and has not yet unlinked `from`.
  virtual void Linked(const QString& /*from*/, const QString& /*to*/) {}

 private:
  RenameResult Renamed(const QString& from, const QString& to, unsigned flags, FileError* error);
};

}  // namespace tray
