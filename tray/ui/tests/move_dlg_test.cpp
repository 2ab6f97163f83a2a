// The data folder's move dialog: its counters in each language, a Cancel that is never
// lost, a finishing stage the user can close, and a real move from the service's data
// folder to another file system while the built tirvan-device uploads into it, against the
// built TirvanClient.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPixmap>
#include <QProgressBar>
#include <QTimer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialog_options.h"
#include "skin_buttons.h"
#include "diy_static.h"
#include "fake_autostart.h"
#include "fake_service.h"
#include "languages.h"
#include "message_box.h"
#include "live_service.h"
#include "move_dlg.h"
#include "no_shell_folder.h"
#include "platform/service_manager.h"
#include "qt_app.h"
#include "queued_picker.h"
#include "recording_shell.h"
#include "recording_tray.h"
#include "setting_dlg.h"
#include "settings_store.h"
#include "spin.h"
#include "support/temp_dir.h"
#include "system_harness.h"
#include "wizard_dlg.h"

namespace {

class MoveDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    traytest::TestApp();
    traytest::UseShippedLanguages(QStringLiteral(TIRVAN_TRAY_BIN_DIR));
  }
  void TearDown() override { traytest::ForgetLanguages(); }
  traytest::NoShellFolder shell;
  tray::RealFileOps files;
};

TEST_F(MoveDlgTest, TheDialogShowsFilesAndBytesInEachLanguage) {
  traytest::FakeService service;
  tray::LanguagesRef store;
  const QString shots = qEnvironmentVariable("TIRVAN_MOVE_SHOTS");  // where to keep the grabs, if anywhere
  for (int language = 0; language < 3; ++language) {
    SCOPED_TRACE(language);
    store->SetLanguage(language);
    tray::DataFolderContext context{service, *store.get(), files, shell};
    tray::CMoveDlg dlg(context, QStringLiteral("/nowhere/a"), QStringLiteral("/nowhere/b"), {});
    dlg.Counters().filesDone = 3;
    dlg.Counters().filesTotal = 10;
    dlg.Counters().bytesDone = 3 * 1024 * 1024;
    dlg.Counters().bytesTotal = 10 * 1024 * 1024;
    dlg.Refresh();
    dlg.show();
    auto* filesText = dlg.findChild<tray::CDiyStatic*>(QStringLiteral("1151"));
    auto* bytesText = dlg.findChild<tray::CDiyStatic*>(QStringLiteral("1152"));
    auto* bar = dlg.findChild<QProgressBar*>(QStringLiteral("1153"));
    ASSERT_TRUE(filesText && bytesText && bar);
    EXPECT_TRUE(filesText->text().contains(QLatin1String("3")) && filesText->text().contains(QLatin1String("10")))
        << filesText->text().toStdString();
    EXPECT_FALSE(filesText->text().contains(QLatin1Char('%')));
    EXPECT_TRUE(bytesText->text().contains(QLatin1String("3")) && bytesText->text().contains(QLatin1String("10")))
        << bytesText->text().toStdString();
    EXPECT_EQ(bar->value(), 300);
    EXPECT_FALSE(dlg.windowTitle().isEmpty());
    if (!shots.isEmpty()) dlg.grab().save(QStringLiteral("%1/move-%2.png").arg(shots).arg(language));
    // Files that arrived in the old folder after the count are copied too: never more done
    // than there is, the totals grow with them.
    dlg.Counters().filesDone = 11030;
    dlg.Counters().filesTotal = 11017;
    dlg.Counters().bytesDone = 12 * 1024 * 1024;
    dlg.Counters().bytesTotal = 10 * 1024 * 1024;
    dlg.Refresh();
    EXPECT_EQ(filesText->text(), store->GetString("UI", "MOVE_FILES").arg(11030).arg(11030));
    EXPECT_FALSE(filesText->text().contains(QLatin1String("11017"))) << filesText->text().toStdString();
    const QString twelve = QLocale().formattedDataSize(12 * 1024 * 1024);
    EXPECT_EQ(bytesText->text(), store->GetString("UI", "MOVE_BYTES").arg(twelve, twelve));
    EXPECT_EQ(bar->value(), 1000);
    if (!shots.isEmpty()) dlg.grab().save(QStringLiteral("%1/move-arrivals-%2.png").arg(shots).arg(language));
    // The last stage names what it does instead of the file count.
    dlg.Counters().stage = tray::MoveCounters::kFinishing;
    dlg.Refresh();
    EXPECT_EQ(filesText->text(), store->GetString("UI", "MOVE_FINISHING"));
    EXPECT_FALSE(filesText->text().isEmpty());
    if (!shots.isEmpty()) dlg.grab().save(QStringLiteral("%1/move-finishing-%2.png").arg(shots).arg(language));
  }
}

