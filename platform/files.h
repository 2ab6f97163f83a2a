// Operations on files by name that the platform's users share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Renames from to to, never replacing an existing to. 0, or -1 with errno set when from
// is missing, to exists (EEXIST) or the rename failed. Where the file system refuses the
// no-replace flag, a hard link and an unlink do the same (a failed unlink leaves the file
// under both names and still counts as done).
int RenameNoReplace(const std::string& from, const std::string& to);

// Reads the whole file at path into out, at most limit bytes. False with errno set when it
// cannot be opened or read (EFBIG past the limit); nothing is thrown, so that a file that
// goes while it is read (a process's /proc entry, a file on a failing disk) is an error,
// not an abort.
bool ReadWholeFile(const std::string& path, std::string* out, size_t limit = SIZE_MAX);

}  // namespace platform
