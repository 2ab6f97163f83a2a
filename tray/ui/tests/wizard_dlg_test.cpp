// The first-run wizard: its steps as a person sees them (offscreen, in the three
// languages), the list with its buttons, the ways out; then the settings dialog running it
// once at the first start, with the real service and tirvan-central taking its choices.
#include "hermetic.h"
#include "wizard_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dialog_options.h"
#include "diy_static.h"
#include "fake_autostart.h"
#include "folder_picker.h"
#include "language_font.h"
#include "live_service.h"
#include "login_dlg.h"
#include "message_box.h"
#include "no_shell_folder.h"
#include "pictures.h"
#include "qt_app.h"
#include "queued_picker.h"
#include "recording_shell.h"
#include "recording_tray.h"
#include "recording_wizard_target.h"
#include "setting_dlg.h"
#include "settings_store.h"
#include "skin_buttons.h"
#include "support/temp_dir.h"
#include "system_harness.h"
#include "web_config.h"

namespace {

using Strings = std::vector<std::string>;

// Closes the next message box that opens, noting its text.
void CloseNextMessageBox(QString* text) {
  // The timer is made on the heap and deletes itself once it has handled a box. It polls every 10
  // ms because the box opens modally inside the click that caused it, which blocks the caller;
  // only a timer firing in the box's own loop can reach it. If no box ever opens, the timer keeps
  // polling.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, text] {
    // Any other modal window on top, or none, is skipped, and the next tick tries again.
    auto* box = qobject_cast<tray::CDiyMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    *text = box->Label()->text();
    // Accepting ends the box's exec, so the click that opened it can return.
    box->accept();
    poll->deleteLater();
  });
  poll->start(10);
}

// Each test gets its own temporary HOME and the shipped language files set to index 1, which these
// tests treat as English. The wizard's proposed paths therefore all lie under tmp and its texts
// can be compared with English strings.
class WizardDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    traytest::UseShippedLanguages(QStringLiteral(TIRVAN_TRAY_BIN_DIR));
    // SetLanguage is paired with Release so the fixture keeps no hold on the store that
    // GetLanguages handed out.
    tray::GetLanguages()->SetLanguage(1);
    tray::GetLanguages()->Release();
    home = QString::fromStdString(tmp.Sub("home"));
    tmp.MakeDir("home");
    // The old HOME is read before it is overwritten, so TearDown can put it back.
    oldHome = qEnvironmentVariable("HOME");
    ::setenv("HOME", home.toUtf8().constData(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome.toUtf8().constData(), 1);
    traytest::ForgetLanguages();
  }
  // Controls are found by object name, and the wizard names them by numeric id strings. A missing
  // id gives null.
  template <typename T>
  static T* Find(QWidget& w, const char* id) {
    return w.findChild<T*>(QLatin1String(id));
  }
  // Fourteen ids are checked, and those that exist and are visible are returned. Comparing the
  // whole set with an expected set catches both a missing control and an extra one on a step.
  static std::set<std::string> Shown(QWidget& w) {
    std::set<std::string> ids;
    for (const char* id : {"1036", "1145", "1146", "1143", "1025", "1028", "1033", "1034", "1035", "1076", "1064",
                           "1039", "1029", "1030"}) {
      QWidget* c = Find<QWidget>(w, id);
      if (c && c->isVisible()) ids.insert(id);
    }
    return ids;
  }
  // A hidden or disabled button would swallow the click, so both states are asserted first. An
  // ASSERT here only returns from this helper, and the test goes on with a recorded failure. The
  // real mouse event at the centre runs the button's own click handling.
  static void Click(QWidget& w, const char* id) {
    auto* b = Find<QAbstractButton>(w, id);
    ASSERT_TRUE(b) << id;
    ASSERT_TRUE(b->isVisible() && b->isEnabled()) << id;
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(b->width() / 2, b->height() / 2));
  }
  static int Rows(tray::CWizardDlg& dlg) { return dlg.FolderList()->topLevelItemCount(); }

  support::TempDir tmp;
  QString home, oldHome;
  // These doubles record what the wizard sends, which URLs it opens and which picker titles it
  // asks with; the picker also answers from its queued answers.
  traytest::RecordingWizardTarget target;
  traytest::RecordingShell shell;
  traytest::QueuedPicker picker;
};

