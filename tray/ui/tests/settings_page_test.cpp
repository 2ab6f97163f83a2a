// The settings page in the settings dialog, offscreen with the real language files: the
// controls and their texts in each language, the combo's order, the tray menus' texts,
// the tab re-reading the autostart entry and the data folder, the autostart box with OK
// and Cancel, a language chosen in the combo renaming the data folder's sub-folders, the
// language restored at the next start, and an exit that renames nothing.
#include "hermetic.h"
#include "settings_page.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

#include "color_combobox.h"
#include "dialog_options.h"
#include "diy_menu.h"
#include "diy_static.h"
#include "fake_autostart.h"
#include "fake_service.h"
#include "login_dlg.h"
#include "message_box.h"
#include "no_shell_folder.h"
#include "pictures.h"
#include "queued_picker.h"
#include "qt_app.h"
#include "recording_shell.h"
#include "recording_tray.h"
#include "setting_dlg.h"
#include "settings_store.h"
#include "skin_buttons.h"

namespace {

// The language's own text of a key, from the shipped file.
QString Text(const char* section, const char* key) {
  // Text reads from the shared language store, so it returns the key's string in whichever
  // language SetLanguage last set; the tests call it after each switch and compare the controls
  // against it.
  tray::LanguagesRef store;
  return store->GetString(section, key);
}

template <typename T>
T* Control(QWidget& dlg, int id) {
  // Controls are looked up by an object name equal to their decimal id, so Control<T>(dlg, 1053)
  // finds the child named "1053". As with Qt's findChild, it returns null when no child of type T
  // has that name.
  return dlg.findChild<T*>(QString::number(id));
}

// A choice in the combo's list, as the user makes it.
void Choose(tray::CColorCombobox* combo, int index) {
  combo->setCurrentIndex(index);
  // setCurrentIndex alone does not emit activated, which Qt sends only on a user's choice, so the
  // signal is emitted by hand to run the dialog's handler.
  emit combo->activated(index);
  QApplication::processEvents();
  // Two passes of the event loop let events posted by the handler, and any they post in turn, be
  // handled before the caller checks.
  QApplication::processEvents();
}

// Each test gets a fresh temporary folder, a file-backed settings store and recording
// collaborators that reach the dialog through options.
class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language files are loaded from the build's binary folder, and TearDown forgets them
    // again.
    traytest::UseShippedLanguages(QStringLiteral(TIRVAN_TRAY_BIN_DIR));
    store = std::make_unique<tray::FileSettingsStore>(m_dir.filePath(QStringLiteral("config/settings.ini")));
    // CreateKey must succeed before any value can be written to the file.
    ASSERT_TRUE(store->CreateKey());
    ASSERT_TRUE(store->SetDword(QStringLiteral("SetupWizard"), 1));  // the first-run wizard ran
    // The store is registered globally so the dialog reads and writes its values there; TearDown
    // unregisters it before the member is destroyed.
    tray::SetSettingsStore(store.get());
    // This is the result the service gives to default-share requests; those requests are still
    // recorded in setDefShare.
    service.setDefShareResult = 0;
    traytest::FillDialogOptions(options, &service, &shell, &trayBackend, &autostart, &shellFolder);
    // "/opt/" has 5 characters, so with 195 't' characters the path has exactly 200; the autostart
    // test checks that all 200 are written, with nothing cut.
    options.programPath = QStringLiteral("/opt/") + QString(195, QLatin1Char('t'));
    // The data folder is base + "/Tirvan", and the page's field shows base itself.
    base = m_dir.filePath(QStringLiteral("home"));
  }
  void TearDown() override {
    tray::SetSettingsStore(nullptr);
    traytest::ForgetLanguages();
  }
  std::unique_ptr<tray::CSettingDlg> Open() {
    auto dlg = std::make_unique<tray::CSettingDlg>(options);
    // Work queued while the dialog is built runs here. The login window is then hidden so that
    // only the settings dialog remains on screen.
    QCoreApplication::processEvents();
    dlg->LoginWindow()->hide();
    return dlg;
  }
  QString Folder(const QString& name) const { return base + QStringLiteral("/Tirvan/") + name; }
  // Creates the four default share folders, named in the given language, each with a kept.txt that
  // holds its key. A rename can then be traced by the file's content. The language in force is put
  // back at the end.
  void MakeFolders(int language) {
    tray::LanguagesRef l;
    const int before = l->GetLanguage();
    l->SetLanguage(language);
    for (const char* key : {"SHARE_PICTURE", "SHARE_MUSIC", "SHARE_AUDIO", "SHARE_DOCUMENT"}) {
      const QString folder = Folder(l->GetString("DEFAULTSHARE", key));
      ASSERT_TRUE(QDir().mkpath(folder));
      QFile f(folder + QStringLiteral("/kept.txt"));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(key);
    }
    l->SetLanguage(before);
  }
  QStringList FoldersOnDisk() const {
    // Sorted by name, so the comparisons do not depend on the order the file system lists entries
    // in.
    return QDir(base + QStringLiteral("/Tirvan")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  }

  QTemporaryDir m_dir;
  std::unique_ptr<tray::FileSettingsStore> store;
  traytest::FakeService service;
  traytest::RecordingShell shell;
  traytest::RecordingTray trayBackend;
  traytest::FakeAutostart autostart;
  traytest::NoShellFolder shellFolder;
  tray::SettingDlgOptions options;
  QString base;
};

