/*
 * Checks that RenameNoReplace fails with EEXIST and leaves both files alone when the target
 * exists, fails with ENOENT for a missing source, and otherwise moves the file.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(Files, RenameNoReplaceNeverReplacesATarget) {
  support::TempDir dir;
  dir.Write("from", "new");
  dir.Write("to", "old");
  // Cleared first, so the EEXIST check shows this call set errno.
  errno = 0;
  EXPECT_EQ(platform::RenameNoReplace(dir.Sub("from"), dir.Sub("to")), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir.Read("from"), "new");
  EXPECT_EQ(dir.Read("to"), "old");

  EXPECT_EQ(platform::RenameNoReplace(dir.Sub("missing"), dir.Sub("other")), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(dir.Sub("other")));

  EXPECT_EQ(platform::RenameNoReplace(dir.Sub("from"), dir.Sub("moved")), 0);
  EXPECT_FALSE(fs::exists(dir.Sub("from")));
  EXPECT_EQ(dir.Read("moved"), "new");
}

}  // namespace
