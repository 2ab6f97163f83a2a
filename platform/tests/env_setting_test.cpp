/*
 * Checks how a root's settings file is loaded into the environment: which lines apply, which are
 * reported by path and line number, that an existing environment value wins, and how a missing,
 * non-regular or oversized file is handled; also checks where the install root is found.
 */
#include "platform/env_setting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace {

// Unsets the root's settings before and after each case, so no case sees another's.
class RootSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Also unsets TIRVAN_NOT_A_ROOT_SETTING, which is not among RootSettingNames, so the check that
  // the loader left it unset cannot pass on a value from outside.
  static void Clear() {
    for (const std::string& n : RootSettingNames()) ::unsetenv(n.c_str());
    ::unsetenv("TIRVAN_NOT_A_ROOT_SETTING");
  }
  // Unset reads as "(unset)", so an unset variable and an empty value differ in a failed
  // expectation.
  static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
  }
  support::TempDir tmp;
};

TEST_F(RootSettingsTest, TakesKnownLinesLiterallyTheEnvironmentWinsAndBadLinesAreNamed) {
  ::setenv("TIRVAN_SERVICE_PORT", "4444", 1);  // the environment overrides the file
  tmp.Write("tirvan.env",
            "# the root's settings\n"
            "\n"
            "TIRVAN_SCM=builtin\n"
            "TIRVAN_SCM_DIR=/root of it/scm\n"
            "TIRVAN_LOCK_DIR=/root of it/lock\n"
            "TIRVAN_SERVICE_PORT=15002\n"
            "TIRVAN_WEB_BASE=$(touch /tmp/never)\n"
            "TIRVAN_NOT_A_ROOT_SETTING=1\n"
            "just words\n"
            " TIRVAN_WEB_CA=/ca.pem\n"
            "TIRVAN_SCM=systemd\n"
            "TIRVAN_TRAY_LOG=a\tb\n"
            "TIRVAN_BLOG_BASE=https://127.0.0.1:9\n");
  RootSettingsResult r = LoadRootSettings(tmp.Sub("tirvan.env"));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(Env("TIRVAN_SCM"), "builtin");
  EXPECT_EQ(Env("TIRVAN_SCM_DIR"), "/root of it/scm");
  EXPECT_EQ(Env("TIRVAN_LOCK_DIR"), "/root of it/lock");  // the service's lock of this root
  // The file's 15002 is skipped without an error and left out of applied, since the environment
  // already held 4444.
  EXPECT_EQ(Env("TIRVAN_SERVICE_PORT"), "4444");
  EXPECT_EQ(Env("TIRVAN_WEB_BASE"), "$(touch /tmp/never)");  // a value, never run
  EXPECT_EQ(Env("TIRVAN_NOT_A_ROOT_SETTING"), "(unset)");
  EXPECT_EQ(Env("TIRVAN_WEB_CA"), "(unset)");
  EXPECT_EQ(Env("TIRVAN_TRAY_LOG"), "(unset)");
  EXPECT_EQ(Env("TIRVAN_BLOG_BASE"), "https://127.0.0.1:9");  // lines after bad ones still count
  // applied keeps file order and lists only the names the load set.
  EXPECT_EQ(r.applied, (std::vector<std::string>{"TIRVAN_SCM", "TIRVAN_SCM_DIR", "TIRVAN_LOCK_DIR",
                                                 "TIRVAN_WEB_BASE", "TIRVAN_BLOG_BASE"}));
  const std::string p = tmp.Sub("tirvan.env");
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{
                p + ":8: \"TIRVAN_NOT_A_ROOT_SETTING\" is not a setting of an install root; the line is not used",
                p + ":9: not NAME=VALUE; the line is not used",
                p + ":10: \" TIRVAN_WEB_CA\" is not a setting of an install root; the line is not used",
                p + ":11: TIRVAN_SCM is set twice; the line is not used",
                p + ":12: the value of TIRVAN_TRAY_LOG holds a control character; the line is not used"}));
}

TEST_F(RootSettingsTest, AMissingFileIsNoErrorAndAnUnreadableOneIsRefusedWhole) {
  RootSettingsResult none = LoadRootSettings(tmp.Sub("absent.env"));
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.errors.empty());

  tmp.MakeDir("folder.env");
  RootSettingsResult folder = LoadRootSettings(tmp.Sub("folder.env"));
  ASSERT_EQ(folder.errors.size(), 1u);
  EXPECT_NE(folder.errors[0].find("not a regular file"), std::string::npos) << folder.errors[0];

  // The file is 19 + 101 = 120 bytes, over the 64-byte limit, so even its first valid line is not
  // applied.
  tmp.Write("big.env", "TIRVAN_SCM=builtin\n" + std::string(100, '#') + "\n");
  RootSettingsResult big = LoadRootSettings(tmp.Sub("big.env"), 64);
  ASSERT_EQ(big.errors.size(), 1u);
  EXPECT_NE(big.errors[0].find("larger than 64 bytes"), std::string::npos) << big.errors[0];
  EXPECT_EQ(Env("TIRVAN_SCM"), "(unset)");
}

TEST_F(RootSettingsTest, TheRootIsTheParentOfTheProgramsFolder) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::string exe(buf, static_cast<size_t>(n));
  // For /a/b/bin/test the folder is /a/b/bin and the expected root is /a/b.
  std::string dir = exe.substr(0, exe.rfind('/'));
  EXPECT_EQ(ProgramInstallRoot(), dir.substr(0, dir.rfind('/')));
}

}  // namespace
