// Every dialog of the tray program in the three languages with the shipped language files
// and fonts, offscreen: each control's text, measured with the control's own font, fits
// its rectangle, no parent cuts it and no other control covers it; the settings dialog
// lays itself out afresh after a change of language. The grabs of every window in every
// language are written for people to look at as fit-<window>_<language>.png to
// traytest::ShotDir() (TIRVAN_TEST_SHOT_DIR, else tirvan-tray-shots in the temporary
// folder), never to the build folder. The checker itself is shown to catch each kind of
// fault on a window made wrong on purpose.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hermetic.h"
#include "about_dlg.h"
#include "ap_dlg.h"
#include "connect_dlg.h"
#include "dialog_options.h"
#include "diy_static.h"
#include "fake_autostart.h"
#include "fake_service.h"
#include "hosted_network.h"
#include "languages.h"
#include "login_dlg.h"
#include "message_box.h"
#include "move_dlg.h"
#include "no_shell_folder.h"
#include "qt_app.h"
#include "recording_shell.h"
#include "recording_tray.h"
#include "service_control.h"
#include "setting_dlg.h"
#include "settings_page.h"
#include "settings_store.h"
#include "skin_buttons.h"
#include "skin_rules.h"
#include "switch_account_dlg.h"
#include "text_fit.h"
#include "update_dlg.h"
#include "wizard_dlg.h"

namespace {

const char* const kLanguageNames[] = {"ch", "en", "tw"};

// A hotspot tool that is there and never runs.
class IdleNetwork final : public tray::IHostedNetwork {
 public:
  bool ToolFound() const override { return found; }
  bool Busy() const override { return false; }
  bool Start(const QString&, const QString&, const QString&) override { return false; }
  bool Stop() override { return false; }
  bool found = true;
};

struct FixedProbe final : tray::IAdapterProbe {
  tray::AdapterState Probe() override { return state; }
  tray::AdapterState state{true, true, QStringLiteral("wlan0")};
};

class TextFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    traytest::UseShippedLanguages(QStringLiteral(TIRVAN_TRAY_BIN_DIR));
    store = std::make_unique<tray::FileSettingsStore>(dir.filePath(QStringLiteral("config/settings.ini")));
    ASSERT_TRUE(store->CreateKey());
    ASSERT_TRUE(store->SetDword(QStringLiteral("SetupWizard"), 1));
    tray::SetSettingsStore(store.get());
    oldHome = qEnvironmentVariable("HOME");
    // A home whose path is as long as a real one, so the wizard's path texts are too, and
    // of the same length wherever the temporary folder lies ($TMPDIR plays no part).
    ASSERT_TRUE(homeDir.isValid());
    home = homeDir.filePath(QStringLiteral("home/a-rather-long-user-name"));
    QDir().mkpath(home);
    ::setenv("HOME", home.toUtf8().constData(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome.toUtf8().constData(), 1);
    tray::SetSettingsStore(nullptr);
    languages->SetLanguage(1);
    traytest::ForgetLanguages();
  }

  static void ShowNow(QWidget& w) {
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The first paint applies the texts; the second shows them laid out.
    for (int i = 0; i < 3; ++i) {
      w.repaint();
      QApplication::processEvents();
    }
  }

  // The window's faults, with its grab kept as name_<language>.png.
  void Check(QWidget& w, const std::string& name, const traytest::TextOf& extra = {}) {
    ShowNow(w);
    const std::string file = name + "_" + kLanguageNames[languages->GetLanguage()] + ".png";
    w.grab().save(traytest::ShotPath(QStringLiteral("fit-") + QString::fromStdString(file)));
    for (const std::string& fault : traytest::ClippedTexts(w, extra)) {
      ADD_FAILURE() << file << ": " << fault;
    }
  }

  template <typename Each>
  void InEveryLanguage(Each each) {
    for (int language = 0; language < 3; ++language) {
      languages->SetLanguage(language);
      SCOPED_TRACE(kLanguageNames[language]);
      each();
    }
  }

  QTemporaryDir dir;
  QTemporaryDir homeDir{QStringLiteral("/tmp/tirvan-fit-XXXXXX")};
  QString home, oldHome;
  std::unique_ptr<tray::FileSettingsStore> store;
  tray::LanguagesRef languages;
  traytest::RecordingShell shell;
};

