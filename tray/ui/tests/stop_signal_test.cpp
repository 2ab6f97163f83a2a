// SIGTERM ends the tray program from whatever it shows: the exit sequence runs (the service
// is asked to stop), every loop leaves, modal ones too, and the program's loop ends with 0.
#include <signal.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>

#include "about_dlg.h"
#include "dialog_options.h"
#include "fake_autostart.h"
#include "fake_service.h"
#include "no_shell_folder.h"
#include "platform/service_manager.h"
#include "recording_shell.h"
#include "recording_tray.h"
#include "setting_dlg.h"
#include "settings_store.h"
#include "stop_signals.h"
#include "wizard_dlg.h"

namespace {

// A service manager with an installed, running service that counts the stop controls.
struct CountingManager final : platform::ServiceManager {
  // The counter is the fixture's, so every manager that options.serviceManager makes adds to the
  // same int, and the tests can check the total number of stop controls over the whole exit.
  explicit CountingManager(int* count) : stops(count) {}
  platform::ScmBackend Backend() const override { return platform::ScmBackend::kBuiltin; }
  bool IsInstalled(const std::string&) override { return true; }
  platform::ScmResult Install(const std::string&, const std::string&) override { return {}; }
  platform::ScmResult Remove(const std::string&) override { return {}; }
  platform::ScmResult Start(const std::string&, int) override { return {}; }
  // Each stop control adds one to the shared count and reports success; the tests expect exactly
  // one per exit.
  platform::ScmResult Stop(const std::string&, int) override {
    ++*stops;
    return {};
  }
  // Whatever the service name, the service always reads as running.
  platform::ScmResult QueryStatus(const std::string&, platform::ServiceStatus* status) override {
    status->state = platform::ServiceState::kRunning;
    return {};
  }
  platform::ScmResult SetStartType(const std::string&, platform::StartType) override { return {}; }
  platform::ScmResult GetStartType(const std::string&, platform::StartType* type) override {
    *type = platform::StartType::kDemand;
    return {};
  }
  // Not owned: it points at the fixture's counter, which outlives every manager that a test makes.
  int* stops;
};

struct StopCase {
  const char* name;
  bool storedAccount;  // the start-up logs on by itself: no login window
  bool wizardDue;      // the first-run wizard runs at the start-up
  std::function<void(tray::CSettingDlg&)> enter;  // after the start-up, on the loop
  // Polled on the loop every 10 ms; SIGTERM is raised the first time this returns true.
  std::function<bool(tray::CSettingDlg&)> reached;
};

// True while any modal widget is active, such as a message box or a dialog run modally.
bool Modal() { return QApplication::activeModalWidget() != nullptr; }

// A case with storedAccount false has no stored log-on, so the login window shows; only the wizard
// case sets wizardDue.
const StopCase kCases[] = {
    {"idle in the tray", true, false, [](tray::CSettingDlg&) {},
     [](tray::CSettingDlg& d) { return !d.isVisible() && !d.LoginWindowVisible() && !Modal(); }},
    {"the login window", false, false, [](tray::CSettingDlg&) {},
     [](tray::CSettingDlg& d) { return d.LoginWindowVisible(); }},
    {"the settings window", true, false, [](tray::CSettingDlg& d) { d.ShowSettings(); },
     [](tray::CSettingDlg& d) { return d.isVisible(); }},
    {"the first-run wizard", false, true, [](tray::CSettingDlg&) {},
     [](tray::CSettingDlg& d) { return d.WizardWindow() && d.WizardWindow()->isVisible(); }},
    {"a message box", true, false, [](tray::CSettingDlg& d) { d.ShowMessage("MSGBOX_SHARESFAIL"); },
     [](tray::CSettingDlg&) { return Modal(); }},
    {"a box over the settings window", true, false,
     [](tray::CSettingDlg& d) {
       // The settings window is shown first so the box opens over it; the case's check needs both
       // at once.
       d.ShowSettings();
       d.ShowMessage("MSGBOX_SHARESFAIL");
     },
     [](tray::CSettingDlg& d) { return d.isVisible() && Modal(); }},
    {"the about dialog", true, false,
     [](tray::CSettingDlg& d) { d.OnMenuCommand(tray::CSettingDlg::kCmdAbout); },
     [](tray::CSettingDlg& d) { return d.AboutWindow() && d.AboutWindow()->isVisible(); }},
};

class StopSignalTest : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    traytest::UseShippedLanguages(QStringLiteral(TIRVAN_TRAY_BIN_DIR));
    traytest::FillDialogOptions(options, &service, &shell, &trayBackend, &autostart, &shellFolder);
    // Each call makes a fresh CountingManager, and all of them count into the same stops.
    options.serviceManager = [this] { return std::unique_ptr<platform::ServiceManager>(new CountingManager(&stops)); };
    tray::SetSettingsStore(&store);
  }
  void TearDown() override {
    // The global store is cleared before the fixture's store member is destroyed, so nothing is
    // left pointing at it.
    tray::SetSettingsStore(nullptr);
    traytest::ForgetLanguages();
  }
  traytest::FakeService service;
  traytest::RecordingShell shell;
  traytest::RecordingTray trayBackend;
  traytest::NoAutostart autostart;
  traytest::NoShellFolder shellFolder;
  tray::SettingDlgOptions options;
  int stops = 0;
  QTemporaryDir settingsDir;
  // settingsDir is declared above this member and so is built first; the store's path is taken
  // from it.
  tray::FileSettingsStore store{settingsDir.filePath(QStringLiteral("settings.ini"))};
};

