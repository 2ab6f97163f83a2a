/*
 * Tests for the settings dialog's windows, built on fake service, shell, tray, autostart and
 * shell-folder objects that the fixture passes in through the dialog options. Each test builds a
 * CSettingDlg, runs the event loop once so its start-up log-on step happens, then drives it with
 * calls such as OnMenuCommand, LogOnPollTick, OnTrayActivated and OnDeviceLoginRequest. It then
 * checks window visibility, the URLs the shell recorded and values in the settings store. Modal
 * dialogs are answered by a zero-delay QTimer posted before the blocking call, so it fires inside
 * that dialog's own loop.
 */
#include "hermetic.h"
#include "setting_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include "about_dlg.h"
#include "connect_dlg.h"
#include "dialog_options.h"
#include "fake_autostart.h"
#include "fake_service.h"
#include "login_dlg.h"
#include "no_shell_folder.h"
#include "pictures.h"
#include "qt_app.h"
#include "recording_shell.h"
#include "recording_tray.h"
#include "skin_buttons.h"
#include "switch_account_dlg.h"
#include "settings_store.h"
#include "web_config.h"

#include <QTemporaryDir>
#include <QTimer>

#include <cstring>
#include <thread>

namespace {

// Each test gets a settings store backed by a file in a fresh temporary directory that nothing has
// written yet, so it starts with no stored settings.
class SettingDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    traytest::UseShippedLanguages(QStringLiteral(TIRVAN_TRAY_BIN_DIR));
    traytest::FillDialogOptions(options, &service, &shell, &trayBackend, &autostart, &shellFolder);
    // Settings of a user the installer did not set up: never the real ones, no wizard.
    tray::SetSettingsStore(&noSettings);
  }
  // Detaches the store before the members are destroyed, so the dialog code keeps no pointer to
  // the temporary file's store.
  void TearDown() override {
    tray::SetSettingsStore(nullptr);
    traytest::ForgetLanguages();
  }
  traytest::FakeService service;
  traytest::RecordingShell shell;
  traytest::RecordingTray trayBackend;
  traytest::NoAutostart autostart;
  traytest::NoShellFolder shellFolder;
  tray::SettingDlgOptions options;
  QTemporaryDir settingsDir;
  // Declared after settingsDir on purpose: members are built in declaration order, so the
  // directory exists before its path is taken here.
  tray::FileSettingsStore noSettings{settingsDir.filePath(QStringLiteral("settings.ini"))};
};

TEST_F(SettingDlgTest, StaysHiddenWithATrayAndOnlyHidesOnCloseAndEscape) {
  tray::CSettingDlg dlg(options);
  QCoreApplication::processEvents();  // the start-up log-on
  EXPECT_TRUE(dlg.TrayAvailable());
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_TRUE(dlg.LoginWindow()->isVisible());  // no stored account
  ASSERT_FALSE(trayBackend.calls.empty());
  EXPECT_EQ(trayBackend.calls.front().command, tray::TrayCommand::Add);

  dlg.LoginWindow()->hide();
  dlg.ShowSettings();
  EXPECT_TRUE(dlg.isVisible());
  // Return leaves the window up, unlike a default-button dialog; only Escape, close() and
  // Minimize() hide it.
  QTest::keyClick(&dlg, Qt::Key_Return);
  EXPECT_TRUE(dlg.isVisible());
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_FALSE(dlg.isVisible());
  dlg.ShowSettings();
  dlg.close();
  EXPECT_FALSE(dlg.isVisible());
  dlg.ShowSettings();
  dlg.Minimize();
  EXPECT_FALSE(dlg.isVisible());

  // The account page, as a person sees it.
  dlg.ShowSettingsPage(tray::CSettingDlg::kPageAccount);
  dlg.grab().save(traytest::ShotPath(QStringLiteral("settings_account.png")));
  tray::CSwitchAccountDlg question(&dlg);
  question.grab().save(traytest::ShotPath(QStringLiteral("switch_account.png")));
}

