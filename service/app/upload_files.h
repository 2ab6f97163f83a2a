// The files an unfinished upload keeps next to its target T, and the final name a
// complete one gets:
//   data file  T + "tirvan.rename", or a free variant T + "tirvan.rename.(n).rename"
//   info file  the data file's name + "tmp": T NUL-padded to 255 bytes, the digest as 32
//              lowercase hexadecimal characters and a NUL (288 bytes)
// An announcement of the same target and digest appends to the data file whose info
// names them, from its current length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t kRenameInfoSize = 288;
inline constexpr size_t kRenameInfoNameSize = 255;

// Data file n of a target: T + "tirvan.rename" for n < 0, else its free variant
// T + "tirvan.rename.(n).rename".
std::string UpLoadDataPath(const std::string& target, int n);
// The info file of a data file: its name + "tmp".
std::string UpLoadInfoPath(const std::string& dataPath);
// Final name n of a target: T itself for n < 0, else T + ".(n)." + E, E being the text
// after the last "." of T's last component (T + ".(n)" when that holds no ".").
std::string UpLoadFinalCandidate(const std::string& target, int n);

// Writes the info record of target and digest text (32 hexadecimal characters) to
// infoPath, replacing what is there (a symlink there is not followed). 0, or -1.
int WriteRenameInfo(const std::string& infoPath, const std::string& target,
                    const std::string& hexDigest);
// True when infoPath is a regular file of at least 288 bytes whose name field is target
// and whose digest field is hexDigest.
bool CheckRenameInfo(const std::string& infoPath, const std::string& target,
                     const std::string& hexDigest);

// Whether anything is at path (a symlink is not followed), or whether that cannot be
// told: a name no upload may take.
bool UpLoadPathExists(const std::string& path);

// Where an announced upload writes.
struct DataChoice {
  std::string dataPath;
  bool resume = false;      // an existing data file of this target and digest
  bool replaceStale = false;  // dataPath holds a data file without info that nobody uses
  bool found = false;
};

// Looks through the target's data files in folder: the one whose info names the target
// and the digest (hex) is resumed; otherwise the first name that is free, or whose data
// file has no info and no upload writing to it, takes a fresh upload. A data file whose
// info names another digest belongs to another upload and is left alone.
DataChoice ChooseDataFile(const std::string& folder, const std::string& target, bool hasInfo,
                          const std::string& hex);
// Removes the data files (and their info) of an upload whose target is already complete.
void RemoveLeftovers(const std::string& folder, const std::string& target, const std::string& hex);
// Whether the file a data file's descriptor writes to is no longer reachable by the data
// file's name: removed (with its folder, say), or moved away. The device must not take
// such an upload for stored.
bool DataFileGone(int fd, const std::string& dataPath);

// Moves the data file to the first free final name of target (never replacing a file)
// and sets finalName. 0, or -1 when the rename fails (the data file stays).
int GetUpLoadFinalName(const std::string& dataPath, const std::string& target,
                       std::string& finalName);

// Test hook: the no-replace rename that moves a complete data file to its final name;
// null restores the default.
using UpLoadRenameFn = int (*)(const std::string& from, const std::string& to);
void SetUpLoadRenameForTest(UpLoadRenameFn fn);