TEST_P(StopSignalTest, SigtermRunsTheExitAndEndsTheProgramsLoop) {
  const StopCase& c = GetParam();
  // With an account and password on record, the service answers the log-on query itself, so no
  // login window opens.
  if (c.storedAccount) {
    service.answersLogOnInfo = true;
    std::strcpy(service.stored.account, "someone@example.com");
    std::strcpy(service.stored.password, "hash");
  }
  if (c.wizardDue) {
    // The key is created first, because the store may have nothing to write the value into until
    // it exists.
    ASSERT_TRUE(store.CreateKey());
    ASSERT_TRUE(store.SetDword(QStringLiteral("SetupWizard"), 0));
  }
  tray::StopSignals stopSignals;
  ASSERT_TRUE(stopSignals.ok());
  tray::CSettingDlg dlg(options);
  // The handler is set after the dialog exists; the last test shows that a signal before this
  // point is held until then.
  stopSignals.OnStop([&] { dlg.OnExit(); });

  // After the start-up step (the first posted event), the state is entered; once it shows,
  // the signal comes. A loop that does not end in time is ended with 99.
  QTimer::singleShot(0, &dlg, [&] { c.enter(dlg); });
  bool raised = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // raised makes the signal go out only once, though the poll keeps firing until the loop ends.
    if (raised || !c.reached(dlg)) return;
    raised = true;
    ::raise(SIGTERM);
  });
  poll.start(10);
  QTimer deadline;
  deadline.setSingleShot(true);
  // A loop that never ends returns 99, so the test fails on the exit code instead of hanging.
  QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  deadline.start(20000);
  const int code = QApplication::exec();
  poll.stop();

  EXPECT_TRUE(raised) << "the state was not reached";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(dlg.Exiting());
  // One stop control, however many windows were open when the signal came.
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_FALSE(dlg.LoginWindowVisible());
  EXPECT_EQ(dlg.WizardWindow(), nullptr);
  EXPECT_EQ(dlg.AboutWindow(), nullptr);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A signal during the start-up, before the window that runs the exit is made, waits for it.
TEST_F(StopSignalTest, ASignalBeforeTheWindowIsMadeEndsTheProgramOnceItRuns) {
  service.answersLogOnInfo = true;
  std::strcpy(service.stored.account, "someone@example.com");
  std::strcpy(service.stored.password, "hash");
  tray::StopSignals stopSignals;
  ASSERT_TRUE(stopSignals.ok());
  ::raise(SIGTERM);
  // The signal's request is taken in here, but no handler exists yet, so it stays pending.
  QCoreApplication::processEvents();  // the request is read; nothing runs it yet
  tray::CSettingDlg dlg(options);
  stopSignals.OnStop([&] { dlg.OnExit(); });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  deadline.start(20000);
  // The pending request runs OnExit once the handler is set and the loop runs, so the loop ends
  // with 0 and not 99.
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(dlg.Exiting());
  EXPECT_EQ(stops, 1);
}

INSTANTIATE_TEST_SUITE_P(States, StopSignalTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase>& p) {
                           std::string name;
                           // Only letters and digits are kept, since gtest test names take no
                           // spaces or dashes; "a message box" becomes "amessagebox".
                           for (const char* s = p.param.name; *s; ++s) {
                             if (std::isalnum(static_cast<unsigned char>(*s))) name += *s;
                           }
                           return name;
                         });

}  // namespace