// The checker on a window made wrong on purpose: a button too narrow for its caption, a
// label too low for its lines, a label its parent cuts and two labels over each other are
// each reported by name; the control that fits is not.
TEST_F(TextFitTest, TheCheckerReportsEachClippedControlAndPassesOneThatFits) {
  QWidget window;
  window.resize(400, 320);
  const QString caption = QStringLiteral("A caption far wider than its button");
  auto label = [&](QWidget* parent, const char* name, const QString& text, QRect at, bool wrap) {
    auto* l = new tray::CDiyStatic(parent);
    l->setObjectName(QLatin1String(name));
    tray::StringFormat f;
    f.noWrap = !wrap;
    l->SetStringFormat(f);
    l->setText(text);
    l->setGeometry(at);
    return l;
  };
  auto* button = new tray::CColorButton(&window);
  button->setObjectName(QStringLiteral("tooNarrowButton"));
  button->SetButtonText(caption);
  button->setGeometry(200, 10, 40, 30);
  label(&window, "tooLowLabel", caption + QLatin1Char(' ') + caption, QRect(10, 50, 120, 8), true);
  auto* panel = new QWidget(&window);
  panel->setObjectName(QStringLiteral("panel"));
  panel->setGeometry(10, 150, 100, 40);
  label(panel, "cutByPanel", QStringLiteral("Whole in its label"), QRect(60, 5, 300, 30), false);
  label(&window, "overA", QStringLiteral("First text"), QRect(10, 210, 200, 30), false);
  label(&window, "overB", QStringLiteral("Second text"), QRect(20, 215, 200, 30), false);
  label(&window, "fitsWell", QStringLiteral("Fits"), QRect(10, 260, 300, 40), false);
  ShowNow(window);

  const std::vector<std::string> faults = traytest::ClippedTexts(window);
  auto reported = [&](const std::string& start, const std::string& part) {
    for (const std::string& f : faults)
      if (f.rfind(start, 0) == 0 && f.find(part) != std::string::npos) return true;
    return false;
  };
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(reported("tooNarrowButton", ": needs ")) << all;
  EXPECT_TRUE(reported("tooLowLabel", " lines), has ")) << all;
  EXPECT_TRUE(reported("cutByPanel", "cut by panel")) << all;
  EXPECT_TRUE(reported("overA and overB", "their texts overlap")) << all;
  EXPECT_FALSE(reported("fitsWell", "")) << all;
  EXPECT_EQ(faults.size(), 4u) << all;
}

TEST_F(TextFitTest, SettingsDialogEveryPageAndAfterEachChangeOfLanguage) {
  traytest::FakeService service;
  traytest::RecordingTray trayBackend;
  traytest::FakeAutostart autostart;
  traytest::NoShellFolder shellFolder;
  tray::SettingDlgOptions options;
  traytest::FillDialogOptions(options, &service, &shell, &trayBackend, &autostart, &shellFolder);
  languages->SetLanguage(1);
  tray::CSettingDlg dlg(options);
  QCoreApplication::processEvents();
  dlg.LoginWindow()->hide();
  dlg.ShowAccount(QStringLiteral("someone.with.a.long.name@tirvan.com"));

  QImage englishPage;  // the settings page below the tabs, as English first showed it
  auto pages = [&](int language) {
    std::vector<std::string> geometry;
    for (int page : {tray::CSettingDlg::kPageAccount, tray::CSettingDlg::kPageShares,
                     tray::CSettingDlg::kPageTransLog, tray::CSettingDlg::kPageSettings}) {
      dlg.SelectPage(page);
      // A data folder as long as a real one: its start shows whole in the field.
      if (page == tray::CSettingDlg::kPageSettings) dlg.SettingsPage()->SetDataFolder(home + QStringLiteral("/Tirvan"));
      Check(dlg, "settings_page" + std::to_string(page));
      if (page == tray::CSettingDlg::kPageSettings) {
        // The field lies above the footer band, and tells its whole folder.
        QLineEdit* field = dlg.SettingsPage()->DataFolderField();
        EXPECT_LE(field->mapTo(&dlg, QPoint(0, field->height())).y(), dlg.height() - 46);
        EXPECT_EQ(field->toolTip(), home + QStringLiteral("/Tirvan"));
      }
      if (page == tray::CSettingDlg::kPageSettings && language == 1) {
        const QImage now = dlg.grab(QRect(0, 187, dlg.width(), dlg.height() - 187)).toImage();
        if (englishPage.isNull()) {
          englishPage = now;
        } else {
          EXPECT_TRUE(now == englishPage) << "the English settings page drawn otherwise after a change of language";
          now.save(traytest::ShotPath(QStringLiteral("fit-settings_page3_en_again.png")));
        }
      }
      for (std::string& g : traytest::Geometries(dlg)) geometry.push_back(std::to_string(page) + " " + g);
    }
    return geometry;
  };
  ShowNow(dlg);
  const std::vector<std::string> english = pages(1);
  // Chosen in the combo as the user chooses, there and back again.
  for (int language : {0, 2, 1}) {
    SCOPED_TRACE(kLanguageNames[language]);
    dlg.OnCbnSelchangeLanguage(language);
    ASSERT_EQ(languages->GetLanguage(), language);
    const std::vector<std::string> geometry = pages(language);
    if (language == 1) {
      EXPECT_EQ(geometry, english) << "English laid out otherwise after a change of language";
    }
  }
  dlg.hide();
}