TEST_F(SettingDlgTest, WithAStoredAccountTheLoginWindowIsMadeOnlyWhenNeededAndShowsTheAccount) {
  service.answersLogOnInfo = true;
  std::strcpy(service.stored.account, "someone@example.com");
  std::strcpy(service.stored.password, "hash");
  auto loginWindows = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<tray::CLoginDlg*>(w) != nullptr;
    return n;
  };
  const int before = loginWindows();
  tray::CSettingDlg dlg(options);
  QCoreApplication::processEvents();  // the start-up log-on with the stored account
  EXPECT_EQ(loginWindows(), before);
  EXPECT_FALSE(dlg.LoginWindowVisible());
  dlg.OnExit();  // hides what exists; nothing to hide here
  // The login window is created by this call, not by the start-up log-on or OnExit: the count of
  // top-level login windows rises by exactly one only here.
  ASSERT_NE(dlg.LoginWindow(), nullptr);
  EXPECT_EQ(loginWindows(), before + 1);
  EXPECT_FALSE(dlg.LoginWindow()->isVisible());
  // The account field is looked up by the object name "1004", so renaming that widget breaks this
  // lookup.
  auto* account = dlg.LoginWindow()->findChild<QLineEdit*>(QStringLiteral("1004"));
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->text(), QStringLiteral("someone@example.com"));
}

TEST_F(SettingDlgTest, WithoutATrayTheWindowShowsAndMenuCommandsReachTheirTargets) {
  // Set before construction so the dialog's tray Add calls all fail from the start.
  trayBackend.failures = 1000;  // no tray on this desktop
  tray::CSettingDlg dlg(options);
  QCoreApplication::processEvents();
  EXPECT_FALSE(dlg.TrayAvailable());
  // Which window shows depends on whether the start-up log-on had an account, so either one is
  // accepted.
  EXPECT_TRUE(dlg.LoginWindow()->isVisible() || dlg.isVisible());

  tray::WebConfig web;
  web.webBase = QStringLiteral("https://127.0.0.1:8443");
  web.blogBase = QStringLiteral("https://127.0.0.1:9443");
  tray::SetWebConfig(web);
  dlg.OnMenuCommand(tray::CSettingDlg::kCmdHelp);
  dlg.OnMenuCommand(tray::CSettingDlg::kCmdDownload);
  dlg.OnMenuCommand(tray::CSettingDlg::kCmdFeedback);
  EXPECT_EQ(shell.urls, (QStringList{QStringLiteral("https://127.0.0.1:8443/faq.html"),
                                     QStringLiteral("https://127.0.0.1:8443/download.html"),
                                     QStringLiteral("https://127.0.0.1:9443/book")}));
  // Undoes the web configuration set above before the next test runs.
  traytest::UseNoWebServer();
}

// Without a tray the windows are the program's only face: the log-on, automatic with the
// service's stored account or typed into the login window, leaves the settings window up.
TEST_F(SettingDlgTest, WithoutATrayTheSettingsWindowStaysAfterTheLogOn) {
  trayBackend.failures = 1000;  // no tray on this desktop
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "the service's stored account" : "typed into the login window");
    service.answersLogOnInfo = stored;
    std::strcpy(service.stored.account, "someone@example.com");
    std::strcpy(service.stored.password, "hash");
    service.status = tray::kLoggingOn;
    tray::CSettingDlg dlg(options);
    QCoreApplication::processEvents();  // the start-up log-on
    // Exactly one of the two windows is up before the log-on completes: the settings window or the
    // login window, never both and never neither.
    EXPECT_NE(dlg.isVisible(), dlg.LoginWindowVisible());
    if (!stored) {
      tray::LoginInfo typed{};
      std::strcpy(typed.account, "someone@example.com");
      std::strcpy(typed.password, "hash");
      // Hands the typed account to the dialog directly, as a submit from the login window would.
      dlg.OnLogOn(&typed, 0);
    }
    service.status = tray::kLoggedOn;
    // The second poll sees the same logged-on state again and must neither hide the settings
    // window nor bring the login window back.
    for (int poll = 0; poll < 2; ++poll) {
      dlg.LogOnPollTick();
      QCoreApplication::processEvents();
      EXPECT_TRUE(dlg.isVisible());
      EXPECT_FALSE(dlg.LoginWindowVisible());
    }
    dlg.OnExit();
    EXPECT_FALSE(dlg.isVisible());
  }
}

