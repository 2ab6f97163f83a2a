// The tray program's dialogs against a service they cannot use: a log-on typed into the
// login window while the service is not installed, does not start, cannot be asked, or
// does not answer; a service whose port is taken; shares, a data folder or a wizard's
// finish the service does not take; an earlier move finished at the start. A box says
// what failed and what to do, in each language.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/spin.h"
#include "queued_picker.h"
#include "share_page.h"
#include "skin_buttons.h"
#include "fake_service.h"
#include "move/root_folder_move.h"
#include "languages.h"
#include "login_dlg.h"
#include "message_box.h"
#include "message_boxes.h"
#include "move_dlg.h"
#include "setting_dlg.h"
#include "settings_store.h"
#include "support/temp_dir.h"
#include "tray_faults_fixture.h"
#include "wizard_dlg.h"

namespace {

using faultstest::DialogFixture;

// ---- A log-on that meets a service it cannot use.

// A service manager whose state folder cannot be read: every question fails.
struct BrokenManager final : platform::ServiceManager {
  platform::ScmBackend Backend() const override { return platform::ScmBackend::kBuiltin; }
  bool IsInstalled(const std::string&) override { return false; }
  platform::ScmResult Install(const std::string&, const std::string&) override { return Broken(); }
  platform::ScmResult Remove(const std::string&) override { return Broken(); }
  platform::ScmResult Start(const std::string&, int) override { return Broken(); }
  platform::ScmResult Stop(const std::string&, int) override { return Broken(); }
  platform::ScmResult QueryStatus(const std::string&, platform::ServiceStatus*) override { return Broken(); }
  platform::ScmResult SetStartType(const std::string&, platform::StartType) override { return Broken(); }
  platform::ScmResult GetStartType(const std::string&, platform::StartType*) override { return Broken(); }
  static platform::ScmResult Broken() {
    return platform::ScmResult::Fail(platform::ScmError::kSystem,
                                     "cannot open the lock file /x/scm/.lock: Permission denied");
  }
};

struct ServiceFault {
  const char* name;
  const char* key;     // the box's message in MESSAGEBOX
  const char* detail;  // what its detail line holds ("" for none)
};

class ServiceFaultTest : public DialogFixture {
 protected:
  using Box = traytest::SeenBox;
  static std::vector<Box> WithBoxes(const std::function<void()>& act, const QString& shot) {
    return traytest::WithMessageBoxes(act, shot);
  }
  static tray::LoginInfo Typed() {
    tray::LoginInfo info{};
    std::strcpy(info.account, "demo@tirvan.com");
    std::strcpy(info.password, "tirvan-demo");
    return info;
  }
  void ExpectBox(const std::vector<Box>& boxes, const char* key, const char* detail) {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, tray::GetLanguages()->GetString("MESSAGEBOX", key));
    if (*detail) {
      ASSERT_EQ(boxes[0].details.size(), 1);
      EXPECT_TRUE(boxes[0].details[0].contains(QString::fromUtf8(detail))) << boxes[0].details[0].toStdString();
    }
  }
  traytest::FakeService service;
};

const char* const kLanguageLetters[] = {"cn", "en", "tw"};