TEST_F(SettingsPageTest, ThePageShowsItsTextsInEachLanguageAndTheCombosOrderNeverChanges) {
  auto dlg = Open();
  dlg->ShowSettings();
  // Clicking the 1048 tab brings the settings page; the next line asserts this.
  Control<tray::CSettingButton>(*dlg, 1048)->click();
  ASSERT_EQ(dlg->CurrentPage(), tray::CSettingDlg::kPageSettings);
  auto* combo = Control<tray::CColorCombobox>(*dlg, 1053);
  ASSERT_TRUE(combo);
  const char* names[] = {"ChineseSimplified", "English", "ChineseTrad"};
  tray::LanguagesRef l;
  // Languages 1, 0 and 2 in turn, with names indexed by the language number, so names[1] is
  // "English".
  for (int language : {1, 0, 2}) {
    SCOPED_TRACE(names[language]);
    l->SetLanguage(language);
    // Right after SetLanguage all three flags are expected to be false. The texts are applied only
    // later: the menus' texts after one event-loop pass, the page's at its next paint.
    EXPECT_FALSE(dlg->Flags().textsApplied || dlg->Flags().menuTextsApplied || dlg->Flags().rClickChecked);
    QTest::qWait(1);  // the menus follow at once, the page at its paint
    EXPECT_TRUE(dlg->Flags().menuTextsApplied);
    dlg->repaint();
    EXPECT_TRUE(dlg->Flags().textsApplied);

    const QStringList rows{combo->RowText(0), combo->RowText(1), combo->RowText(2)};
    EXPECT_EQ(combo->count(), 3);
    // Each language is listed in its own name, in a fixed order in every language. The row index
    // is the language number, as the currentIndex check on the next line shows.
    EXPECT_EQ(rows, (QStringList{QStringLiteral("简体中文"), QStringLiteral("English"), QStringLiteral("繁體中文")}));
    EXPECT_EQ(combo->currentIndex(), language);
    struct Label {
      int id;
      const char* key;
    };
    for (const Label& c : {Label{1078, "SETTING_STATIC_SETTING1"}, Label{1079, "SETTING_STATIC_START"},
                           Label{1051, "SETTING_STATIC_LANGUAGESET"}, Label{1084, "SETTING_STATIC_SETTING2"},
                           Label{1054, "SETTING_STATIC_DATAFOLDER"}}) {
      auto* label = Control<tray::CDiyStatic>(*dlg, c.id);
      ASSERT_TRUE(label) << c.id;
      EXPECT_EQ(label->text(), Text("UI", c.key)) << c.id;
      // The non-empty check keeps a key that is missing from the file from passing merely because
      // both sides are empty.
      EXPECT_FALSE(label->text().isEmpty()) << c.id;
      EXPECT_TRUE(label->isVisible()) << c.id;
    }
    auto* box = Control<tray::CColorButton>(*dlg, 1050);
    // Trimmed, because the box's text may carry spacing around the shipped string.
    EXPECT_EQ(box->ButtonText().trimmed(), Text("UI", "SETTING_CHECKBOX_AUTOSTART"));
    auto* move = Control<tray::CColorButton>(*dlg, 1055);
    EXPECT_EQ(move->ButtonText(), Text("UI", "SETTING_BUTTON_MOVEFOLDER"));
    // The tooltip is the two help strings joined with nothing between them.
    EXPECT_EQ(move->toolTip(), Text("UI", "SETTING_HELP") + Text("UI", "SETTING_HELP2"));
    EXPECT_EQ(Control<tray::CSettingButton>(*dlg, 1048)->ButtonText(), Text("UI", "SETTING_BUTTON_SETTING"));
    EXPECT_EQ(Control<tray::CSettingButton>(*dlg, 1049)->ButtonText(), Text("UI", "SETTING_BUTTON_SHARE"));
    // The language's fonts: the labels in the status face, the combo and the field in the edit face.
    tray::FontRec status = *l->GetFont("FONT_SETTING_STATUS");
    EXPECT_EQ(Control<QWidget>(*dlg, 1078)->font().family(), status.face);
    EXPECT_EQ(Control<QWidget>(*dlg, 1025)->font().family(), l->GetFont("FONT_SETTING_EDIT")->face);
    EXPECT_EQ(combo->font().family(), l->GetFont("FONT_SETTING_EDIT")->face);

    dlg->ApplyDataFolder((base + QStringLiteral("/Tirvan")).toStdString());
    // Switching away with 1138 and back with 1048 makes the page re-read the data folder before
    // the screenshot.
    Control<tray::CSettingButton>(*dlg, 1138)->click();
    Control<tray::CSettingButton>(*dlg, 1048)->click();
    dlg->grab().save(traytest::ShotPath(QStringLiteral("settings_page_%1.png")).arg(QLatin1String(names[language])));
  }
  // Leaves language 1, English by the names table, in force for the tests that follow.
  l->SetLanguage(1);
}

