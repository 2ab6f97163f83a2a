// Operations on files by name that the platform's users share.
#pragma once

#include <string>

namespace platform {

// Renames from to to, never replacing an existing to. 0, or -1 with errno set when from
// is missing, to exists (EEXIST) or the rename failed. Where the file system refuses the
// no-replace flag, a hard link and an unlink do the same (a failed unlink leaves the file
// under both names and still counts as done).
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