std::string ReadText(const std::string& path) {
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

TEST_F(ServiceFaultTest, ALogOnThatCannotReachTheServiceIsSaidWithWhatToDo) {
  support::TempDir scm;
  scm.MakeDir("empty");
  scm.MakeDir("false");
  auto builtin = [&](const char* dir) {
    platform::ServiceManagerOptions o;
    o.stateDir = scm.Sub(dir);
    o.pollMs = 10;
    return platform::OpenBuiltinServiceManager(o);
  };
  // A service whose program ends at once, as one that cannot start on this machine.
  ASSERT_TRUE(builtin("false")->Install("Tirvan", "/bin/false").ok());
  struct Case {
    const char* name;
    std::function<std::unique_ptr<platform::ServiceManager>()> manager;
    const char* key;
    const char* detail;
  };
  const Case cases[] = {
      {"not_installed", [&] { return builtin("empty"); }, "MSGBOX_SERVICENOTFOUND", "is not installed"},
      {"start_fails", [&] { return builtin("false"); }, "MSGBOX_SERVICESTARTFAIL", "Tirvan"},
      {"no_control", [] { return std::make_unique<BrokenManager>(); }, "MSGBOX_SERVICEFAIL", "Permission denied"},
  };
  Fill(&service);
  service.status = tray::kNoAccount;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.serviceManager = c.manager;
    tray::CSettingDlg dlg(options);
    QCoreApplication::processEvents();
    // The watchdog's own start at construction has ended before the user acts.
    ASSERT_TRUE(traytest::Spin([&] {
      platform::ServiceStatus st;
      auto m = builtin("false");
      return !m->QueryStatus("Tirvan", &st).ok() || st.state == platform::ServiceState::kStopped;
    }, 10000));
    for (int language = 0; language < 3; ++language) {
      SCOPED_TRACE(kLanguageLetters[language]);
      tray::GetLanguages()->SetLanguage(language);
      tray::LoginInfo typed = Typed();
      const int logOnsBefore = service.logOns;
      std::vector<Box> boxes = WithBoxes([&] { dlg.OnLogOn(&typed, 1); },
                                         QStringLiteral("service_fault_%1_%2.png")
                                             .arg(QLatin1String(c.name), QLatin1String(kLanguageLetters[language])));
      ExpectBox(boxes, c.key, c.detail);
      EXPECT_EQ(service.logOns, logOnsBefore);  // nothing was sent to a service that is not there
      EXPECT_FALSE(dlg.Flow().reportArmed());
    }
    tray::GetLanguages()->SetLanguage(tray::kLanguageEnglish);
  }
}

// A service that ends its start-up with an error in its own log: the box names that error
// and that log in the user's language; an error an earlier start left there is not named.
TEST_F(ServiceFaultTest, AServiceThatCannotStartIsShownWithItsLastErrorAndItsLog) {
  support::TempDir root;
  root.MakeDir("scm");
  root.MakeDir("log");
  const std::string log = root.Sub("log/Log.txt");
  root.Write("log/Log.txt", "[2001-01-01 00:00:00][COMMLIB Init 117][1][ERROR] an error of an earlier run.\n");
  // A line of the service's log with the time of now, then the end of the start-up.
  root.Write("fails.sh", "#!/bin/sh\nprintf '[%s][COMMLIB Init 117][1][ERROR] get local bind port error.\\n' \"$(date "
                         "'+%Y-%m-%d %H:%M:%S')\" >> '" + log + "'\nexit 4\n");
  root.Write("quiet.sh", "#!/bin/sh\nexit 4\n");
  for (const char* script : {"fails.sh", "quiet.sh"}) ASSERT_EQ(::chmod(root.Sub(script).c_str(), 0755), 0);
  auto builtin = [&] {
    platform::ServiceManagerOptions o;
    o.stateDir = root.Sub("scm");
    o.pollMs = 10;
    return platform::OpenBuiltinServiceManager(o);
  };
  struct Case {
    const char* program;
    const char* lastError;  // none: only the log is named
  };
  Fill(&service);
  service.status = tray::kNoAccount;
  options.serviceLog = QString::fromStdString(log);
  options.serviceManager = builtin;
  options.startPollMs = 3600000;  // the box at the start is the next test's
  for (const Case& c : {Case{"fails.sh", "get local bind port error."}, Case{"quiet.sh", nullptr}}) {
    SCOPED_TRACE(c.program);
    builtin()->Remove("Tirvan");
    ASSERT_TRUE(builtin()->Install("Tirvan", root.Sub(c.program)).ok());
    tray::CSettingDlg dlg(options);
    QCoreApplication::processEvents();
    ASSERT_TRUE(traytest::Spin([&] {  // the watchdog's own start has ended
      platform::ServiceStatus st;
      return builtin()->QueryStatus("Tirvan", &st).ok() && st.state == platform::ServiceState::kStopped;
    }, 10000));
    for (int language = 0; language < 3; ++language) {
      SCOPED_TRACE(kLanguageLetters[language]);
      tray::LanguagesRef l;
      l->SetLanguage(language);
      tray::LoginInfo typed = Typed();
      std::vector<Box> boxes = WithBoxes([&] { dlg.OnLogOn(&typed, 1); },
                                         QStringLiteral("service_fault_log_%1_%2.png")
                                             .arg(QLatin1String(c.lastError ? "error" : "no_error"),
                                                  QLatin1String(kLanguageLetters[language])));
      ASSERT_EQ(boxes.size(), 1u);
      const QString want = c.lastError ? l->GetString("MESSAGEBOX", "MSGBOX_SERVICESTARTFAILWHY") + "\n" + QString::fromUtf8(c.lastError)
                                       : l->GetString("MESSAGEBOX", "MSGBOX_SERVICESTARTFAIL");
      EXPECT_FALSE(want.startsWith(QLatin1Char('\n')));
      EXPECT_EQ(boxes[0].message.toStdString(), want.toStdString());
      EXPECT_EQ(boxes[0].details, QStringList{QString::fromStdString(log)});
    }
    tray::GetLanguages()->SetLanguage(tray::kLanguageEnglish);
  }
}