TEST_F(SettingsPageTest, TheTrayMenusCarryTheirTextsAndSeparatorsInEachLanguage) {
  auto dlg = Open();
  auto* on = dlg->findChild<tray::CDiyMenu*>(QStringLiteral("139"));
  auto* off = dlg->findChild<tray::CDiyMenu*>(QStringLiteral("145"));
  ASSERT_TRUE(on && off);
  struct Item {
    unsigned command;
    const char* key;
    bool inOff;
  };
  // Each command, its text key, and whether the second menu has it as well; inOff false means it
  // must be absent there.
  const Item items[] = {{32787, "TRAYMENU_EXIT", true},       {32827, "TRAYMENU_AP", true},
                        {32788, "TRAYMENU_CHANGACCOUNT", false}, {32784, "TRAYMENU_SHAREMANAGE", false},
                        {32806, "TRAYMENU_ABOUT", true},      {32810, "TRAYMENU_OPENFOLDER", true},
                        {32817, "TRAYMENU_DOWNLOAD", true},   {32818, "TRAYMENU_HELP", true},
                        {32822, "TRAYMENU_FEEFBACK", true},   {32816, "TRAYMENU_MOBILE_OUTLINE", true},
                        {32786, "TRAYMENU_UPDATE", true}};
  tray::LanguagesRef l;
  for (int language : {0, 2, 1}) {
    SCOPED_TRACE(language);
    l->SetLanguage(language);
    // The right-click handler applies the menus' texts before anything else, which the flag
    // confirms.
    dlg->OnTrayActivated(tray::TrayActivation::RightClick);  // what a right-click does first
    EXPECT_TRUE(dlg->Flags().menuTextsApplied);
    for (const Item& item : items) {
      EXPECT_EQ(on->ItemText(item.command), Text("UI", item.key)) << item.key;
      EXPECT_FALSE(on->ItemText(item.command).isEmpty()) << item.key;
      // Presence in the second menu must match inOff exactly: no item may be missing and none may
      // be extra.
      EXPECT_EQ(off->Action(item.command) != nullptr, item.inOff) << item.key;
      if (item.inOff) {
        EXPECT_EQ(off->ItemText(item.command), Text("UI", item.key)) << item.key;
      }
    }
    // Command 32816 is present but disabled in both menus.
    EXPECT_FALSE(on->Action(32816)->isEnabled());
    EXPECT_FALSE(off->Action(32816)->isEnabled());
    for (auto [menu, positions] : {std::pair{on, std::vector<int>{3, 6, 9, 12, 14}},
                                   std::pair{off, std::vector<int>{2, 5, 8, 11}}}) {
      // The device-login row and its separator at the top show only while a question waits.
      QList<QAction*> actions = menu->actions();
      // With the device-login row and its separator removed, the positions stay the same whether
      // or not a question is waiting.
      actions.removeIf([&](QAction* a) {
        return a == menu->Action(tray::CSettingDlg::kCmdDeviceLogin) ||
               a->objectName() == QLatin1String("deviceLoginSeparator");
      });
      int separators = 0;
      for (QAction* a : actions) separators += a->isSeparator();
      // The count must equal the number of positions, so no separator exists beyond the listed
      // ones.
      EXPECT_EQ(separators, static_cast<int>(positions.size()));
      for (int p : positions) {
        // ASSERT stops the test before an out-of-range index.
        ASSERT_LT(p, actions.size());
        EXPECT_TRUE(actions[p]->isSeparator()) << p;
        EXPECT_FALSE(actions[p]->isEnabled()) << p;
        EXPECT_EQ(actions[p]->text(), QStringLiteral("-"));
      }
    }
  }
}

