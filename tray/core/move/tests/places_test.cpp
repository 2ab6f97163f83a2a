// InsideFolder against a real tree: plain nesting, names that share a prefix, paths not made
// yet, links, and a folder of the data folder bind-mounted elsewhere.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "move/paths.h"
#include "move/places.h"

namespace tray {
namespace {

// What a comparison of the two paths' texts says (the resolved paths, whole components).
bool ResolvedTextWithin(const QString& path, const QString& folder) {
  return TextWithin(QDir(path).canonicalPath(), QDir(folder).canonicalPath());
}

class PlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = tmp.path();
    data = root + "/Tirvan";
    for (const char* d : {"/Tirvan/photos/2024", "/Tirvan2", "/other", "/elsewhere"}) {
      ASSERT_TRUE(QDir().mkpath(root + d)) << d;
    }
    ASSERT_TRUE(QFile::link(data + "/photos", root + "/photos-link"));
    ASSERT_TRUE(QFile::link(data, root + "/data-link"));
    ASSERT_TRUE(QFile::link(root + "/other", root + "/other-link"));
  }

  QTemporaryDir tmp;
  QString root, data;
};

TEST_F(PlacesTest, NestingByPlaceNotByText) {
  struct Case {
    const char* path;  // below root
    const char* folder;
    bool inside;
  } const cases[] = {
      {"/Tirvan", "/Tirvan", true},
      {"/Tirvan/photos", "/Tirvan", true},
      {"/Tirvan/photos/2024/", "/Tirvan", true},
      {"/Tirvan/photos/new/deeper", "/Tirvan", true},  // not made yet
      {"/Tirvan/new", "/Tirvan", true},
      {"/Tirvan2", "/Tirvan", false},  // shares the name's beginning
      {"/Tirvan2/new", "/Tirvan", false},
      {"/other/new", "/Tirvan", false},
      {"", "/Tirvan", false},                  // the parent
      {"/photos-link/new", "/Tirvan", true},   // through a link into it
      {"/data-link/x", "/Tirvan", true},
      {"/Tirvan/x", "/data-link", true},       // the folder named through a link
      {"/other-link/x", "/Tirvan", false},
      {"/Tirvan", "/Tirvan/photos", false},
      {"/Tirvan/x", "/missing", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InsideFolder(root + c.path, root + c.folder), c.inside) << c.path << " in " << c.folder;
  }
  // A relative path stands for its place below the working folder.
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(data));
  EXPECT_TRUE(InsideFolder("photos/new", data));
  EXPECT_FALSE(InsideFolder("../other", data));
  ASSERT_TRUE(QDir::setCurrent(cwd));
}

// photos of the data folder mounted at elsewhere: a new base below elsewhere lies inside
// the data folder, though no text of its path and none of its parents' inodes says so.
TEST_F(PlacesTest, FolderOfTheDataFolderBindMountedElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  // A mount namespace of this thread alone: the bind mounts vanish with it, whatever ends
  // the test, and the machine's mounts are never touched.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const QString elsewhere = root + "/elsewhere", sibling = root + "/other-view";
  ASSERT_TRUE(QDir().mkpath(sibling));
  ASSERT_EQ(::mount(QFile::encodeName(data + "/photos").constData(), QFile::encodeName(elsewhere).constData(),
                    nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  ASSERT_EQ(::mount(QFile::encodeName(root + "/Tirvan2").constData(), QFile::encodeName(sibling).constData(),
                    nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);

  struct Case {
    QString path;
    bool inside;
  } const cases[] = {
      {elsewhere, true},
      {elsewhere + "/2024", true},
      {elsewhere + "/2024/new/Tirvan", true},  // not made yet
      {sibling + "/new", false},               // a bind of a folder beside the data folder
      {root + "/other/new", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InsideFolder(c.path, data), c.inside) << qPrintable(c.path);
  // The texts, even resolved, put the mounted folder outside.
  EXPECT_FALSE(ResolvedTextWithin(elsewhere + "/2024", data));
  // Either side may be the mounted view.
  EXPECT_TRUE(InsideFolder(data + "/photos/2024/new", elsewhere));
  EXPECT_FALSE(InsideFolder(data + "/new", elsewhere));

  EXPECT_EQ(::umount2(QFile::encodeName(sibling).constData(), MNT_DETACH), 0);
  EXPECT_EQ(::umount2(QFile::encodeName(elsewhere).constData(), MNT_DETACH), 0);
}

TEST(MountInfoTest, FieldsAndEscapes) {
  const std::vector<MountEntry> m = ParseMountInfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:1 /home/u/Tirvan/a\\040b /mnt/x\\134y rw - ext4 /dev/sda1 rw\n"
      "garbage\n"
      "41 22 bad / /z rw - tmpfs none rw\n"
      "42 22 0:45 / /run/user/1000/ rw - tmpfs tmpfs rw");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].major, 8u);
  EXPECT_EQ(m[0].minor, 1u);
  EXPECT_EQ(m[1].root, "/home/u/Tirvan/a b");
  EXPECT_EQ(m[1].mountPoint, "/mnt/x\\y");
  EXPECT_EQ(m[2].mountPoint, "/run/user/1000");
}

}  // namespace
}  // namespace tray