// The real file system, where a rename of one "Tirvan" folder to another fails as across
// devices (so the move copies); afterRename runs after each rename that worked.
struct CopyingFiles final : tray::RealFileOps {
  std::function<void(const QString& from, const QString& to)> afterRename;
  bool Rename(const QString& from, const QString& to, QString* e) override {
    if (QFileInfo(from).fileName() == QStringLiteral("Tirvan") && QFileInfo(to).fileName() == QStringLiteral("Tirvan")) {
      *e = QStringLiteral("Invalid cross-device link");
      return false;
    }
    if (!RealFileOps::Rename(from, to, e)) return false;
    if (afterRename) afterRename(from, to);
    return true;
  }
};

class MoveDlgFlowTest : public MoveDlgTest {
 protected:
  void SetUp() override {
    MoveDlgTest::SetUp();
    service.AcceptAll();
    ASSERT_TRUE(dir.isValid());
    for (const char* rel : {"old/Tirvan/Pictures/IMG_0001.JPG", "old/Tirvan/notes.txt"}) {
      const QString path = dir.filePath(QString::fromLatin1(rel));
      QDir().mkpath(QFileInfo(path).path());
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(100000, 'p'));
    }
  }
  QString Path(const char* rel) const { return dir.filePath(QString::fromLatin1(rel)); }
  // Starts the move, whose service holds its answer to the new folder until `answer` is set
  // (60 s at most), and waits until the service has been told.
  void StartWhileTheServiceHoldsItsAnswer(tray::CMoveDlg& dlg) {
    service.beforeSetDefShare = [this] {
      told = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!answer && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    dlg.show();
    dlg.Start();
    ASSERT_TRUE(traytest::Spin([&] { return told.load(); }, 60000));
  }

  QTemporaryDir dir;
  std::atomic<bool> told{false}, answer{false};
  traytest::FakeService service;
  CopyingFiles copying;
  tray::LanguagesRef store;
};

// A Cancel pressed after the copy's last step, before the service is told: the move goes
// back and the service hears nothing of it.
TEST_F(MoveDlgFlowTest, ACancelAfterTheCopyEndsIsNotLost) {
  tray::DataFolderContext context{service, *store.get(), copying, shell};
  std::optional<tray::DataFolderResult> result;
  tray::CMoveDlg dlg(context, Path("old"), Path("new"), [&](const tray::DataFolderResult& r) { result = r; });
  copying.afterRename = [&](const QString&, const QString& to) {
    if (to == Path("new/Tirvan")) dlg.Counters().cancel = true;  // the copy is in place: the user clicks Cancel
  };
  dlg.show();
  dlg.Start();
  ASSERT_TRUE(traytest::Spin([&] { return result.has_value(); }, 60000));
  EXPECT_EQ(result->move, tray::MoveOutcome::kCancelled);
  EXPECT_FALSE(result->sent);
  EXPECT_TRUE(service.setDefShare.empty());
  EXPECT_TRUE(QFileInfo::exists(Path("old/Tirvan/Pictures/IMG_0001.JPG")));
  EXPECT_FALSE(QFileInfo::exists(Path("new/Tirvan")));
  EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
}