TEST_F(SettingsPageTest, TheTabReReadsTheEntryAndTheFolderAndTheBoxIsAppliedByOkOnly) {
  auto dlg = Open();
  dlg->ApplyDataFolder((base + QStringLiteral("/Tirvan")).toStdString());
  // The page exists from this call on but stays hidden until its tab is shown.
  auto* page = dlg->SettingsPage();  // made when first needed
  auto* tab = Control<tray::CSettingButton>(*dlg, 1048);
  auto* box = Control<tray::CColorButton>(*dlg, 1050);
  auto* field = Control<QLineEdit>(*dlg, 1025);
  EXPECT_FALSE(page->isVisible());
  dlg->ShowSettings();
  tab->click();
  EXPECT_TRUE(page->isVisible());
  EXPECT_FALSE(Control<QWidget>(*dlg, 1135)->isVisible());  // the account page's button
  EXPECT_EQ(dlg->Page(), 1);  // the face frames the field
  EXPECT_FALSE(box->isChecked());
  // The field shows base, the parent of the Tirvan folder, and it cannot be edited.
  EXPECT_EQ(field->text(), base);
  EXPECT_TRUE(field->isReadOnly());

  // The entry appears behind the page's back: the tab shows it the next time it opens.
  autostart.enabled = true;
  tab->click();  // already selected: nothing
  EXPECT_FALSE(box->isChecked());
  // Leaving with 1138 returns the dialog to page 0. The next tab click re-reads the entry, so the
  // box now shows it.
  Control<tray::CSettingButton>(*dlg, 1138)->click();
  EXPECT_FALSE(page->isVisible());
  EXPECT_EQ(dlg->Page(), 0);
  tab->click();
  EXPECT_TRUE(box->isChecked());

  // Untick + OK deletes; tick + OK writes the whole path; tick + Cancel + OK writes nothing.
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_TRUE(dlg->AutoStart().Changed());
  EXPECT_TRUE(dlg->ApplyAutoStartIfChanged());
  EXPECT_EQ(autostart.removed, 1);
  // Ticking again and applying writes the entry once, holding the whole 200-character program
  // path.
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_TRUE(dlg->ApplyAutoStartIfChanged());
  ASSERT_EQ(autostart.written.size(), 1);
  EXPECT_EQ(autostart.written[0].size(), 200);
  EXPECT_EQ(autostart.written[0], options.programPath);
  QTest::mouseClick(box, Qt::LeftButton);  // untick
  // Cancel sets the box back to what the entry holds, so the untick is dropped.
  dlg->CancelAutoStart();
  EXPECT_TRUE(box->isChecked());  // the box shows the entry again
  // Apply still returns true here, yet nothing is removed: removed stays 1 and the entry stays
  // enabled.
  EXPECT_TRUE(dlg->ApplyAutoStartIfChanged());
  EXPECT_EQ(autostart.removed, 1);
  EXPECT_TRUE(autostart.enabled);
}

