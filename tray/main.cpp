// The tray program Tirvan: one copy per user, its settings dialog as the hidden main window
// for the life of the program, the service started and watched, an exit that stops it.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "desktop_notify.h"
#include "platform/env_setting.h"
#include "languages.h"
#include "message_box.h"
#include "pictures.h"
#include "second_start_logic.h"
#include "setting_dlg.h"
#include "settings_page_logic.h"
#include "settings_store.h"
#include "show_socket.h"
#include "single_instance.h"
#include "startup_probe.h"
#include "stop_signals.h"
#include "tray_log.h"

int main(int argc, char** argv) {
  // The install root's settings (service manager, ports, log, web server) where the
  // environment does not name them, before anything reads them.
  const RootSettingsResult rootSettings = LoadProgramRootSettings();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tirvan"));
  QApplication::setDesktopFileName(QStringLiteral("tirvan"));
  QApplication::setQuitOnLastWindowClosed(false);
  tray::InstallTrayLog(tray::DefaultTrayLogPath());
  for (const std::string& e : rootSettings.errors) qWarning("%s", e.c_str());
  if (!rootSettings.applied.empty()) {
    std::string names;
    for (const std::string& n : rootSettings.applied) names += (names.empty() ? "" : " ") + n;
    qInfo("settings of the install root from %s: %s", rootSettings.path.c_str(), names.c_str());
  }
  tray::InitPictures();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icon/128.png")));

  tray::SingleInstance instance;
  switch (instance.outcome()) {
    case tray::SingleInstance::Outcome::kAnotherRuns: {
      // The running copy is asked and says what it did; this one then says the rest, in
      // the running copy's language (without an answer, the one the user chose last).
      tray::DbusNotifier notifier;
      tray::ShowRequest request{notifier.CanNotify()};
      const std::optional<tray::ShowAnswer> answer = tray::AskRunningCopy(tray::ShowSocketPath(), request);
      tray::LanguagesRef languages;
      if (!answer) tray::RestoreLanguage(*languages.get(), tray::SettingsStore());
      tray::TellSecondStart(answer, notifier, *languages.get(), [&](const QString& text) {
        tray::ShowDiyMessageBox(languages.get(), text, languages->GetString("UI", "DIALOG_TITLE"), 0);
      });
      return 0;
    }
    case tray::SingleInstance::Outcome::kNoLock:
      qWarning("no single-instance lock (%s); running without it", qUtf8Printable(instance.error()));
      break;
    case tray::SingleInstance::Outcome::kFirst:
      break;
  }

  // A second start can connect from here on, and is answered once the window exists;
  // while the program ends it is told that the window cannot come forward.
  tray::ShowListener showListener;
  QString showError;
  const QString showPath = tray::ShowSocketPath(&showError);
  if (!showError.isEmpty()) qWarning("a second start cannot be answered: %s", qUtf8Printable(showError));
  if (!showPath.isEmpty()) showListener.Listen(showPath);

  // SIGTERM and SIGINT run the exit sequence, as the menu's exit does, in whatever loop
  // runs then (a modal dialog's too). Taken before the window is made (it starts the
  // service), so a signal meanwhile waits for it, and the service is stopped all the same.
  tray::StopSignals stopSignals;
  tray::SettingDlgOptions options;
  if (qEnvironmentVariableIsSet("TIRVAN_WATCHDOG_MS")) {
    options.watchdogMs = std::max(100, qEnvironmentVariableIntValue("TIRVAN_WATCHDOG_MS"));
  }
  tray::CSettingDlg dialog(options);
  showListener.SetHandler([&](const tray::ShowRequest& r) { return dialog.OnSecondStart(r); });

  stopSignals.OnStop([&] { dialog.OnExit(); });
  tray::ArmStartupProbe();
  const int rc = QApplication::exec();
  showListener.SetHandler({});  // the window goes before the listener
  return rc;
}