TEST_F(SettingDlgTest, ReleaseNotesShowOnceAfterAnUpdate) {
  QTemporaryDir dir;
  tray::FileSettingsStore store(dir.filePath(QStringLiteral("settings.ini")));
  ASSERT_TRUE(store.CreateKey());
  ASSERT_TRUE(store.SetDword(QStringLiteral("SetupWizard"), 1));  // the first-run wizard ran
  tray::SetSettingsStore(&store);
  tray::WebConfig web;
  web.webBase = QStringLiteral("https://127.0.0.1:9");  // the notes cannot be had: no dialog
  tray::SetWebConfig(web);
  // Only the value 1 is consumed: 1 becomes 0 even though the notes page cannot be fetched, while
  // 0 and 7 are read back unchanged.
  for (uint32_t before : {1u, 0u, 7u}) {
    store.SetDword(QStringLiteral("UpdateFinish"), before);
    tray::CSettingDlg dlg(options);
    QCoreApplication::processEvents();
    EXPECT_EQ(store.GetDword(QStringLiteral("UpdateFinish")), before == 1 ? 0u : before);
  }
  traytest::UseNoWebServer();
}

TEST_F(SettingDlgTest, SwitchAccountQuestionAnswersOkAndCancel) {
  // The click is posted before exec(), which blocks; the timer fires inside the dialog's own loop,
  // so OK gives Accepted and Cancel gives Rejected.
  for (bool ok : {true, false}) {
    tray::CSwitchAccountDlg question;
    QTimer::singleShot(0, &question, [&] {
      QTest::mouseClick(ok ? static_cast<QWidget*>(question.OkButton()) : question.CancelButton(), Qt::LeftButton);
    });
    EXPECT_EQ(question.exec(), ok ? QDialog::Accepted : QDialog::Rejected);
  }
  // Escape with no button pressed rejects, the same as Cancel.
  tray::CSwitchAccountDlg question;
  QTimer::singleShot(0, &question, [&] { QTest::keyClick(&question, Qt::Key_Escape); });
  EXPECT_EQ(question.exec(), QDialog::Rejected);
}

}  // namespace

namespace {

TEST_F(SettingDlgTest, AboutCommandRunsTheAboutDialogAndAWaitingDeviceLoginComesFirstOnAClick) {
  tray::CSettingDlg dlg(options);
  QCoreApplication::processEvents();
  dlg.LoginWindow()->hide();
  bool sawAbout = false;
  // Runs inside the about dialog's modal loop; once it is closed, AboutWindow() is null again, as
  // the check below requires.
  QTimer::singleShot(0, &dlg, [&] {
    sawAbout = dlg.AboutWindow() != nullptr && dlg.AboutWindow()->isVisible();
    if (dlg.AboutWindow()) dlg.AboutWindow()->close();
  });
  dlg.OnMenuCommand(tray::CSettingDlg::kCmdAbout);
  EXPECT_TRUE(sawAbout);
  EXPECT_EQ(dlg.AboutWindow(), nullptr);

  // A question from the transport's thread reaches the queue through the loop.
  tray::DeviceLoginInfo info{};
  std::strcpy(info.sender, "phone");
  info.id = 5;
  // The thread is joined before the check, so the empty queue shows the request is handed to the
  // GUI thread's loop and not queued directly.
  std::thread([&] { dlg.OnDeviceLoginRequest(&info); }).join();
  EXPECT_TRUE(dlg.DeviceLogins().empty());
  QCoreApplication::processEvents();
  ASSERT_EQ(dlg.DeviceLogins().size(), 1u);
  // A waiting question sets the mobile state to awaiting approval; dismissing it with Escape below
  // returns the state to no device.
  EXPECT_EQ(dlg.Flow().mobileState(), tray::kMobileAwaitingApproval);
  uint32_t shown = 0;
  QTimer::singleShot(0, &dlg, [&] {
    if (!dlg.ConnectWindow()) return;
    shown = dlg.ConnectWindow()->Info().id;
    QTest::keyClick(dlg.ConnectWindow(), Qt::Key_Escape);
  });
  // A left click shows the waiting question first, before the settings or login window; the posted
  // timer reads its id, 5, and dismisses it.
  dlg.OnTrayActivated(tray::TrayActivation::LeftClick);
  EXPECT_EQ(shown, 5u);
  EXPECT_FALSE(dlg.isVisible());  // the question, not the settings
  EXPECT_EQ(dlg.Flow().mobileState(), tray::kMobileNoDevice);
  // With no question left and no account logged on, the next click (a later turn of the
  // loop) brings up the login window.
  QCoreApplication::processEvents();
  dlg.OnTrayActivated(tray::TrayActivation::LeftClick);
  EXPECT_TRUE(dlg.LoginWindow()->isVisible());
  EXPECT_FALSE(dlg.isVisible());
}

}  // namespace
