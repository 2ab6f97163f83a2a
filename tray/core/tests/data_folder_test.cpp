#include "data_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fake_service.h"
#include "no_shell_folder.h"
#include "share_names_language.h"

namespace {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service client's answers: all taken, no default folder yet.
    service.AcceptAll();
    service.defShareResult = tray::kDefShareEmpty;
    traytest::UseShareNamesLanguage(m_dir.path());
    store = std::make_unique<tray::LanguagesRef>();
  }
  void TearDown() override {
    store.reset();
    tray::SetLanguageFolder(QString());
    tray::SetSystemLocaleOverride(std::nullopt);
  }
  tray::DataFolderResult Set(const QString& current, const QString& next, const char* host = "127.0.0.1") {
    tray::DataFolderContext c{service, *store->get(), files, shell, QString::fromLatin1(host)};
    return tray::SetDataFolderBase(c, current, next);
  }
  QString Path(const char* rel) const { return m_dir.filePath(QString::fromUtf8(rel)); }

  QTemporaryDir m_dir;
  std::unique_ptr<tray::LanguagesRef> store;
  traytest::FakeService service;
  traytest::NoShellFolder shell;
  tray::RealFileOps files;
};

TEST_F(DataFolderTest, MovesCreatesSetsUpAndThenTellsTheService) {
  QDir().mkpath(Path("old/Tirvan/Pictures"));
  QFile photo(Path("old/Tirvan/Pictures/p.jpg"));
  ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
  photo.write("x");
  photo.close();
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(r.move, tray::MoveOutcome::kMoved);
  EXPECT_TRUE(QFileInfo::exists(Path("new/Tirvan/Pictures/p.jpg")));
  EXPECT_TRUE(QFileInfo(Path("new/Tirvan/Videos")).isDir());
  ASSERT_EQ(service.setDefShare.size(), 1u);
  EXPECT_EQ(service.setDefShare[0].root, Path("new/Tirvan").toStdString());
  EXPECT_EQ(service.setDefShare[0].video, Path("new/Tirvan/Videos").toStdString());
  EXPECT_EQ(shell.forgotten, QStringList{Path("old/Tirvan")});
  EXPECT_EQ(shell.setups, QStringList{Path("new/Tirvan")});
}

TEST_F(DataFolderTest, ARefusedMoveTellsTheUserAndNotTheService) {
  QDir().mkpath(Path("old/Tirvan"));
  QDir().mkpath(Path("taken/Tirvan"));
  tray::DataFolderResult r = Set(Path("old"), Path("taken"));
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVEEXISTS"));
  EXPECT_TRUE(service.setDefShare.empty());
  EXPECT_TRUE(shell.setups.isEmpty());
  EXPECT_EQ(Set(Path("old"), Path("old/Tirvan/deeper")).messageKey, QStringLiteral("MSGBOX_MOVEINSIDE"));
  EXPECT_TRUE(service.setDefShare.empty());
}

TEST_F(DataFolderTest, AnotherHostGetsNoMoveAndNoShellSteps) {
  QDir().mkpath(Path("old/Tirvan"));
  tray::DataFolderResult r = Set(Path("old"), Path("new"), "localhost");
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(QFileInfo(Path("old/Tirvan")).isDir());  // not moved
  EXPECT_TRUE(QFileInfo(Path("new/Tirvan/Music")).isDir());  // but created
  EXPECT_TRUE(shell.setups.isEmpty());
}

// The real file system, where a rename of one "Tirvan" folder onto another fails as across
// devices, so that the move copies.
struct CopyingFiles final : tray::RealFileOps {
  bool Rename(const QString& from, const QString& to, QString* e) override {
    if (QFileInfo(from).fileName() == QStringLiteral("Tirvan") && QFileInfo(to).fileName() == QStringLiteral("Tirvan")) {
      *e = QStringLiteral("Invalid cross-device link");
      return false;
    }
    return RealFileOps::Rename(from, to, e);
  }
};