// Another program holds the service's port: at the start, before any log-on, a box says
// that the service cannot listen on that port and what to do, in the user's language, once
// however often the watchdog's later starts fail the same way.
TEST_F(ServiceFaultTest, AServiceWhosePortIsTakenIsToldAtTheStart) {
  support::TempDir root;
  root.MakeDir("scm");
  const QString log = QString::fromStdString(root.Sub("Log.txt"));
  auto builtin = [&] {
    platform::ServiceManagerOptions o;
    o.stateDir = root.Sub("scm");
    o.pollMs = 10;
    return platform::OpenBuiltinServiceManager(o);
  };
  ASSERT_TRUE(builtin()->Install("Tirvan", TIRVAN_SCM_TEST_SERVICE).ok());
  // Its start-up takes a moment and ends as the service's does when its port is taken.
  root.Write("scm/Tirvan.test", "steps=2\nstepms=100\nfailcode=4130\n");
  Fill(&service);
  service.status = tray::kNoAccount;
  options.serviceLog = log;
  options.serviceManager = builtin;
  options.watchdogMs = 100;
  options.startRetryMaxMs = 100;  // the watchdog's starts fail again and again meanwhile
  for (int language = 0; language < 3; ++language) {
    SCOPED_TRACE(kLanguageLetters[language]);
    tray::GetLanguages()->SetLanguage(language);
    std::unique_ptr<tray::CSettingDlg> dlg;
    std::vector<Box> boxes = WithBoxes([&] {
      dlg = std::make_unique<tray::CSettingDlg>(options);
      // What the service writes while it starts.
      QFile f(log);
      ASSERT_TRUE(f.open(QIODevice::Append));
      f.write("[2026-12-13 05:30:53][CommLib OS_Init 112][7][ERROR] the local server cannot listen on port 15002.\n"
              "[2026-12-13 05:30:53][TirvanClient ServiceMain 191][7][ERROR] start service error, code 4130.\n");
      f.close();
      ASSERT_TRUE(traytest::Spin([&] { return dlg->StartFailureBoxes() == 1; }, 10000));
      // Three more failed starts of the watchdog's: said already.
      const QString before = QString::fromStdString(ReadText(root.Sub("scm/Tirvan.events")));
      ASSERT_TRUE(traytest::Spin([&] {
        return QString::fromStdString(ReadText(root.Sub("scm/Tirvan.events"))).count(QStringLiteral("start-failed")) >=
               before.count(QStringLiteral("start-failed")) + 3;
      }, 20000));
    }, QStringLiteral("service_port_taken_%1.png").arg(QLatin1String(kLanguageLetters[language])));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, tray::GetLanguages()->GetString("MESSAGEBOX", "MSGBOX_SERVICEPORTTAKEN").arg(15002));
    EXPECT_TRUE(boxes[0].message.contains(QStringLiteral("15002")));
    EXPECT_TRUE(boxes[0].message.contains(QStringLiteral("TIRVAN_PORT")));
    EXPECT_EQ(boxes[0].details, QStringList{log});
    dlg.reset();
    builtin()->Stop("Tirvan", 10000);
  }
  tray::GetLanguages()->SetLanguage(tray::kLanguageEnglish);
}