TEST_F(WizardDlgTest, EachStepShowsItsControlsAndBackThenNextKeepsTheAddedRows) {
  tray::CWizardDlg dlg(&target, &shell, &picker);
  dlg.OnInitDialog();
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  using Ids = std::set<std::string>;
  EXPECT_EQ(Shown(dlg), (Ids{"1036", "1145", "1146", "1143", "1025", "1028", "1029"}));
  EXPECT_EQ(dlg.BackgroundImage(), tray::kWizardFaceStep1);
  EXPECT_EQ(Find<QLineEdit>(dlg, "1025")->text(), home);
  EXPECT_TRUE(Find<QLineEdit>(dlg, "1025")->isReadOnly());
  EXPECT_FALSE(Find<QWidget>(dlg, "1028")->isEnabled());
  // The label puts word joiners (U+2060) into the path, so they are removed before looking for the
  // home path.
  EXPECT_TRUE(Find<QLabel>(dlg, "1143")->text().remove(QChar(0x2060)).contains(home + QStringLiteral("/Tirvan")));
  EXPECT_EQ(dlg.StepPicture(), 361);

  // Next leads to step 2. The list starts with one row, the data folder, whose full path is in
  // column 1.
  Click(dlg, "1029");
  EXPECT_EQ(Shown(dlg), (Ids{"1036", "1033", "1034", "1035", "1039", "1029"}));
  EXPECT_EQ(dlg.BackgroundImage(), tray::kWizardFace);
  ASSERT_EQ(Rows(dlg), 1);
  EXPECT_EQ(dlg.FolderList()->topLevelItem(0)->text(1), home + QStringLiteral("/Tirvan"));
  EXPECT_FALSE(Find<QWidget>(dlg, "1035")->isEnabled());
  // The answer is queued before the click, and the browse takes it; column 0 of the new row shows
  // only the folder's last name.
  picker.answers = {home + QStringLiteral("/Photos")};
  Click(dlg, "1034");
  EXPECT_EQ(picker.titles.back(), QStringLiteral("Choose a folder to share"));
  ASSERT_EQ(Rows(dlg), 2);
  EXPECT_EQ(dlg.FolderList()->topLevelItem(1)->text(0), QStringLiteral("Photos"));

  Click(dlg, "1029");
  EXPECT_EQ(Shown(dlg), (Ids{"1036", "1076", "1064", "1039", "1030"}));
  // Two Backs lead to step 1 and two Nexts lead back to step 3; the added row must survive the
  // trip.
  Click(dlg, "1039");
  EXPECT_EQ(Rows(dlg), 2);
  Click(dlg, "1039");
  EXPECT_EQ(dlg.Logic().Step(), 1);
  Click(dlg, "1029");
  EXPECT_EQ(Rows(dlg), 2);  // the added folder is still listed, as it is still sent
  Click(dlg, "1029");
  Click(dlg, "1064");
  // The link opens through the shell double rather than a real browser, so its one recorded URL
  // can be compared.
  EXPECT_EQ(shell.urls, QStringList{dlg.LinkTarget()});
  EXPECT_TRUE(dlg.LinkTarget().endsWith(QStringLiteral("/download.html?L=en")));
  Click(dlg, "1030");
  // Finish sends both choices in order: the data folder, which is the plain home, then the one
  // added share.
  EXPECT_EQ(target.calls, (Strings{"SetDefShare " + home.toStdString(), "SetShare " + home.toStdString() + "/Photos"}));
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(WizardDlgTest, OwnChoiceBrowsesAndADuplicateShowsTheBoxAndTwoRowsGoAtOnce) {
  tray::CWizardDlg dlg(&target, &shell, &picker);
  dlg.OnInitDialog();
  dlg.show();
  Click(dlg, "1146");
  EXPECT_TRUE(Find<QWidget>(dlg, "1028")->isEnabled());
  // nullopt stands for a cancelled picker, so the field must keep home.
  picker.answers = {std::nullopt};  // cancelled: nothing changes
  Click(dlg, "1028");
  EXPECT_EQ(Find<QLineEdit>(dlg, "1025")->text(), home);
  EXPECT_EQ(picker.titles.back(), QStringLiteral("Choose where to keep the data folder"));
  const QString disk = QString::fromStdString(tmp.Sub("disk"));
  picker.answers = {disk};
  Click(dlg, "1028");
  EXPECT_EQ(Find<QLineEdit>(dlg, "1025")->text(), disk);
  Click(dlg, "1029");
  EXPECT_EQ(dlg.FolderList()->topLevelItem(0)->text(1), disk + QStringLiteral("/Tirvan"));

  // The four answers are used one per Add click in order: A, B, A again (a duplicate) and /etc.
  picker.answers = {home + QStringLiteral("/A"), home + QStringLiteral("/B"), home + QStringLiteral("/A"),
                    QStringLiteral("/etc")};
  Click(dlg, "1034");
  Click(dlg, "1034");
  QString boxText;
  // The watcher has to be armed before the click, because the box blocks inside it.
  CloseNextMessageBox(&boxText);
  Click(dlg, "1034");  // the duplicate
  EXPECT_EQ(boxText, QStringLiteral("This folder is already shared."));
  EXPECT_EQ(dlg.Messages().size(), 1);
  // /etc gets no box and no row, so the rows are the data folder plus A and B, 3 in all, and
  // Messages stays at 1.
  Click(dlg, "1034");  // a system folder: silently not added
  EXPECT_EQ(Rows(dlg), 3);
  EXPECT_EQ(dlg.Messages().size(), 1);

  // Clicking the data folder's row disables delete; an added row enables it.
  auto click = [&](int row) {
    QTreeWidget* list = dlg.FolderList();
    QRect r = list->visualItemRect(list->topLevelItem(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  };
  click(0);
  EXPECT_FALSE(Find<QWidget>(dlg, "1035")->isEnabled());
  click(1);
  EXPECT_TRUE(Find<QWidget>(dlg, "1035")->isEnabled());
  // Row 1 is already selected by the click, so this adds row 2 to the selection. One delete then
  // removes both added rows, leaving only the data folder.
  dlg.FolderList()->topLevelItem(2)->setSelected(true);
  Click(dlg, "1035");
  EXPECT_EQ(Rows(dlg), 1);
  EXPECT_TRUE(dlg.Logic().Added().empty());
  Click(dlg, "1029");
  Click(dlg, "1030");
  // With nothing added, SetShare is still sent, just with no folders.
  EXPECT_EQ(target.calls, (Strings{"SetDefShare " + disk.toStdString(), "SetShare"}));
}

TEST_F(WizardDlgTest, ClosingOnAnyStepSendsNothing) {
  for (int step = 1; step <= 3; ++step) {
    for (bool escape : {false, true}) {
      traytest::RecordingWizardTarget t;
      tray::CWizardDlg dlg(&t, &shell, &picker);
      // exec blocks, so the steps are queued with a zero timer and run inside the dialog's own
      // modal loop. The reference captures stay valid because dlg outlives exec. A fresh target
      // for each case makes empty calls prove that this case sent nothing.
      QTimer::singleShot(0, &dlg, [&] {
        for (int i = 1; i < step; ++i) dlg.OnBnClickedNext();
        QTest::keyClick(&dlg, Qt::Key_Return);  // Enter ends nothing
        if (escape) {
          QTest::keyClick(&dlg, Qt::Key_Escape);
        } else {
          dlg.CloseButton()->click();
        }
      });
      EXPECT_EQ(dlg.exec(), QDialog::Rejected) << step;
      EXPECT_TRUE(t.calls.empty()) << step;
    }
  }
}

TEST_F(WizardDlgTest, EveryStepInTheThreeLanguages) {
  const QString dir = traytest::ShotDir();
  // Index 0 is zh_CN, 1 is en and 2 is zh_TW, matching the language index passed to SetLanguage.
  const char* names[] = {"zh_CN", "en", "zh_TW"};
  const int pictures[] = {359, 361, 360};
  for (int lang = 0; lang < 3; ++lang) {
    tray::GetLanguages()->SetLanguage(lang);
    tray::GetLanguages()->Release();
    tray::CWizardDlg dlg(&target, &shell, &picker);
    dlg.OnInitDialog();
    dlg.show();
    EXPECT_EQ(dlg.StepPicture(), pictures[lang]);
    picker.answers = {home + QStringLiteral("/Photos")};
    for (int step = 1; step <= 3; ++step) {
      // The Add at step 2 uses the queued Photos answer, so the screenshots of steps 2 and 3 show
      // two rows.
      if (step == 2) dlg.OnBnClickedAdd();
      dlg.grab().save(dir + QStringLiteral("/wizard_step%1_%2.png").arg(step).arg(QLatin1String(names[lang])));
      if (step < 3) dlg.OnBnClickedNext();
    }
    EXPECT_TRUE(dlg.TextsLoaded());
    // The closing text is not cut, and the link lies whole in the window beside or under it.
    auto* closing = Find<QLabel>(dlg, "1076");
    auto* link = Find<QAbstractButton>(dlg, "1064");
    // heightForWidth gives the height the wrapped text needs at the current width. A label shorter
    // than that would cut its last lines.
    EXPECT_GE(closing->height(), closing->heightForWidth(closing->width())) << names[lang];
    EXPECT_FALSE(closing->geometry().intersects(link->geometry())) << names[lang];
    EXPECT_TRUE(dlg.rect().contains(link->geometry())) << names[lang];
    EXPECT_GE(link->width(), QFontMetrics(link->font()).horizontalAdvance(link->text())) << names[lang];
    EXPECT_FALSE(Find<QAbstractButton>(dlg, "1064")->text().isEmpty());
  }
  tray::GetLanguages()->SetLanguage(1);
  tray::GetLanguages()->Release();
}

// The proposed data folder's label holds a long path shortened in its middle, whole in the
// tool tip; a short path stands whole.
TEST_F(WizardDlgTest, ALongDataFolderPathIsShortenedInItsMiddleToFitItsLabel) {
  const char* names[] = {"zh_CN", "en", "zh_TW"};
  const QString longHome = home + QStringLiteral("/a-rather-long-folder-name/with-more-levels/below-it/and-more/the-home");
  // The same checks run for a short home and a long one, in each language; HOME is set before the
  // dialog is built because the wizard reads it then.
  for (const QString& where : {home, longHome}) {
    ::setenv("HOME", where.toUtf8().constData(), 1);
    const QString product = where + QStringLiteral("/Tirvan");
    for (int lang = 0; lang < 3; ++lang) {
      SCOPED_TRACE(names[lang]);
      tray::LanguagesRef l;
      l->SetLanguage(lang);
      tray::CWizardDlg dlg(&target, &shell, &picker);
      dlg.OnInitDialog();
      dlg.show();
      auto* label = Find<QLabel>(dlg, "1143");
      ASSERT_NE(label, nullptr);
      EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
      EXPECT_EQ(label->toolTip(), product);
      QString shown = label->text();
      shown.remove(QChar(0x2060));  // the word joiners
      const QString before = l->GetString("UI", "WIZARD_STATIC_FLODER1");
      const QString after = l->GetString("UI", "WIZARD_STATIC_FLODER2");
      ASSERT_TRUE(shown.startsWith(before) && shown.endsWith(after)) << shown.toStdString();
      // The path is what lies between the two translated texts. For example, with texts "X" and
      // "Y" and shown text "X/h/…/TirvanY", the path is "/h/…/Tirvan".
      const QString path = shown.mid(before.size(), shown.size() - before.size() - after.size());
      // Under 40 characters the path is expected whole. Otherwise there must be an ellipsis
      // (U+2026) after at least one character, the part before it must start the real path, and
      // the part after it must end it, keeping the appended folder's name.
      if (where == home && product.size() < 40) {
        EXPECT_EQ(path, product);
        continue;
      }
      const qsizetype cut = path.indexOf(QChar(0x2026));
      ASSERT_GT(cut, 0) << path.toStdString();
      EXPECT_TRUE(product.startsWith(path.left(cut))) << path.toStdString();
      EXPECT_TRUE(product.endsWith(path.mid(cut + 1))) << path.toStdString();
      EXPECT_TRUE(path.endsWith(QStringLiteral("/Tirvan"))) << path.toStdString();
      dlg.grab().save(traytest::ShotDir() + QStringLiteral("/wizard_long_path_%1.png").arg(QLatin1String(names[lang])));
    }
  }
  ::setenv("HOME", home.toUtf8().constData(), 1);
  tray::LanguagesRef()->SetLanguage(1);
}

// The wizard looks like the other windows: "Tirvan" as the title and on the face's caption,
// one place and one look for every step's title, the fonts of their language sections, a
// read-only field that looks it, the hint on the face, and the step buttons inside the
// footer where the back button is not the primary one.
TEST_F(WizardDlgTest, OneLayoutForEveryStepInTheFontsOfTheirSections) {
  const char* names[] = {"zh_CN", "en", "zh_TW"};
  for (int lang = 0; lang < 3; ++lang) {
    SCOPED_TRACE(names[lang]);
    tray::GetLanguages()->SetLanguage(lang);
    tray::GetLanguages()->Release();
    tray::CWizardDlg dlg(&target, &shell, &picker);
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QApplication::processEvents();
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tirvan"));
    // The caption carries the name in white where the other windows show their logo, and
    // nothing near its middle.
    auto whitePixels = [](const QImage& shot, const QRect& r) {
      // Counts pixels in the inclusive rectangle whose grey level is above 235, which is near
      // white.
      int n = 0;
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += qGray(shot.pixel(x, y)) > 235;
      return n;
    };
    const QImage face = dlg.grab().toImage();
    // The caption's left area must carry the white name, while the area at x 380 must have no
    // white at all.
    EXPECT_GT(whitePixels(face, QRect(8, 8, 76, 22)), 40);
    EXPECT_EQ(whitePixels(face, QRect(380, 8, 76, 22)), 0);

    // Builds the font a language section names, at 96 dpi, underlined only for the link. A section
    // that is missing records a failure.
    auto font = [](const char* section, bool underline) {
      QFont f;
      EXPECT_TRUE(tray::SetLanguageFont(f, section, underline, 96)) << section;
      return f;
    };
    const QFont title = font("FONT_WIZARD_STATIC", false), text = font("FONT_WIZARD_STATIC1", false),
                button = font("FONT_WIZARD_BUTTON", false), link = font("FONT_WIZARD_LINK1", true);
    for (const char* id : {"1036", "1076"}) EXPECT_EQ(Find<QWidget>(dlg, id)->font(), title) << id;
    for (const char* id : {"1025", "1143", "1145", "1146"}) EXPECT_EQ(Find<QWidget>(dlg, id)->font(), text) << id;
    for (const char* id : {"1028", "1034", "1035", "1039", "1029", "1030"})
      EXPECT_EQ(Find<QWidget>(dlg, id)->font(), button) << id;
    EXPECT_EQ(Find<QWidget>(dlg, "1064")->font(), link);

    // The hint and the titles draw on the face; the hint's path parts only after a "/".
    auto* hint = Find<QLabel>(dlg, "1143");
    EXPECT_FALSE(hint->autoFillBackground());
    EXPECT_EQ(hint->toolTip(), home + QStringLiteral("/Tirvan"));
    // Worked example: "/ab/cd" gets a joiner between every pair of neighbouring characters except
    // after a slash, so a line can break only right after a "/".
    EXPECT_EQ(tray::PathBreakingAtSlashes(QStringLiteral("/ab/cd")),
              QStringLiteral("/a") + QChar(0x2060) + QStringLiteral("b") + QChar(0x2060) + QStringLiteral("/c") +
                  QChar(0x2060) + QStringLiteral("d"));
    // The field: read-only, out of the focus chain, grey rather than white, whole path as
    // its tool tip.
    auto* field = Find<QLineEdit>(dlg, "1025");
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_EQ(field->focusPolicy(), Qt::NoFocus);
    EXPECT_NE(field->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(field->toolTip(), home);

    // The footer is the bottom 46 px. Each visible step button must lie inside it, and its centre
    // may sit at most 1 px from the band's middle.
    const int footerTop = dlg.height() - 46;
    const QRect footer(0, footerTop, dlg.width(), 46);
    std::set<std::string> titles;
    for (int step = 1; step <= 3; ++step) {
      dlg.ShowStep(step);
      auto* heading = Find<QLabel>(dlg, "1036");
      // The key joins the title's position, its text colour and whether it fills its background.
      // Exactly one key over the three steps means one place and one look.
      titles.insert(std::to_string(heading->x()) + "," + std::to_string(heading->y()) + " " +
                    heading->palette().color(QPalette::WindowText).name().toStdString() +
                    (heading->autoFillBackground() ? " filled" : ""));
      for (const char* id : {"1039", "1029", "1030"}) {
        QWidget* b = Find<QWidget>(dlg, id);
        if (!b->isVisible()) continue;
        EXPECT_TRUE(footer.contains(b->geometry())) << id << " step " << step;
        // Centred in the band, as the settings window's OK and Cancel are in theirs.
        EXPECT_LE(std::abs(b->geometry().center().y() - footer.center().y()), 1) << id;
      }
    }
    EXPECT_EQ(titles.size(), 1u) << *titles.begin();
    // Back, next and finish in one row at the right; back left of the others, with faces
    // of its own.
    auto* back = Find<tray::CColorButton>(dlg, "1039");
    auto* next = Find<tray::CColorButton>(dlg, "1029");
    auto* finish = Find<tray::CColorButton>(dlg, "1030");
    // Next and finish share one rectangle, and only one of them shows on a given step. The right
    // margin of that shared spot is at most 24 px.
    EXPECT_EQ(next->geometry(), finish->geometry());
    EXPECT_EQ(back->y(), next->y());
    EXPECT_LT(back->geometry().right(), next->x());
    EXPECT_LE(dlg.width() - next->geometry().right() - 1, 24);
    EXPECT_NE(back->Pictures().normal, next->Pictures().normal);
    EXPECT_NE(back->TextColor(), next->TextColor());
  }
  tray::GetLanguages()->SetLanguage(1);
  tray::GetLanguages()->Release();
}

// ---- The settings dialog runs the wizard once, against the real service.

class WizardEndToEndTest : public WizardDlgTest {
 protected:
  // Starts a live service already sharing tmp/share and puts a file-backed settings store in place
  // for the whole program. It then fills the dialog options with doubles and the queued picker;
  // showWhenNoTray is false.
  void SetUp() override {
    WizardDlgTest::SetUp();
    tmp.MakeDir("share");
    tmp.MakeDir("extra");
    systest::ServiceOptions so;
    so.shares = {tmp.Sub("share")};
    ASSERT_NO_FATAL_FAILURE(live.Start(so));
    store = std::make_unique<tray::FileSettingsStore>(QString::fromStdString(tmp.Sub("config/Tirvan/settings.ini")));
    tray::SetSettingsStore(store.get());

    traytest::FillDialogOptions(options, live.ui.get(), &shell, &trayBackend, &autostart, &shellFolder);
    options.folderPicker = &picker;
    options.showWhenNoTray = false;
  }
  void TearDown() override {
    // The store is unhooked before the fixture's members are destroyed, so the global pointer
    // never refers to a deleted store.
    tray::SetSettingsStore(nullptr);
    live.Stop();
    WizardDlgTest::TearDown();
  }
  // Does act to the wizard once it is up, while the returned timer lives.
  [[nodiscard]] static std::unique_ptr<QTimer> WhenWizardRuns(tray::CSettingDlg** dlg,
                                                              std::function<void(tray::CWizardDlg&)> act,
                                                              bool* busy) {
    // The poll waits until the published dialog exists and its wizard is visible, then stops so
    // act runs only once. busy records that the settings dialog was busy with neither it nor the
    // login window showing. The pointer-to-pointer lets a test publish the dialog after building
    // it and clear it before it is destroyed. Dropping the returned timer stops the watching.
    auto poll = std::make_unique<QTimer>();
    QTimer* timer = poll.get();
    QObject::connect(timer, &QTimer::timeout, [=] {
      if (!*dlg || !(*dlg)->WizardWindow() || !(*dlg)->WizardWindow()->isVisible()) return;
      timer->stop();
      *busy = (*dlg)->Busy() && !(*dlg)->isVisible() && !(*dlg)->LoginWindow()->isVisible();
      act(*(*dlg)->WizardWindow());
    });
    timer->start(10);
    return poll;
  }

  traytest::LiveService live{tmp};
  std::unique_ptr<tray::FileSettingsStore> store;
  traytest::RecordingTray trayBackend;
  traytest::NoAutostart autostart;
  traytest::NoShellFolder shellFolder;
  tray::SettingDlgOptions options;
};

TEST_F(WizardEndToEndTest, TheFirstStartRunsTheWizardOnceAndTheServiceTakesItsChoices) {
  ASSERT_TRUE(store->CreateKey());
  // A zero SetupWizard value is one of the cases that starts the wizard.
  ASSERT_TRUE(store->SetDword(QStringLiteral("SetupWizard"), 0));
  const QString extra = QString::fromStdString(tmp.Sub("extra"));
  picker.answers = {extra};
  tray::CSettingDlg* current = nullptr;
  bool busy = false;
  QStringList listed;
  // Goes to step 2, notes the rows listed there, adds the queued extra folder, then goes on and
  // finishes.
  auto poll = WhenWizardRuns(&current, [&](tray::CWizardDlg& w) {
    w.OnBnClickedNext();
    for (const auto& row : w.Logic().Rows()) listed << row.path;
    w.OnBnClickedAdd();
    w.OnBnClickedNext();
    w.OnBnClickedFinish();
  }, &busy);
  {
    tray::CSettingDlg dlg(options);
    current = &dlg;
    // The wizard runs modally within these events, so by the time this returns it has finished.
    QCoreApplication::processEvents();  // the start-up steps: the wizard runs modally here
    EXPECT_TRUE(busy);
    EXPECT_FALSE(dlg.Busy());
    EXPECT_EQ(dlg.WizardWindow(), nullptr);
    EXPECT_EQ(store->GetDword(QStringLiteral("SetupWizard")), 1u);
    // Cleared before dlg is destroyed, so a late tick cannot reach a dead dialog.
    current = nullptr;
  }
  // Step 2 listed the data folder and the folder the service shared already.
  EXPECT_EQ(listed, QStringList({home + QStringLiteral("/Tirvan"), QString::fromStdString(tmp.Sub("share"))}));

  // A client of its own asks the service what it now holds.
  tray::UIDataOptions o;
  o.startListener = false;
  tray::CUIData check(o);
  check.SetServicePort(live.service->port());
  std::string def;
  ASSERT_EQ(check.GetDefShare(&def), tray::kDefShareSet) << live.service->Log();
  EXPECT_EQ(def, home.toStdString() + "/Tirvan");
  EXPECT_TRUE(QFileInfo(home + QStringLiteral("/Tirvan")).isDir());
  ASSERT_EQ(check.GetShare(), 0);
  const auto& shares = check.ShareList();
  EXPECT_NE(std::find(shares.begin(), shares.end(), extra.toStdString()), shares.end()) << live.service->Log();
  // The share set up before the start stays next to the added one.
  EXPECT_NE(std::find(shares.begin(), shares.end(), tmp.Sub("share")), shares.end());  // kept

  // The next start shows no wizard.
  tray::CSettingDlg again(options);
  QCoreApplication::processEvents();
  EXPECT_EQ(again.WizardWindow(), nullptr);
  // Reports empty means the service logged nothing unexpected through both starts.
  EXPECT_EQ(live.service->Reports(), "");
}

TEST_F(WizardEndToEndTest, OnlyAMissingOrZeroValueRunsTheWizardAndClosingItSendsNothing) {
  struct Case {
    const char* name;
    bool key;
    std::optional<uint32_t> value;
    bool runs;
  };
  // Only a key with no value, or a value of 0, starts the wizard. With no key there is no wizard
  // and no key is created, and 1 or 5 are left as they are.
  const Case cases[] = {
      {"no key: no wizard", false, std::nullopt, false},
      {"missing value", true, std::nullopt, true},
      {"0", true, 0u, true},
      {"1", true, 1u, false},
      {"another value", true, 5u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file makes each case start from no key.
    QFile::remove(store->path());
    if (c.key) {
      ASSERT_TRUE(store->CreateKey());
    }
    if (c.value) {
      ASSERT_TRUE(store->SetDword(QStringLiteral("SetupWizard"), *c.value));
    }
    tray::CSettingDlg* current = nullptr;
    bool busy = false, ran = false;
    // Closes the wizard on step 2, so it must send nothing.
    auto poll = WhenWizardRuns(&current, [&](tray::CWizardDlg& w) {
      ran = true;
      w.OnBnClickedNext();
      w.CloseButton()->click();
    }, &busy);
    {
      tray::CSettingDlg dlg(options);
      current = &dlg;
      QCoreApplication::processEvents();
      current = nullptr;
    }
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(store->KeyExists(), c.key);
    if (c.key) {
      // After a run the value is 1 even though the wizard was closed. Without a run it keeps its
      // earlier value.
      EXPECT_EQ(store->GetDword(QStringLiteral("SetupWizard")), c.runs ? 1u : c.value);
    }
  }
  std::string def;
  tray::UIDataOptions o;
  o.startListener = false;
  tray::CUIData check(o);
  check.SetServicePort(live.service->port());
  check.GetDefShare(&def);
  EXPECT_NE(def, home.toStdString() + "/Tirvan");  // a closed wizard sent nothing
  EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/Tirvan")));
}

}  // namespace

namespace {

TEST_F(WizardEndToEndTest, AnExitWhileTheWizardRunsEndsItAndTheStartGoesNoFurther) {
  ASSERT_TRUE(store->CreateKey());
  tray::CSettingDlg* current = nullptr;
  bool busy = false;
  // The key exists with no value, so the wizard runs, and the exit is asked for while it is still
  // open.
  auto poll = WhenWizardRuns(&current, [&](tray::CWizardDlg&) { current->OnExit(); }, &busy);
  tray::CSettingDlg dlg(options);
  current = &dlg;
  QTimer guard;
  guard.setSingleShot(true);
  // If the exit never ends the loop, the guard ends it after 20 s with code 1, so the check fails
  // instead of hanging.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  guard.start(20000);
  EXPECT_EQ(QApplication::exec(), 0);  // the program's loop, ended by the exit
  EXPECT_TRUE(busy);
  EXPECT_TRUE(dlg.Exiting());
  EXPECT_FALSE(dlg.Busy());
  EXPECT_FALSE(dlg.LoginWindow()->isVisible());  // no log-on after the exit
  // The wizard counts as done, yet nothing was sent, and the data folder was never created.
  EXPECT_EQ(store->GetDword(QStringLiteral("SetupWizard")), 1u);
  EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/Tirvan")));
}

}  // namespace