TEST_F(TextFitTest, LoginSwitchAccountAndMessageBoxes) {
  InEveryLanguage([&] {
    {
      tray::CLoginDlg login(&shell);
      Check(login, "login");
      login.AccountEdit()->setText(QStringLiteral("demo@tirvan.com"));
      Check(login, "login_filled");
    }
    {
      tray::CSwitchAccountDlg question;
      Check(question, "switch_account");
    }
    struct Box {
      int type;
      const char* key;
      const char* shot;
      const char* detail;  // the service manager's words under the message, when any
    };
    const Box boxes[] = {
        {tray::skin::kMessageBoxOk, "MSGBOX_NOACCOUNT", "message_box_0", nullptr},
        {tray::skin::kMessageBoxOkCancel, "MSGBOX_LOGIOUTUSER", "message_box_1", nullptr},
        {tray::skin::kMessageBoxYesNo, "MSGBOX_MOVEEXISTS", "message_box_4", nullptr},
        // What a log-on meets when the service cannot be found, started, reached or controlled.
        {tray::skin::kMessageBoxOk, "MSGBOX_SERVICENOTFOUND", "message_box_service_not_found",
         "service \"Tirvan\" is not installed (state directory /var/lib/tirvan/scm)"},
        {tray::skin::kMessageBoxOk, "MSGBOX_SERVICESTARTFAIL", "message_box_service_start_fail",
         "service \"Tirvan\" stopped during start-up (exit code 4126)"},
        {tray::skin::kMessageBoxOk, "MSGBOX_SERVICENOANSWER", "message_box_service_no_answer", nullptr},
        {tray::skin::kMessageBoxOk, "MSGBOX_SERVICEFAIL", "message_box_service_fail",
         "cannot open the lock file /var/lib/tirvan/scm/.lock: Permission denied"},
        {tray::skin::kMessageBoxOk, "MSGBOX_SHARESFAIL", "message_box_shares_fail", nullptr},
        // A Move while the previous one still finishes.
        {tray::skin::kMessageBoxOk, "MSGBOX_MOVEBUSY", "message_box_move_busy", nullptr},
        // A Cancel once the service has been told of the new folder.
        {tray::skin::kMessageBoxOk, "MSGBOX_MOVETOLD", "message_box_move_told", nullptr},
        // A data folder picked in a folder of the system.
        {tray::skin::kMessageBoxOk, "MSGBOX_MOVESYSTEM", "message_box_move_system", "/dev/shm/photos"},
        // What the first-run wizard's finish meets when the service cannot be used.
        {tray::skin::kMessageBoxOk, "MSGBOX_WIZARDSERVICENOTFOUND", "message_box_wizard_service_not_found",
         "service \"Tirvan\" is not installed (state directory /var/lib/tirvan/scm)"},
        {tray::skin::kMessageBoxOk, "MSGBOX_WIZARDSERVICESTARTFAIL", "message_box_wizard_service_start_fail",
         "service \"Tirvan\" stopped during start-up (exit code 4126)"},
        {tray::skin::kMessageBoxOk, "MSGBOX_WIZARDSERVICEFAIL", "message_box_wizard_service_fail",
         "cannot open the lock file /var/lib/tirvan/scm/.lock: Permission denied"},
        // What a second start says where the running copy's window does not come forward.
        {tray::skin::kMessageBoxOk, "MSGBOX_ONEMORESTART", "message_box_second_start_tray", nullptr},
        {tray::skin::kMessageBoxOk, "MSGBOX_ONEMORESTARTBUSY", "message_box_second_start_busy", nullptr},
        {tray::skin::kMessageBoxOk, "MSGBOX_ONEMORESTARTNOANSWER", "message_box_second_start_no_answer", nullptr},
    };
    for (const Box& b : boxes) {
      tray::CDiyMessageBox box(languages.get(), languages->GetString("MESSAGEBOX", b.key),
                               languages->GetString("UI", "DIALOG_TITLE"), b.type);
      if (b.detail) box.SetDetails({QString::fromUtf8(b.detail)});
      Check(box, b.shot);
    }
    // A start that failed with the service's own last error and its log, at Log in and at
    // the wizard's finish.
    tray::ServiceProblem failed;
    failed.kind = tray::ServiceProblem::Kind::kStartFailed;
    failed.lastError = QStringLiteral("cannot open the database /opt/a-rather-long-install-root/etc/Tirvan.db: database is locked");
    failed.log = QStringLiteral("/opt/tirvan/log/Log.txt");
    for (const char* key : {"MSGBOX_SERVICESTARTFAIL", "MSGBOX_WIZARDSERVICESTARTFAIL"}) {
      const tray::ServiceProblemMessage m = tray::ServiceProblemText(failed, *languages.get(), key);
      tray::CDiyMessageBox box(languages.get(), m.text, languages->GetString("UI", "DIALOG_TITLE"), 0);
      box.SetDetails(m.details);
      Check(box, std::string("service_last_error_") + key);
    }
    // A start of the service at the program's start that failed: the taken port, the cause
    // from the log, or the log alone.
    const tray::StartFailure starts[] = {
        {4130, QStringLiteral("the local server cannot listen on port 65535."), QStringLiteral("/opt/tirvan/log/Log.txt"), 65535},
        {4108, failed.lastError, QStringLiteral("/opt/a-rather-long-install-root/log/Log.txt"), 0},
        {1067, QString(), QString(), 0},
    };
    for (const tray::StartFailure& f : starts) {
      const tray::ServiceProblemMessage m = tray::StartFailureText(f, *languages.get());
      tray::CDiyMessageBox box(languages.get(), m.text, languages->GetString("UI", "DIALOG_TITLE"), 0);
      box.SetDetails(m.details);
      Check(box, "service_start_failed_" + std::to_string(f.exitCode));
    }
  });
}