TEST_F(ServiceFaultTest, ALogOnThatTheServiceNeverAnswersIsSaidOnceAndTheLoginWindowIsBack) {
  Fill(&service);
  options.serviceNoAnswerPolls = 2;
  service.status = tray::kNoConnection;
  tray::CSettingDlg dlg(options);
  QCoreApplication::processEvents();
  for (int language = 0; language < 3; ++language) {
    SCOPED_TRACE(kLanguageLetters[language]);
    tray::GetLanguages()->SetLanguage(language);
    dlg.LoginWindow()->hide();
    tray::LoginInfo typed = Typed();
    dlg.OnLogOn(&typed, 1);
    std::vector<Box> boxes = WithBoxes([&] { dlg.LogOnPollTick(); }, QStringLiteral("unused.png"));
    EXPECT_TRUE(boxes.empty());  // one poll without an answer may be the service starting
    boxes = WithBoxes([&] { dlg.LogOnPollTick(); },
                      QStringLiteral("service_fault_no_answer_%1.png").arg(QLatin1String(kLanguageLetters[language])));
    ExpectBox(boxes, "MSGBOX_SERVICENOANSWER", "");
    EXPECT_TRUE(dlg.LoginWindow()->isVisible());
    // Said once for the attempt: later polls stay quiet.
    boxes = WithBoxes([&] {
      for (int i = 0; i < 4; ++i) dlg.LogOnPollTick();
    }, QStringLiteral("unused.png"));
    EXPECT_TRUE(boxes.empty());
  }
  tray::GetLanguages()->SetLanguage(tray::kLanguageEnglish);
  dlg.LoginWindow()->hide();
}

// Shares changed in the settings window that the service does not take: a box says so,
// in each language, instead of a line in the log only.
TEST_F(ServiceFaultTest, SharesTheServiceDoesNotTakeAreSaid) {
  Fill(&service);
  traytest::QueuedPicker picker;
  options.folderPicker = &picker;
  service.setShareResult = tray::kNoConnection;
  tray::CSettingDlg dlg(options);
  QCoreApplication::processEvents();
  dlg.LoginWindow()->hide();
  dlg.ApplyDataFolder(tmp.Sub("home/Tirvan"));
  for (int language = 0; language < 3; ++language) {
    SCOPED_TRACE(kLanguageLetters[language]);
    tray::GetLanguages()->SetLanguage(language);
    const std::string folder = tmp.Sub(std::string("share-") + kLanguageLetters[language]);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    picker.answers.push_back(QString::fromStdString(folder));
    dlg.SharePage()->AddButton()->click();
    std::vector<Box> boxes = WithBoxes([&] { dlg.ApplyChanges(); },
                                       QStringLiteral("service_fault_shares_%1.png").arg(QLatin1String(kLanguageLetters[language])));
    ExpectBox(boxes, "MSGBOX_SHARESFAIL", "");
  }
  tray::GetLanguages()->SetLanguage(tray::kLanguageEnglish);
}

// The real file system, with each file copy of the data folder's move held while hold is
// set (at most 20 s), so that a test acts while the move's file work is under way.
struct HeldFiles final : tray::RealFileOps {
  std::atomic<bool> hold{false};
  std::atomic<int> copies{0};
  bool CopyFile(const QString& from, const QString& to, const std::function<bool(int64_t)>& wrote,
                QByteArray* digest, tray::FileError* error) override {
    ++copies;
    QElapsedTimer held;
    held.start();
    while (hold && held.elapsed() < 20000) QThread::msleep(5);
    return RealFileOps::CopyFile(from, to, wrote, digest, error);
  }
};

