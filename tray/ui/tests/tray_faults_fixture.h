// The tray fault tests' fixture: a settings dialog's surroundings that are no service
// (recording fakes, no settings of an installed user so no first-run wizard, the shipped
// language files in English), for the tests to fill with the service each attack needs.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include "dialog_options.h"
#include "fake_autostart.h"
#include "hermetic.h"
#include "no_shell_folder.h"
#include "recording_shell.h"
#include "recording_tray.h"
#include "setting_dlg.h"
#include "settings_store.h"
#include "support/temp_dir.h"
#include "ui_data.h"
#include "web_config.h"

namespace faultstest {

class DialogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    traytest::UseShippedLanguages(QStringLiteral(TIRVAN_TRAY_BIN_DIR));
    tray::SetSettingsStore(&noSettings);
  }
  void TearDown() override {
    tray::SetSettingsStore(nullptr);
    tray::SetWebConfig(tray::WebConfig{});
    traytest::ForgetLanguages();
  }
  void Fill(tray::IUIData* service) {
    traytest::FillDialogOptions(options, service, &shell, &trayBackend, &autostart, &shellFolder);
  }
  traytest::RecordingShell shell;
  traytest::RecordingTray trayBackend;
  traytest::NoAutostart autostart;
  traytest::NoShellFolder shellFolder;
  tray::SettingDlgOptions options;
  support::TempDir tmp;
  tray::FileSettingsStore noSettings{QString::fromStdString(tmp.Sub("settings.ini"))};
};

}  // namespace faultstest