// Once the service took the new folder, the button (and Esc) close the dialog; the old
// folder's end goes on behind it, here until an upload into it has stopped.
TEST_F(MoveDlgFlowTest, TheFinishingStageCanBeClosedAndGoesOn) {
  qputenv("TIRVAN_MOVE_QUIET_MS", "1500");  // far above the upload's pauses, even on a loaded machine
  tray::DataFolderContext context{service, *store.get(), copying, shell};
  std::optional<tray::DataFolderResult> result;
  tray::CMoveDlg dlg(context, Path("old"), Path("new"), [&](const tray::DataFolderResult& r) { result = r; });
  qunsetenv("TIRVAN_MOVE_QUIET_MS");
  std::atomic<bool> uploading{true};
  std::thread upload([&] {  // keeps the old folder busy until the test lets it end
    QFile f(Path("old/Tirvan/upload.mov"));
    if (!f.open(QIODevice::WriteOnly)) return;
    while (uploading) {
      f.write(QByteArray(1000, 'u'));
      f.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  dlg.show();
  dlg.Start();
  const bool finishing = traytest::Spin([&] { return dlg.Counters().stage == tray::MoveCounters::kFinishing; }, 60000);
  EXPECT_TRUE(finishing);
  if (finishing) {
    EXPECT_TRUE(dlg.CancelButton()->isEnabled());
    dlg.CancelButton()->click();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(dlg.Running());
    EXPECT_FALSE(result.has_value());
  }
  uploading = false;
  upload.join();
  const qint64 uploaded = QFileInfo(Path("old/Tirvan/upload.mov")).size();
  ASSERT_TRUE(traytest::Spin([&] { return result.has_value(); }, 60000));
  EXPECT_TRUE(result->sent);
  EXPECT_EQ(result->move, tray::MoveOutcome::kMoved);
  EXPECT_TRUE(result->messageKey.isEmpty()) << result->messageKey.toStdString();
  EXPECT_EQ(QFileInfo(Path("new/Tirvan/upload.mov")).size(), uploaded);
  EXPECT_TRUE(QFileInfo::exists(Path("new/Tirvan/Pictures/IMG_0001.JPG")));
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
}

// A Cancel while the service is being told of the new folder undoes nothing (which folder
// the service uses is unknown until it answers): a box says the move goes on, the dialog
// can then be closed, and the move ends as the service's answer has it.
TEST_F(MoveDlgFlowTest, ACancelWhileTheServiceIsToldSaysTheMoveGoesOn) {
  store->SetLanguage(tray::kLanguageEnglish);  // the shipped texts
  tray::DataFolderContext context{service, *store.get(), copying, shell};
  std::optional<tray::DataFolderResult> result;
  tray::CMoveDlg dlg(context, Path("old"), Path("new"), [&](const tray::DataFolderResult& r) { result = r; });
  ASSERT_NO_FATAL_FAILURE(StartWhileTheServiceHoldsItsAnswer(dlg));

  QStringList boxes;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<tray::CDiyMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    boxes << box->Label()->text();
    box->accept();
  });
  poll.start(10);
  dlg.CancelButton()->click();
  poll.stop();
  ASSERT_EQ(boxes, QStringList{store->GetString("MESSAGEBOX", "MSGBOX_MOVETOLD")});
  EXPECT_FALSE(boxes.front().isEmpty());
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_TRUE(dlg.Running());
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(QFileInfo::exists(Path("new/Tirvan/notes.txt")));  // nothing went back

  dlg.CancelButton()->click();  // now it closes the dialog
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_TRUE(dlg.Running());
  answer = true;
  ASSERT_TRUE(traytest::Spin([&] { return result.has_value(); }, 60000));
  EXPECT_TRUE(result->sent);
  EXPECT_EQ(result->move, tray::MoveOutcome::kMoved);
  EXPECT_TRUE(QFileInfo::exists(Path("new/Tirvan/Pictures/IMG_0001.JPG")));
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_FALSE(dlg.isVisible());
}

// The box that says the move goes on closes by itself once the service has answered: it
// never stays to say that the move waits for an answer that has come.
TEST_F(MoveDlgFlowTest, TheBoxThatSaysTheMoveGoesOnClosesWhenTheServiceAnswers) {
  store->SetLanguage(tray::kLanguageEnglish);
  tray::DataFolderContext context{service, *store.get(), copying, shell};
  std::optional<tray::DataFolderResult> result;
  tray::CMoveDlg dlg(context, Path("old"), Path("new"), [&](const tray::DataFolderResult& r) { result = r; });
  ASSERT_NO_FATAL_FAILURE(StartWhileTheServiceHoldsItsAnswer(dlg));

  // The box is left open: the service answers while it stands. A box that then stays is
  // closed by the tests' watch on modal windows, which fails the test.
  bool seen = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<tray::CDiyMessageBox*>(QApplication::activeModalWidget());
    if (seen || !box || !box->isVisible()) return;
    seen = true;
    EXPECT_EQ(box->Label()->text(), store->GetString("MESSAGEBOX", "MSGBOX_MOVETOLD"));
    const QString shots = qEnvironmentVariable("TIRVAN_MOVE_SHOTS");
    if (!shots.isEmpty()) box->grab().save(shots + QStringLiteral("/move-told.png"));
    answer = true;
  });
  poll.start(10);
  dlg.CancelButton()->click();  // returns once the box has closed
  poll.stop();
  EXPECT_TRUE(seen);
  ASSERT_TRUE(traytest::Spin([&] { return result.has_value(); }, 60000));
  EXPECT_TRUE(result->sent);
  EXPECT_EQ(result->move, tray::MoveOutcome::kMoved);
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
}