// Telling the service of a copied data folder when its answer is late or never comes: the
// tray waits for the service's word on which folder it uses while the service runs, and
// says what the service took.
class DataFolderTellTest : public DataFolderTest {
 protected:
  void Fresh() {
    QDir(Path("old")).removeRecursively();
    QDir(Path("new")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(Path("old/Tirvan/Pictures")));
    QFile photo(Path("old/Tirvan/Pictures/p.jpg"));
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.write("photo");
    photo.close();
    service = traytest::FakeService{};
    service.AcceptAll();
    service.setDefShareResult = -1;  // the reply to the new folder never arrives
    asks = 0;
  }

  CopyingFiles copying;
  std::atomic<int> asks{0};
};

TEST_F(DataFolderTellTest, ALateServiceIsWaitedForAndWhatItTookIsSaid) {
  enum class Answer { kNewFolder, kOldFolder, kStopsRunning, kNever };
  struct Case {
    const char* name;
    Answer answer;
    bool sent;
    const char* key;
    bool oldStays, copyStays;
  } const cases[] = {
      // It took the new folder 3 questions late: the move ends as any other.
      {"answers late: the new folder", Answer::kNewFolder, true, "", false, true},
      {"answers late: the old folder", Answer::kOldFolder, false, "MSGBOX_MOVENOTTAKEN", true, false},
      // Gone before it said anything: nobody knows, so neither folder goes.
      {"stops running without an answer", Answer::kStopsRunning, false, "MSGBOX_MOVECOPYUNANSWERED", true, true},
      {"runs but never answers in the wait", Answer::kNever, false, "MSGBOX_MOVECOPYUNANSWERED", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string newRoot = Path("new/Tirvan").toStdString(), oldRoot = Path("old/Tirvan").toStdString();
    service.getDefShare = [&](std::string* def) {
      const int n = ++asks;
      if (c.answer == Answer::kNever || c.answer == Answer::kStopsRunning || n <= 3) return tray::kDefShareNoReply;
      *def = c.answer == Answer::kNewFolder ? newRoot : oldRoot;
      return tray::kDefShareSet;
    };
    tray::DataFolderContext context{service, *store->get(), copying, shell};
    context.asking.askMs = 10;
    context.asking.waitMs = c.answer == Answer::kNever ? 300 : 60000;
    context.asking.gone = [&] { return c.answer == Answer::kStopsRunning && asks >= 2; };
    const tray::DataFolderResult r = tray::SetDataFolderBase(context, Path("old"), Path("new"));
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.messageKey.toStdString(), c.key);
    EXPECT_EQ(QFileInfo::exists(Path("old/Tirvan/Pictures/p.jpg")), c.oldStays);
    EXPECT_EQ(QFileInfo::exists(Path("new/Tirvan/Pictures/p.jpg")), c.copyStays);
    if (c.answer == Answer::kStopsRunning) {
      EXPECT_EQ(asks, 2);  // no question after it was known gone
    }
    if (r.unknown) {
      // The box names both folders.
      EXPECT_TRUE(r.detail.contains(Path("old/Tirvan")) && r.detail.contains(Path("new/Tirvan")))
          << r.detail.toStdString();
    }
  }
}

// The program ends while the tray waits for the service: the wait ends at once, and both
// folders stay for the next start to settle.
TEST_F(DataFolderTellTest, TheProgramsEndCutsTheWaitShort) {
  Fresh();
  service.getDefShare = [&](std::string*) {
    ++asks;
    return tray::kDefShareNoReply;
  };
  tray::DataFolderContext context{service, *store->get(), copying, shell};
  context.asking.askMs = 10;  // the wait itself stays at its ten minutes
  tray::DataFolderChange change(context, Path("old"), Path("new"));
  tray::MoveCounters counters;
  ASSERT_TRUE(change.Place(counters));
  std::atomic<bool> stop{false};
  std::thread end([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (asks < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(change.Tell(&stop));
  end.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(change.Result().messageKey.toStdString(), "MSGBOX_MOVECOPYUNANSWERED");
  EXPECT_TRUE(QFileInfo::exists(Path("old/Tirvan/Pictures/p.jpg")));
  EXPECT_TRUE(QFileInfo::exists(Path("new/Tirvan/Pictures/p.jpg")));
}

}  // namespace