TEST_F(TextFitTest, WizardEveryStep) {
  InEveryLanguage([&] {
    tray::CWizardDlg wizard(nullptr, &shell, nullptr);
    wizard.OnInitDialog();
    for (int step = 1; step <= 3; ++step) {
      wizard.ShowStep(step);
      Check(wizard, "wizard_step" + std::to_string(step));
    }
  });
}

TEST_F(TextFitTest, UpdateDialogsAboutHotspotAndDeviceLogin) {
  InEveryLanguage([&] {
    {
      tray::CUpdateDlg notes(nullptr, 200);
      notes.OnInitDialog();  // labels the controls; the notes cannot be had here
      Check(notes, "update_notes");
    }
    {
      tray::CUpdateNoticeDlg question(QStringLiteral("10.20.300.4000"), store.get());
      question.OnInitDialog();
      Check(question, "update_question");
    }
    {
      tray::CAboutDlg about(&shell, QStringLiteral("10.20.300.4000"));
      about.OnInitDialog();
      Check(about, "about", [&](const QWidget& w, traytest::ShownText& s) {
        if (&w != about.Link()) return false;
        s = {about.LinkText(), std::nullopt, w.rect(), Qt::AlignCenter, false};
        return true;
      });
    }
    {
      FixedProbe probe;
      IdleNetwork network;
      for (bool found : {true, false}) {
        network.found = found;
        tray::CApDlg hotspot(probe, network, store.get());
        Check(hotspot, found ? "hotspot" : "hotspot_no_tool");
      }
    }
    {
      tray::DeviceLoginInfo info{};
      std::strcpy(info.sender, "Anna's phone with a long name");
      std::strcpy(info.network, "home-network-5G");
      info.id = 1;
      tray::CConnectDlg question(info);
      question.OnInitDialog();
      Check(question, "device_login");
    }
  });
}