TEST_F(SettingsPageTest, ALanguageChosenInTheComboRenamesTheFoldersAndIsKeptForTheNextStart) {
  // The folders start under their English names.
  MakeFolders(tray::kLanguageEnglish);
  auto dlg = Open();
  dlg->ApplyDataFolder((base + QStringLiteral("/Tirvan")).toStdString());
  dlg->ShowSettings();
  Control<tray::CSettingButton>(*dlg, 1048)->click();
  auto* combo = Control<tray::CColorCombobox>(*dlg, 1053);
  // The combo index doubles as the language number, so choosing index kLanguageChineseTrad selects
  // that language.
  Choose(combo, tray::kLanguageChineseTrad);

  tray::LanguagesRef l;
  EXPECT_EQ(l->GetLanguage(), tray::kLanguageChineseTrad);
  EXPECT_EQ(FoldersOnDisk(), (QStringList{QStringLiteral("圖片"), QStringLiteral("影片"), QStringLiteral("文件"),
                                          QStringLiteral("音樂")}));
  QFile kept(Folder(QStringLiteral("影片")) + QStringLiteral("/kept.txt"));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  // The file that was written under SHARE_AUDIO now sits in 影片, showing that the folder was
  // renamed with its content, not recreated.
  EXPECT_EQ(kept.readAll(), "SHARE_AUDIO");
  // The service is told the new default folders once, with the video path pointing at the renamed
  // folder.
  ASSERT_EQ(service.setDefShare.size(), 1u);
  EXPECT_EQ(service.setDefShare[0].video, Folder(QStringLiteral("影片")).toStdString());
  // The chosen language's number, 2, is stored as the language value.
  EXPECT_EQ(store->GetDword(QLatin1String(tray::kLanguageValue)), 2u);
  dlg->repaint();
  // After the repaint the label carries the new language's text.
  EXPECT_EQ(Control<tray::CDiyStatic>(*dlg, 1051)->text(), QStringLiteral("語言"));

  // The next start comes up in that language, not the system's.
  dlg.reset();
  // English is set by hand before reopening, so the check that follows proves that the stored
  // value wins at start.
  l->SetLanguage(tray::kLanguageEnglish);
  dlg = Open();
  EXPECT_EQ(l->GetLanguage(), tray::kLanguageChineseTrad);
  dlg->SettingsPage();  // the page is made when first needed, in the language in force
  EXPECT_EQ(Control<tray::CDiyStatic>(*dlg, 1051)->text(), QStringLiteral("語言"));
  // The combo reopens on the stored language's row.
  EXPECT_EQ(Control<tray::CColorCombobox>(*dlg, 1053)->currentIndex(), tray::kLanguageChineseTrad);

  // Exit keeps the language and the folders' names, and tells the service nothing.
  const QStringList before = FoldersOnDisk();
  dlg->ApplyDataFolder((base + QStringLiteral("/Tirvan")).toStdString());
  // Exit must leave the language, the folder names and the service's call count as they were
  // before it.
  dlg->OnExit();
  EXPECT_EQ(l->GetLanguage(), tray::kLanguageChineseTrad);
  EXPECT_EQ(FoldersOnDisk(), before);
  EXPECT_EQ(service.setDefShare.size(), 1u);
  // Puts English back for the tests that follow.
  l->SetLanguage(tray::kLanguageEnglish);
}