// Another file system than the service's root: /dev/shm where it is one.
std::optional<std::string> OtherFileSystem(const std::string& than) {
  struct stat a{}, b{};
  if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  if (::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return std::string("/dev/shm");
}

TEST_F(MoveDlgTest, AMoveToAnotherFileSystemWhileADeviceUploadsKeepsEveryFile) {
  support::TempDir tmp;
  std::optional<std::string> shm = OtherFileSystem(tmp.path());
  if (!shm) GTEST_SKIP() << "no second file system beside " << tmp.path() << " (/dev/shm is on the same one)";
  qputenv("TIRVAN_MOVE_QUIET_MS", "500");
  traytest::LiveService live(tmp);
  ASSERT_NO_FATAL_FAILURE(live.Start({}, /*loginPort=*/false));
  const std::string oldFolder = live.service->DefaultFolder();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(oldFolder + "/Pictures")));
  systest::WriteFile(oldFolder + "/Pictures/IMG_0001.JPG", systest::RandomBytes(3 << 20, 1));
  systest::WriteFile(oldFolder + "/notes.txt", "notes");
  struct timespec t[2] = {{1200000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (oldFolder + "/notes.txt").c_str(), t, 0), 0);
  // The service's folder as the tray learns it.
  std::string def;
  ASSERT_EQ(live.ui->GetDefShare(&def), tray::kDefShareSet);
  const QString oldBase = tray::BaseOfDataFolder(QString::fromStdString(def), QLatin1Char('/'));
  ASSERT_EQ(def, oldFolder);

  QTemporaryDir target(QString::fromStdString(*shm) + QStringLiteral("/tirvan-move-XXXXXX"));
  ASSERT_TRUE(target.isValid());
  const QString newBase = target.path();

  // The phone keeps uploading into the data folder it listed while the move runs: one
  // file after the other, until the move has ended.
  constexpr int kUploadBytes = 1 << 20;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::pair<std::string, int>> uploads;  // name, exit code
  std::thread phone([&] {
    for (int i = 0; !stop && i < 40; ++i) {
      const std::string name = "VID_" + std::to_string(i) + ".MP4";
      const std::string local = tmp.path() + "/" + name;
      systest::WriteFile(local, systest::RandomBytes(kUploadBytes, 100 + i));
      ++started;
      platform::CommandResult r = platform::RunCommand(
          {systest::DeviceProgram(), "--port", std::to_string(live.service->port()), "--timeout", "20000", "put",
           local, oldFolder, "--chunk", "2048"},
          60000);
      uploads.emplace_back(name, r.exitCode);
    }
  });
  ASSERT_TRUE(systest::WaitUntil([&] { return started.load() >= 2; }, 30000));

  tray::LanguagesRef store;
  tray::DataFolderContext context{*live.ui, *store.get(), files, shell};
  std::optional<tray::DataFolderResult> result;
  tray::CMoveDlg dlg(context, oldBase, newBase, [&](const tray::DataFolderResult& r) { result = r; });
  dlg.show();
  dlg.Start();
  int startedAtSwitch = -1;
  ASSERT_TRUE(traytest::Spin([&] {
    if (startedAtSwitch < 0 && dlg.Counters().stage == tray::MoveCounters::kFinishing) startedAtSwitch = started;
    return result.has_value();
  }, 120000));
  stop = true;
  phone.join();
  const std::string newFolder = (newBase + QStringLiteral("/Tirvan")).toStdString();
  // Every upload the service answered as done is whole in the folder it uses now.
  int done = 0;
  for (const auto& [name, code] : uploads) {
    if (code != 0) continue;
    ++done;
    EXPECT_EQ(systest::ReadFile(newFolder + "/" + name), systest::ReadFile(tmp.path() + "/" + name)) << name;
  }
  std::printf("%d uploads done, %zu tried, %d begun when the service took the new folder\n", done, uploads.size(),
              startedAtSwitch);
  EXPECT_GE(done, 2);
  // Uploads went on into the old folder after the service took the new one; the old
  // folder went only once they had ended.
  EXPECT_GT(static_cast<int>(uploads.size()), startedAtSwitch);

  EXPECT_TRUE(result->sent);
  EXPECT_EQ(result->move, tray::MoveOutcome::kMoved);
  EXPECT_TRUE(result->messageKey.isEmpty()) << result->messageKey.toStdString() << " " << result->detail.toStdString();
  ASSERT_EQ(live.ui->GetDefShare(&def), tray::kDefShareSet);
  EXPECT_EQ(def, newFolder);
  EXPECT_EQ(systest::ReadFile(newFolder + "/Pictures/IMG_0001.JPG"), systest::RandomBytes(3 << 20, 1));
  EXPECT_EQ(systest::ReadFile(newFolder + "/notes.txt"), "notes");
  struct stat st{};
  ASSERT_EQ(::stat((newFolder + "/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(oldFolder)));
  EXPECT_FALSE(QFileInfo::exists(newBase + "/" + tray::kMoveTempName));
  EXPECT_FALSE(QFileInfo::exists(newBase + "/" + tray::kMoveNoteName));
  live.Stop();
  qunsetenv("TIRVAN_MOVE_QUIET_MS");
}

// The first start of a fresh profile while the service's data folder already holds files:
// the wizard's choice takes those files along, on one file system and onto another.
TEST_F(MoveDlgTest, TheWizardOfAFreshProfileMovesTheServicesFilledDataFolder) {
  qputenv("TIRVAN_MOVE_QUIET_MS", "200");
  for (bool otherDisk : {false, true}) {
    SCOPED_TRACE(otherDisk ? "onto another file system" : "on the same file system");
    support::TempDir tmp;
    std::optional<std::string> shm = OtherFileSystem(tmp.path());
    if (otherDisk && !shm) {
      std::printf("skipped the move onto another file system: /dev/shm is on the same one as %s\n", tmp.path().c_str());
      continue;
    }
    tmp.MakeDir("home");
    const QString home = QString::fromStdString(tmp.Sub("home"));
    const QString oldHome = qEnvironmentVariable("HOME");
    ::setenv("HOME", home.toUtf8().constData(), 1);
    traytest::LiveService live(tmp);
    ASSERT_NO_FATAL_FAILURE(live.Start());
    const std::string oldFolder = live.service->DefaultFolder();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(oldFolder + "/Pictures")));
    systest::WriteFile(oldFolder + "/Pictures/IMG_0001.JPG", systest::RandomBytes(300000, 5));
    std::string def;
    ASSERT_EQ(live.ui->GetDefShare(&def), tray::kDefShareSet);
    ASSERT_EQ(def, oldFolder);

    tray::FileSettingsStore settings(QString::fromStdString(tmp.Sub("config/Tirvan/settings.ini")));
    tray::SetSettingsStore(&settings);
    ASSERT_TRUE(settings.CreateKey());
    ASSERT_TRUE(settings.SetDword(QStringLiteral("SetupWizard"), 0));
    std::unique_ptr<QTemporaryDir> disk;
    QString chosen = home;
    if (otherDisk) {
      disk = std::make_unique<QTemporaryDir>(QString::fromStdString(*shm) + QStringLiteral("/tirvan-wizard-XXXXXX"));
      ASSERT_TRUE(disk->isValid());
      chosen = disk->path();
    }
    traytest::QueuedPicker picker;
    picker.answers = {chosen};
    traytest::RecordingShell openShell;
    traytest::RecordingTray trayBackend;
    traytest::NoAutostart autostart;
    tray::SettingDlgOptions options;
    traytest::FillDialogOptions(options, live.ui.get(), &openShell, &trayBackend, &autostart, &shell);
    options.folderPicker = &picker;
    options.showWhenNoTray = false;

    tray::CSettingDlg* current = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (!current || !current->WizardWindow() || !current->WizardWindow()->isVisible()) return;
      poll.stop();
      tray::CWizardDlg& w = *current->WizardWindow();
      w.OnBnClickedRadioUser();
      w.OnBnClickedBrowse();
      w.OnBnClickedNext();
      w.OnBnClickedNext();
      w.OnBnClickedFinish();
    });
    poll.start(10);
    {
      tray::CSettingDlg dlg(options);
      current = &dlg;
      QCoreApplication::processEvents();  // the wizard runs modally here
      EXPECT_EQ(settings.GetDword(QStringLiteral("SetupWizard")), 1u);
      const QString want = chosen;
      EXPECT_EQ(dlg.MoveWindow() != nullptr, otherDisk);  // a copy shows its progress
      EXPECT_TRUE(traytest::Spin([&] { return !dlg.MoveWindow() && dlg.DataBase() == want; }, 60000))
          << dlg.DataBase().toStdString();
      current = nullptr;
    }
    const std::string newFolder = (chosen + QStringLiteral("/Tirvan")).toStdString();
    ASSERT_EQ(live.ui->GetDefShare(&def), tray::kDefShareSet);
    EXPECT_EQ(def, newFolder);
    EXPECT_EQ(systest::ReadFile(newFolder + "/Pictures/IMG_0001.JPG"), systest::RandomBytes(300000, 5));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(oldFolder)));
    tray::SetSettingsStore(nullptr);
    live.Stop();
    ::setenv("HOME", oldHome.toUtf8().constData(), 1);
  }
  qunsetenv("TIRVAN_MOVE_QUIET_MS");
}

}  // namespace