// The program ended while a move's old folder was being finished: the next start, told the
// service's folder, finishes it on a thread of its own while the tray goes on; a Move
// pressed meanwhile is refused with a box, and the files that could not be brought over are
// said once it ends, with the folder they stay in.
TEST_F(ServiceFaultTest, AnEarlierMoveEndedAtTheStartSaysWhatStayedAndRefusesAMoveMeanwhile) {
  Fill(&service);
  service.AcceptAll();
  HeldFiles files;
  options.files = &files;
  traytest::QueuedPicker picker;
  options.folderPicker = &picker;
  tray::CSettingDlg dlg(options);
  QCoreApplication::processEvents();
  dlg.LoginWindow()->hide();
  auto write = [](const std::string& path, const char* text) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(path)).path()));
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  };
  for (int language = 0; language < 3; ++language) {
    SCOPED_TRACE(kLanguageLetters[language]);
    tray::GetLanguages()->SetLanguage(language);
    const std::string at = tmp.Sub(std::string("start-") + kLanguageLetters[language]);
    const QString oldFolder = QString::fromStdString(at + "/old/Tirvan");
    // What the ended program left: the copy the service took, its note, and in the old
    // folder a late file and one whose name is a folder in the new one.
    write(at + "/new/Tirvan/notes.txt", "notes");
    write(at + "/new/Tirvan/Music/mix/track.mp3", "the phone's folder");
    write(at + "/old/Tirvan/notes.txt", "notes");
    write(at + "/old/Tirvan/late.txt", "arrived late");
    write(at + "/old/Tirvan/Music/mix", "a late file");
    tray::FileError noted;
    ASSERT_TRUE(files.WriteNote(QString::fromStdString(at + "/new/") + tray::kMoveNoteName, oldFolder, &noted));

    const QString baseBefore = dlg.DataBase();
    files.hold = true;
    files.copies = 0;
    dlg.ApplyDataFolder(at + "/new/Tirvan");
    // The copy runs beside the loop: the call is back while the file is held.
    ASSERT_TRUE(dlg.EarlierMoveEnd() && dlg.EarlierMoveEnd()->Running());
    EXPECT_EQ(dlg.DataBase(), baseBefore);  // the page follows at its end
    ASSERT_TRUE(traytest::Spin([&] { return files.copies > 0; }, 10000));

    const std::string other = at + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(other)));
    picker.answers.push_back(QString::fromStdString(other));
    dlg.OnBnClickedMoveDataFolder();
    const size_t sentBefore = service.setDefShare.size();
    std::vector<Box> boxes = WithBoxes([&] { dlg.ApplyChanges(); },
                                       QStringLiteral("move_busy_%1.png").arg(QLatin1String(kLanguageLetters[language])));
    ExpectBox(boxes, "MSGBOX_MOVEBUSY", "");
    EXPECT_EQ(service.setDefShare.size(), sentBefore);
    EXPECT_TRUE(QFileInfo::exists(oldFolder));

    files.hold = false;
    boxes = WithBoxes([&] { ASSERT_TRUE(traytest::Spin([&] { return !dlg.EarlierMoveEnd(); }, 20000)); },
                      QStringLiteral("earlier_move_left_%1.png").arg(QLatin1String(kLanguageLetters[language])));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, tray::GetLanguages()->GetString("MESSAGEBOX", "MSGBOX_MOVELEFT"));
    ASSERT_EQ(boxes[0].details.size(), 2);
    EXPECT_EQ(boxes[0].details[0], oldFolder);
    EXPECT_EQ(boxes[0].details[1], QStringLiteral("Music/mix"));
    EXPECT_EQ(dlg.DataBase(), QString::fromStdString(at + "/new"));
    EXPECT_TRUE(QFileInfo::exists(oldFolder + "/Music/mix"));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(at + "/new/Tirvan/late.txt")));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(at + "/new/") + tray::kMoveNoteName));
  }
  tray::GetLanguages()->SetLanguage(tray::kLanguageEnglish);
}