TEST_F(SettingsPageTest, ATakenFolderNameIsShownToTheUserAndNothingIsLost) {
  MakeFolders(tray::kLanguageEnglish);
  // A folder with the name that Music would be renamed to already exists and holds a file, so that
  // one rename collides.
  ASSERT_TRUE(QDir().mkpath(Folder(QStringLiteral("音乐"))));
  QFile theirs(Folder(QStringLiteral("音乐")) + QStringLiteral("/theirs.mp3"));
  ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
  theirs.close();
  auto dlg = Open();
  dlg->ApplyDataFolder((base + QStringLiteral("/Tirvan")).toStdString());
  QString shown;
  // The zero-delay timer fires inside the event loop of the modal box that the handler opens. It
  // reads the box's text and accepts it so that the handler can return. If no box is open, shown
  // stays empty and the checks below fail.
  QTimer::singleShot(0, dlg.get(), [&] {
    auto* box = qobject_cast<tray::CDiyMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    shown = box->Label()->text();
    box->accept();
  });
  dlg->OnCbnSelchangeLanguage(tray::kLanguageChineseSimplified);
  // The message opens with the shipped failure text and names the folder that could not be
  // renamed.
  EXPECT_TRUE(shown.startsWith(Text("MESSAGEBOX", "MSGBOX_RENAMEFOLDERFAIL"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(Folder(QStringLiteral("Music")))) << shown.toStdString();
  // The colliding folder keeps its files, the existing folder is left untouched, and the other
  // folders are still renamed.
  EXPECT_TRUE(QFile::exists(Folder(QStringLiteral("Music")) + QStringLiteral("/kept.txt")));
  EXPECT_TRUE(QFile::exists(Folder(QStringLiteral("音乐")) + QStringLiteral("/theirs.mp3")));
  EXPECT_TRUE(QFile::exists(Folder(QStringLiteral("图片")) + QStringLiteral("/kept.txt")));
  tray::LanguagesRef l;
  l->SetLanguage(tray::kLanguageEnglish);
}

// A data folder picked where no move may go is refused with a box that says why and names
// the choice; a cancelled picker says nothing.
TEST_F(SettingsPageTest, APickedDataFolderThatIsRefusedIsExplainedInABox) {
  traytest::QueuedPicker picker;
  // The picker is set before Open so that the dialog uses it; its answers are queued and taken in
  // order.
  options.folderPicker = &picker;
  auto dlg = Open();
  dlg->ApplyDataFolder((base + QStringLiteral("/Tirvan")).toStdString());
  struct Case {
    std::optional<QString> picked;
    const char* key;  // none: no box
  };
  // Two system places, one path inside the data folder, and a cancelled picker, given as nullopt.
  const Case cases[] = {
      {QStringLiteral("/dev/shm/photos"), "MSGBOX_MOVESYSTEM"},
      {QStringLiteral("/usr/local"), "MSGBOX_MOVESYSTEM"},
      {base + QStringLiteral("/Tirvan/Music"), "MSGBOX_MOVEINSIDE"},
      {std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picked.value_or(QStringLiteral("(cancelled)")).toStdString());
    // One answer is queued per case and taken by the single move below.
    picker.answers.push_back(c.picked);
    QStringList shown;
    QTimer poll;
    // A polling timer is used because the box runs its own modal loop while the move handler
    // waits. Each tick collects the label and the detail fields of a visible box, then accepts it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<tray::CDiyMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      shown << box->Label()->text();
      for (QLineEdit* field : box->Details()) shown << field->text();
      box->accept();
    });
    poll.start(10);
    dlg->OnBnClickedMoveDataFolder();
    poll.stop();
    if (c.key) {
      // The box shows the reason's text followed by the picked path as its only detail.
      EXPECT_EQ(shown, (QStringList{Text("MESSAGEBOX", c.key), *c.picked}));
    } else {
      EXPECT_TRUE(shown.isEmpty());
    }
    // After each refusal or cancel the field still shows base, so nothing was moved.
    EXPECT_EQ(dlg->DataFolderText(), base);
  }
}

}  // namespace