TEST_F(TextFitTest, DataFolderMoveDialogAndItsMessages) {
  traytest::FakeService service;
  traytest::NoShellFolder shellFolder;
  tray::RealFileOps files;
  InEveryLanguage([&] {
    tray::DataFolderContext context{service, *languages.get(), files, shellFolder};
    {
      tray::CMoveDlg dlg(context, QStringLiteral("/nowhere/a"), QStringLiteral("/nowhere/b"), {});
      dlg.Counters().filesDone = 1234;
      dlg.Counters().filesTotal = 56789;
      dlg.Counters().bytesDone = int64_t{3} << 30;
      dlg.Counters().bytesTotal = int64_t{700} << 30;
      dlg.Refresh();
      Check(dlg, "move_copying");
      // Files that arrived in the old folder after the count.
      dlg.Counters().filesDone = 11030;
      dlg.Counters().filesTotal = 11017;
      dlg.Counters().bytesDone = (int64_t{2} << 30) + 4096;
      dlg.Counters().bytesTotal = int64_t{2} << 30;
      dlg.Refresh();
      Check(dlg, "move_copying_arrivals");
      dlg.Counters().stage = tray::MoveCounters::kFinishing;
      dlg.CancelButton()->SetButtonText(languages->GetString("UI", "MSGBOX_BUTTON_OK"));
      dlg.Refresh();
      Check(dlg, "move_finishing");
    }
    // The files that stayed in the old folder (more than are named), and a rename the
    // service did not answer about.
    tray::DataFolderResult left;
    left.messageKey = QStringLiteral("MSGBOX_MOVELEFT");
    left.detail = QStringLiteral("/home/anna/Documents/Tirvan");
    for (int i = 1; i <= 7; ++i) left.left << QStringLiteral("Music/Album %1/mix.mp3").arg(i);
    tray::DataFolderResult unanswered;
    unanswered.messageKey = QStringLiteral("MSGBOX_MOVEUNANSWERED");
    unanswered.detail = QStringLiteral("/media/anna/disk/Tirvan");
    unanswered.unanswered = true;
    // The wizard's data folder that the service did not take while there was none before.
    tray::DataFolderResult notTaken;
    notTaken.messageKey = QStringLiteral("MSGBOX_DATAFOLDERNOTSET");
    notTaken.detail = QStringLiteral("/home/anna/Tirvan");
    // Files that changed or were still written while the move ran, and an unconfirmed
    // rename whose two ends both hold files.
    tray::DataFolderResult stayed = left;
    stayed.messageKey = QStringLiteral("MSGBOX_MOVESTAYED");
    tray::DataFolderResult apart;
    apart.messageKey = QStringLiteral("MSGBOX_MOVERENAMEDAPART");
    apart.detail = QStringLiteral("/media/anna/disk/Tirvan");
    apart.left << QStringLiteral("Pictures/2026/holiday.jpg");
    // A copy the service did not take that keeps a file saved into it; links that still
    // point into the old folder.
    tray::DataFolderResult copyStayed = apart;
    copyStayed.messageKey = QStringLiteral("MSGBOX_MOVECOPYSTAYED");
    tray::DataFolderResult links = apart;
    links.messageKey = QStringLiteral("MSGBOX_MOVELINKS");
    links.left = QStringList{QStringLiteral("Documents/latest -> /home/anna/Documents/Tirvan/Documents/2026")};
    // A copy the service said nothing about: both folders stay, each named.
    tray::DataFolderResult unknown;
    unknown.messageKey = QStringLiteral("MSGBOX_MOVECOPYUNANSWERED");
    unknown.detail = QStringLiteral("/home/anna/Documents/Tirvan\n/media/anna/disk/Tirvan");
    unknown.unknown = true;
    for (const auto& [name, result] : {std::pair{"move_left", &left}, std::pair{"move_unanswered", &unanswered},
                                       std::pair{"data_folder_not_set", &notTaken}, std::pair{"move_stayed", &stayed},
                                       std::pair{"move_renamed_apart", &apart}, std::pair{"move_copy_stayed", &copyStayed},
                                       std::pair{"move_links", &links}, std::pair{"move_copy_unanswered", &unknown}}) {
      const tray::MoveMessage m = tray::MoveResultMessage(*languages.get(), *result);
      tray::CDiyMessageBox box(languages.get(), m.text, languages->GetString("UI", "DIALOG_TITLE"), 0);
      box.SetDetails(m.details);
      Check(box, name);
      for (QLineEdit* field : box.Details()) EXPECT_FALSE(field->text().isEmpty());
    }
  });
}

}  // namespace