// The first-run wizard's finish meets a service that is not there, shares it does not take,
// or a data folder it does not take: each is said in a box, in each language.
TEST_F(ServiceFaultTest, TheWizardsFinishSaysWhatTheServiceDidNotTake) {
  support::TempDir scm;
  scm.MakeDir("empty");
  platform::ServiceManagerOptions managerOptions;
  managerOptions.stateDir = scm.Sub("empty");
  managerOptions.pollMs = 10;
  struct Case {
    const char* name;
    bool installed;
    int setShareResult;
    int setDefShareResult;
    const char* key;
  };
  const Case cases[] = {
      {"no_service", false, 0, 0, "MSGBOX_WIZARDSERVICENOTFOUND"},
      {"shares_not_taken", true, tray::kNoConnection, 0, "MSGBOX_SHARESFAIL"},
      {"folder_not_taken", true, 0, -1, "MSGBOX_DATAFOLDERNOTSET"},
  };
  traytest::QueuedPicker picker;
  options.folderPicker = &picker;
  Fill(&service);
  tray::FileSettingsStore store(QString::fromStdString(tmp.Sub("wizard/settings.ini")));
  tray::SetSettingsStore(&store);
  ASSERT_TRUE(store.CreateKey());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) {
      options.serviceManager = [] { return std::unique_ptr<platform::ServiceManager>(); };
    } else {
      options.serviceManager = [managerOptions] { return platform::OpenBuiltinServiceManager(managerOptions); };
    }
    for (int language = 0; language < 3; ++language) {
      SCOPED_TRACE(kLanguageLetters[language]);
      tray::GetLanguages()->SetLanguage(language);
      ASSERT_TRUE(store.SetDword(QStringLiteral("SetupWizard"), 0));
      service = traytest::FakeService{};
      service.setShareResult = c.setShareResult;
      service.setDefShareResult = c.setDefShareResult;
      service.defShareResult = tray::kDefShareEmpty;
      const std::string added = tmp.Sub(std::string("wizard/") + c.name + "-" + kLanguageLetters[language]);
      ASSERT_TRUE(QDir().mkpath(QString::fromStdString(added)));
      picker.answers = {QString::fromStdString(added)};
      std::unique_ptr<tray::CSettingDlg> dlg;
      bool finished = false;
      size_t sentByWizard = 0;
      QTimer wizard;
      QObject::connect(&wizard, &QTimer::timeout, [&] {
        tray::CWizardDlg* w = dlg ? dlg->WizardWindow() : nullptr;
        if (finished || !w || !w->isVisible()) return;
        finished = true;
        w->OnBnClickedNext();
        w->OnBnClickedAdd();
        w->OnBnClickedNext();
        w->OnBnClickedFinish();
        sentByWizard = service.setDefShare.size();
      });
      wizard.start(10);
      std::vector<Box> boxes = WithBoxes([&] {
        dlg = std::make_unique<tray::CSettingDlg>(options);
        ASSERT_TRUE(traytest::Spin([&] { return store.GetDword(QStringLiteral("SetupWizard")).value_or(0) == 1; }, 20000));
      }, QStringLiteral("wizard_fault_%1_%2.png").arg(QLatin1String(c.name), QLatin1String(kLanguageLetters[language])));
      EXPECT_TRUE(finished);
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_TRUE(boxes[0].message.startsWith(tray::GetLanguages()->GetString("MESSAGEBOX", c.key)))
          << boxes[0].message.toStdString();
      if (!c.installed) {
        EXPECT_EQ(sentByWizard, 0u);  // nothing was sent to a service that is not there
      }
      dlg.reset();
    }
  }
  tray::GetLanguages()->SetLanguage(tray::kLanguageEnglish);
  tray::SetSettingsStore(&noSettings);
}

}  // namespace
