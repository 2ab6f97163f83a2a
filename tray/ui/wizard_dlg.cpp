/*
 * Builds the three-step first-run wizard on a skinned dialog and shows the state held in
 * wizard::WizardLogic. Each control's handler calls one logic method, then ShowStep,
 * ShowFolderText or ShowRows redraws from the logic rather than from the widgets. The constructor
 * only creates and places the controls. Fonts, folder texts and the first step wait for
 * OnInitDialog, which both exec and the first paint call and which runs once. Language texts are
 * applied lazily: OnLanguageChanged clears m_textsLoaded, and the next paint calls ApplyTexts.
 */
#include "wizard_dlg.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTreeWidget>

#include <algorithm>
#include <vector>

#include "folder_picker.h"
#include "language_font.h"
#include "message_box.h"
#include "shell.h"
#include "skin_buttons.h"
#include "skin_pictures.h"
#include "web_config.h"

namespace tray {

namespace {

// The dialog's fixed size, which is also the base for the footer button positions and the right
// margin that FitClosingTexts keeps.
constexpr int kWidth = 820, kHeight = 480;  // the face's own size
constexpr QRgb kText = 0xFF434343;
constexpr QRgb kLinkColor = 0xFF0040FF;
// Top-left corner where paintEvent draws the language's step picture over the face, on every step.
constexpr QPoint kStepPictureAt(54, 172);  // 1142
// Every step's title in one place, on the face itself.
constexpr QRect kTitleRect(274, 62, 526, 40);
// The footer band of the face, and the buttons inside it as the settings window has its
// own: right-aligned, 20 pixels from the edge, 10 apart, centred in the band.
constexpr int kFooterHeight = 46;
constexpr QSize kFooterButton(89, 30);
// Worked: 480 - 46 + (46 - 30) / 2 = 442. The buttons span 442 to 472, with 8 pixels above and
// below inside the band, which runs from 434 to 480.
constexpr int kFooterButtonY = kHeight - kFooterHeight + (kFooterHeight - 30) / 2;
// Forward buttons at 820 - 20 - 89 = 711; the back button then sits at 711 - 10 - 89 = 612.
constexpr int kForwardX = kWidth - 20 - 89;  // next and finish
constexpr int kBackX = kForwardX - 10 - 89;
// The back button is not the primary one: the settings window's plain button faces.
constexpr int kBackPicture = 340, kBackHoverPicture = 341;
// A field the user cannot type into: grey, like the window rather than like an input.
constexpr QRgb kReadOnlyBase = 0xFFECEEF0;
// Inserted by PathBreakingAtSlashes between characters so that a wrapped label may not break
// there.
constexpr QChar kWordJoiner(0x2060);

// Template places in dialog units turned into pixels (1.75 pixels a unit).
constexpr int Px(int units) { return units * 7 / 4; }
// Integer division truncates, e.g. Place(205, 111, 102, 13) gives (358, 194, 178, 22), since 205 *
// 7 / 4 = 358 and 13 * 7 / 4 = 22.
QRect Place(int x, int y, int w, int h) { return QRect(Px(x), Px(y), Px(w), Px(h)); }

// The closing link: underlined text in the link colour; a click opens its target.
class WizardLink final : public QAbstractButton {
 public:
  // Never takes the keyboard focus, so only a mouse click opens it; the hand cursor marks it as
  // clickable.
  explicit WizardLink(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  // Paints only the text, on one line, left and vertically centred in the link colour with the
  // widget's font. There is no background or focus frame, so the face shows through.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font());
    p.setPen(QColor::fromRgba(kLinkColor));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  }
};

// A text drawn on the face (no background of its own), in the text colour.
QLabel* MakeLabel(QWidget* parent, const char* id, bool wrap) {
  // The object name carries the template's control id. The text colour goes into WindowText, the
  // palette role a QLabel draws its text with.
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(id));
  label->setWordWrap(wrap);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, QColor::fromRgba(kText));
  label->setPalette(pal);
  return label;
}

// Picture order is normal, hover, hover, normal. The size comes from the normal picture, or 89 x
// 30 if it fails to load. Neither default flag is set, so Enter does not press the button.
CColorButton* MakeButton(QWidget* parent, const char* id, int normal, int hover, QRgb text) {
  auto* b = new CColorButton(parent);
  b->setObjectName(QLatin1String(id));
  b->SetPictures(normal, hover, hover, normal);
  b->SetTextColor(text);
  b->setAutoDefault(false);
  b->setDefault(false);
  QPixmap face = LoadPngResource(normal);
  b->resize(face.isNull() ? QSize(89, 30) : face.size());
  return b;
}

}  // namespace

// Example: "a/bc" becomes a, joiner, "/", b, joiner, c. No joiner follows a "/" or the last
// character, so a line may still break after a slash, and nothing is added before the text that
// follows.
QString PathBreakingAtSlashes(const QString& path) {
  // A word joiner between any two characters that a line may not part: only a "/" ends a
  // line inside the path.
  QString out;
  for (int i = 0; i < path.size(); ++i) {
    out += path[i];
    if (i + 1 < path.size() && path[i] != QLatin1Char('/')) out += kWordJoiner;
  }
  return out;
}

// Measures the whole text wrapped at the box's width with an effectively unlimited height, then
// checks both the width and the height against the box.
QString FitPathInLabel(const QString& before, const QString& path, const QString& after, const QFont& font,
                       const QSize& box) {
  const QFontMetrics metrics(font);
  auto text = [&](const QString& shown) { return before + PathBreakingAtSlashes(shown) + after; };
  auto fits = [&](const QString& shown) {
    const QRect need = metrics.boundingRect(QRect(0, 0, box.width(), 1 << 20), Qt::TextWordWrap, text(shown));
    return need.width() <= box.width() && need.height() <= box.height();
  };
  // A path that fits comes back whole, with no ellipsis.
  if (fits(path)) return text(path);
  // The fewest characters taken out of the middle for the text to fit: the start and the
  // end of a path say the most about it.
  auto middleOut = [&](qsizetype cut) {
    // Keeps size - cut characters, and the odd one goes to the start. Example: a 10-character path
    // with cut 3 keeps 7: the first 4, "…", then the last 3.
    const qsizetype kept = path.size() - cut;
    return path.left((kept + 1) / 2) + QChar(0x2026) + path.right(kept / 2);
  };
  // Binary search for the smallest cut in 1..size that fits, assuming that a larger cut never
  // needs more room. If nothing fits, low reaches size and only "…" is shown. An empty path that
  // does not fit skips the loop and also yields just "…".
  qsizetype low = 1, high = path.size();
  while (low < high) {
    const qsizetype mid = (low + high) / 2;
    if (fits(middleOut(mid))) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return text(middleOut(high));
}

int WizardPictureForLanguage(int language) {
  // Only 1 and 2 have their own picture; every other value, including an unset language, falls to
  // the default.
  switch (language) {
    case 1:
      return 361;
    case 2:
      return 360;
    default:
      return 359;
  }
}

// The logic starts from the proposed base and the application's directory. The step-1 face is set
// here so that the dialog never paints without a background.
CWizardDlg::CWizardDlg(IWizardTarget* target, IShellOpen* shell, IFolderPicker* picker, QWidget* parent)
    : CDiyDialog(kWizardTemplate, parent),
      m_target(target),
      m_shell(shell),
      m_picker(picker),
      m_logic(wizard::ProposedBase(), QCoreApplication::applicationDirPath()) {
  // Paired with RemoveListener in the destructor, so the language source never calls a destroyed
  // dialog.
  m_languages->AddListener(this);
  SetShowMinimize(false);
  SetDrawLogo(false);
  SetCornerRadius(14);
  SetBackgroundImage(kWizardFaceStep1);
  SetPageTop(CaptionHeight());
  setFixedSize(kWidth, kHeight);
  setWindowIcon(QIcon(LoadPngResource(128)));

  m_title = MakeLabel(this, "1036", true);
  m_title->setGeometry(kTitleRect);
  m_radioDef = new CColorButton(this);
  m_radioDef->setObjectName(QStringLiteral("1145"));
  m_radioDef->setGeometry(Place(205, 111, 102, 13));
  m_folderName = MakeLabel(this, "1143", true);
  m_folderName->setGeometry(Place(219, 131, 220, 23));
  m_radioUser = new CColorButton(this);
  m_radioUser->setObjectName(QStringLiteral("1146"));
  m_radioUser->setGeometry(Place(205, 158, 84, 14));
  // Auto-exclusive, so checking one radio unchecks the other; the mark kind draws them as option
  // marks.
  for (CColorButton* radio : {m_radioDef, m_radioUser}) {
    radio->SetKind(skin::kKindMark);
    radio->SetTextColor(kText);
    radio->setAutoExclusive(true);
    radio->setAutoDefault(false);
  }
  m_folderEdit = new QLineEdit(this);
  m_folderEdit->setObjectName(QStringLiteral("1025"));
  // Provisional size only: PlaceFolderEdit resizes it once the language font is known.
  m_folderEdit->setGeometry(Px(219), Px(182), 161, 16);
  m_folderEdit->setFrame(false);
  // Read-only: the browse button chooses the folder, so the field neither takes the focus
  // nor looks like an input.
  m_folderEdit->setReadOnly(true);
  m_folderEdit->setFocusPolicy(Qt::NoFocus);
  m_folderEdit->setCursor(Qt::ArrowCursor);
  m_folderEdit->setTextMargins(3, 0, 3, 0);
  QPalette editPal = m_folderEdit->palette();
  editPal.setColor(QPalette::Base, QColor::fromRgba(kReadOnlyBase));
  editPal.setColor(QPalette::Text, QColor::fromRgba(kText));
  m_folderEdit->setPalette(editPal);
  m_browse = MakeButton(this, "1028", 362, 363, 0xFF000000);
  m_browse->move(Px(367), Px(181));

  m_list = new QTreeWidget(this);
  m_list->setObjectName(QStringLiteral("1033"));
  m_list->setGeometry(Place(157, 64, 301, 126));
  m_list->setColumnCount(2);
  m_list->setRootIsDecorated(false);
  // Extended selection lets one delete click remove several rows.
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setColumnWidth(0, 130);
  m_list->setColumnWidth(1, 218);
  m_list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_delete = MakeButton(this, "1035", 364, 365, kText);
  m_delete->move(Px(335), Px(199));
  m_add = MakeButton(this, "1034", 364, 365, kText);
  m_add->move(Px(398), Px(199));

  m_closing = MakeLabel(this, "1076", true);
  m_closing->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_closing->setGeometry(Place(154, 83, 236, 28));
  m_link = new WizardLink(this);
  m_link->setObjectName(QStringLiteral("1064"));
  m_link->setGeometry(Place(399, 84, 53, 13));

  m_back = MakeButton(this, "1039", kBackPicture, kBackHoverPicture, kText);
  // Next and finish share one rectangle; ShowStep shows finish only on step 3 and next only on
  // steps 1 and 2.
  m_back->setGeometry(QRect(QPoint(kBackX, kFooterButtonY), kFooterButton));
  m_next = MakeButton(this, "1029", 366, 367, 0xFFFFFFFF);
  m_next->setGeometry(QRect(QPoint(kForwardX, kFooterButtonY), kFooterButton));
  m_finish = MakeButton(this, "1030", 366, 367, 0xFFFFFFFF);
  m_finish->setGeometry(QRect(QPoint(kForwardX, kFooterButtonY), kFooterButton));

  connect(m_next, &QAbstractButton::clicked, this, [this] { OnBnClickedNext(); });
  connect(m_back, &QAbstractButton::clicked, this, [this] { OnBnClickedFront(); });
  connect(m_finish, &QAbstractButton::clicked, this, [this] { OnBnClickedFinish(); });
  connect(m_radioDef, &QAbstractButton::clicked, this, [this] { OnBnClickedRadioDef(); });
  connect(m_radioUser, &QAbstractButton::clicked, this, [this] { OnBnClickedRadioUser(); });
  connect(m_browse, &QAbstractButton::clicked, this, [this] { OnBnClickedBrowse(); });
  connect(m_add, &QAbstractButton::clicked, this, [this] { OnBnClickedAdd(); });
  connect(m_delete, &QAbstractButton::clicked, this, [this] { OnBnClickedDelete(); });
  connect(m_list, &QTreeWidget::itemClicked, this, [this] { OnClickFolderList(); });
  // The target is resolved at click time, so it follows the current language. Without a shell, a
  // click does nothing.
  connect(m_link, &QAbstractButton::clicked, this, [this] {
    if (m_shell) m_shell->OpenUrl(LinkTarget());
  });
}

CWizardDlg::~CWizardDlg() { m_languages->RemoveListener(this); }

void CWizardDlg::OnInitDialog() {
  // Runs once, whether exec or the first paint reaches it first. The shared folders are read from
  // the target before anything is shown.
  if (m_initialised) return;
  m_initialised = true;
  if (m_target) m_logic.SetSharedFolders(m_target->SharedFolders());
  m_list->setHeaderLabels({m_languages->GetString("UI", "WIZARD_LISTBOX_FOLDER"),
                           m_languages->GetString("UI", "WIZARD_LISTBOX_PATH")});
  m_folderEdit->setReadOnly(true);
  m_browse->setEnabled(false);
  ShowFolderText();

  const int dpi = logicalDpiY();
  // All four fonts start from the dialog's font and are then adjusted by the language's font keys;
  // only the link font passes true.
  m_titleFont = m_textFont = m_buttonFont = m_linkFont = font();
  SetLanguageFont(m_titleFont, "FONT_WIZARD_STATIC", false, dpi);
  SetLanguageFont(m_textFont, "FONT_WIZARD_STATIC1", false, dpi);
  SetLanguageFont(m_buttonFont, "FONT_WIZARD_BUTTON", false, dpi);
  SetLanguageFont(m_linkFont, "FONT_WIZARD_LINK1", true, dpi);
  m_title->setFont(m_titleFont);
  m_closing->setFont(m_titleFont);
  for (QWidget* w : std::initializer_list<QWidget*>{m_folderEdit, m_folderName}) w->setFont(m_textFont);
  // A long path is shortened in its middle to fit the label; the tool tip holds it whole.
  const QString product = wizard::ProductFolder(m_logic.DefaultFolder());
  m_folderName->setText(FitPathInLabel(m_languages->GetString("UI", "WIZARD_STATIC_FLODER1"), product,
                                       m_languages->GetString("UI", "WIZARD_STATIC_FLODER2"), m_textFont,
                                       m_folderName->contentsRect().size()));
  m_folderName->setToolTip(product);
  for (CColorButton* radio : {m_radioDef, m_radioUser}) radio->SetButtonFont(m_textFont);
  for (CColorButton* b : {m_browse, m_add, m_delete, m_back, m_finish, m_next}) b->SetButtonFont(m_buttonFont);
  m_link->setFont(m_linkFont);
  // Must follow the font setup and the browse button's placement, because the field's height comes
  // from its font and its width from the button's position.
  PlaceFolderEdit();

  m_delete->setEnabled(false);
  m_radioDef->SetButtonText(m_languages->GetString("UI", "WIZARD_RADIO_DEF"));
  m_radioUser->SetButtonText(m_languages->GetString("UI", "WIZARD_RADIO_USER"));
  // Matches the read-only field and the disabled browse button set above, and the logic's default
  // choice.
  m_radioDef->setChecked(true);
  ShowStep(m_logic.Step());
}

int CWizardDlg::exec() {
  OnInitDialog();
  // Centred on the screen it opens on.
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  return CDiyDialog::exec();
}

void CWizardDlg::ShowStep(int step) {
  struct StepLook {
    int face;
    const char* title;
  };
  // One layout for every step: the title keeps its place and its look.
  static const StepLook looks[] = {
      {kWizardFaceStep1, "WIZARD_STATIC_TITLESTEP1"},
      {kWizardFace, "WIZARD_STATIC_TITLESTEP2"},
      {kWizardFace, "WIZARD_STATIC_TITLESTEP3"},
  };
  // Out-of-range steps show the nearest one: 0 shows step 1, 5 shows step 3. The index into both
  // tables is step - 1.
  step = std::clamp(step, 1, 3);
  const StepLook& look = looks[step - 1];
  SetBackgroundImage(look.face);
  m_title->setText(m_languages->GetString("UI", look.title));

  const std::vector<QWidget*> steps[] = {
      {m_title, m_radioDef, m_radioUser, m_folderName, m_folderEdit, m_browse, m_next},
      {m_title, m_list, m_add, m_delete, m_back, m_next},
      {m_title, m_closing, m_link, m_back, m_finish},
  };
  // Every control appears here; one is visible only if the current step's list names it, so a new
  // control must be added both here and to its steps.
  const std::vector<QWidget*> all = {m_title,  m_radioDef, m_radioUser, m_folderName, m_folderEdit,
                                     m_browse, m_list,     m_add,       m_delete,     m_closing,
                                     m_link,   m_back,     m_next,      m_finish};
  const std::vector<QWidget*>& shown = steps[step - 1];
  for (QWidget* w : all) w->setVisible(std::find(shown.begin(), shown.end(), w) != shown.end());
  update();
}

void CWizardDlg::ApplyTexts() {
  // Set first, so that a repaint triggered by the setters below does not call this again.
  m_textsLoaded = true;
  m_add->SetButtonText(m_languages->GetString("UI", "WIZARD_BUTTON_ADD"));
  m_delete->SetButtonText(m_languages->GetString("UI", "WIZARD_BUTTON_DELETE"));
  m_next->SetButtonText(m_languages->GetString("UI", "WIZARD_BUTTON_NEXT"));
  m_back->SetButtonText(m_languages->GetString("UI", "WIZARD_BUTTON_FRONT"));
  m_finish->SetButtonText(m_languages->GetString("UI", "WIZARD_BUTTON_FINISH"));
  m_closing->setText(m_languages->GetString("UI", "WIZARD_STATIC2"));
  m_link->setText(m_languages->GetString("UI", "WIZARD_MFCLINK2"));
  // Must follow the text setters, because the closing label's height and the link's width are
  // measured from the new texts.
  FitClosingTexts();
  SetTitleText(m_languages->GetString("UI", "DIALOG_TITLE"));
  update();
}

void CWizardDlg::FitClosingTexts() {
  // A text longer than its template place grows downwards rather than being cut; a link
  // that does not fit beside it goes under it.
  const QRect closing = Place(154, 83, 236, 28);
  // The closing place is (269, 145, 413, 49). Its height grows to what wrapping at 413 pixels
  // needs and never shrinks below 49.
  m_closing->setGeometry(closing.x(), closing.y(), closing.width(),
                         std::max(closing.height(), m_closing->heightForWidth(closing.width())));
  const QRect link = Place(399, 84, 53, 13);
  const int needed = QFontMetrics(m_link->font()).horizontalAdvance(m_link->text()) + 4;
  // The link's place starts at x 698, so it stays beside the text while its width is at most 812 -
  // 698 = 114. Example: needing 130 moves it under the closing text at x 269, 8 pixels below, with
  // width min(130, 543) = 130.
  if (link.x() + std::max(link.width(), needed) <= kWidth - 8) {
    m_link->setGeometry(link.x(), link.y(), std::max(link.width(), needed), link.height());
  } else {
    m_link->setGeometry(closing.x(), m_closing->geometry().bottom() + 8, std::min(needed, kWidth - closing.x() - 8),
                        link.height());
  }
}

void CWizardDlg::OnLanguageChanged() {
  // Only marks the texts as stale; the repaint requested here calls ApplyTexts from paintEvent.
  m_textsLoaded = false;
  update();
}

QString CWizardDlg::LinkTarget() const {
  return ResolveWebUrl(CurrentWebConfig(), m_languages->GetString("URL", "URL_MFCLINK2"));
}

void CWizardDlg::paintEvent(QPaintEvent* event) {
  // Initialisation and texts run before the base paint, so the first frame already shows them.
  OnInitDialog();
  if (!m_textsLoaded) ApplyTexts();
  CDiyDialog::paintEvent(event);
  QPainter p(this);
  QPixmap picture = LoadPngResource(StepPicture());
  // Drawn after the base paint, so the picture lies over the face; a picture that fails to load is
  // skipped.
  if (!picture.isNull()) p.drawPixmap(kStepPictureAt, picture);
}

void CWizardDlg::ShowFolderText() {
  m_folderEdit->setText(m_logic.FolderText());
  // Scrolls the field back to the start of the path; the tool tip holds the full text.
  m_folderEdit->setCursorPosition(0);  // the path's start, where a person reads first
  m_folderEdit->setToolTip(m_logic.FolderText());
}

void CWizardDlg::PlaceFolderEdit() {
  // A whole line of its font high (161 x 16 at least), level with the browse button and
  // reaching up to it, so that more of a long path shows.
  const int height = std::max(16, QFontMetrics(m_folderEdit->font()).height() + 4);
  const int centre = m_browse->geometry().center().y();
  // Worked: the browse button sits at x 642 and the field at 383, so the width is 642 - 8 - 383 =
  // 251. A font 17 pixels high gives a height of 21, centred on the button.
  const int width = std::max(161, m_browse->x() - 8 - Px(219));
  m_folderEdit->setGeometry(Px(219), centre - height / 2 + 1, width, height);
}

void CWizardDlg::ShowRows() {
  // Rebuilds the list in the logic's row order, so a top-level item's index equals its row index
  // in the logic; the delete handlers rely on this.
  m_list->clear();
  for (const wizard::Row& row : m_logic.Rows()) {
    auto* item = new QTreeWidgetItem(m_list, QStringList{row.name, row.path});
    item->setToolTip(1, row.path);
  }
}

void CWizardDlg::SetDeleteEnabled(bool enabled) {
  // Skips the work when nothing changes; otherwise it repaints, so the skinned face shows the new
  // state.
  if (m_delete->isEnabled() == enabled) return;
  m_delete->setEnabled(enabled);
  m_delete->update();
}

void CWizardDlg::OnBnClickedNext() {
  const int before = m_logic.Step();
  m_logic.Next();
  ShowStep(m_logic.Step());
  // Rows are loaded only when moving from step 1 to step 2, so coming back from step 3 leaves the
  // list as it was. Rebuilding clears the selection, so delete starts disabled.
  if (before == 1 && m_logic.Step() == 2) {
    ShowRows();
    SetDeleteEnabled(false);
  }
}

void CWizardDlg::OnBnClickedFront() {
  m_logic.Back();
  ShowStep(m_logic.Step());
}

void CWizardDlg::OnBnClickedRadioDef() {
  // Returns to the proposed base and refreshes the shown folder, undoing any folder browsed
  // before.
  m_folderEdit->setReadOnly(true);
  m_browse->setEnabled(false);
  m_logic.ChooseDefault(wizard::ProposedBase());
  ShowFolderText();
}

void CWizardDlg::OnBnClickedRadioUser() {
  // Only enables browsing; the shown folder changes once a folder is picked.
  m_logic.ChooseOwn();
  m_browse->setEnabled(true);
}

void CWizardDlg::OnBnClickedBrowse() {
  // Requires both a picker and the logic's consent. An empty or absent answer counts as cancelled.
  if (!m_picker || !m_logic.BrowseEnabled()) return;
  const QString picked =
      m_picker->PickFolder(this, m_languages->GetString("OTHER", "OTHER_SELECT_DEFAULTFLODER")).value_or(QString());
  if (picked.isEmpty()) return;  // cancelled: nothing changes
  m_logic.Browsed(picked);
  ShowFolderText();
}

void CWizardDlg::OnBnClickedAdd() {
  if (!m_picker) return;
  const QString picked =
      m_picker->PickFolder(this, m_languages->GetString("OTHER", "OTHER_SELECTFLODER")).value_or(QString());
  if (picked.isEmpty()) return;
  // Only an already-listed folder is shown to the user, and its text is also recorded in
  // m_messages; a system folder is only logged.
  switch (m_logic.Add(picked)) {
    case wizard::kAdded:
      ShowRows();
      break;
    case wizard::kAlreadyListed: {
      QString text = m_languages->GetString("MESSAGEBOX", "MSGBOX_SHARESAMEFOLDER");
      m_messages << text;
      ShowDiyMessageBox(m_languages.get(), text, m_languages->GetString("UI", "DIALOG_TITLE"), 0);
      break;
    }
    case wizard::kSystemFolder:
      qInfo("wizard: %s lies in a system folder; not shared", qUtf8Printable(picked));
      break;
  }
}

void CWizardDlg::OnBnClickedDelete() {
  std::vector<int> rows;
  // Collects the indices of every selected row, in selection order, and hands them to the logic
  // together.
  for (QTreeWidgetItem* item : m_list->selectedItems()) rows.push_back(m_list->indexOfTopLevelItem(item));
  if (rows.empty()) return;
  m_logic.Delete(rows);
  ShowRows();
  SetDeleteEnabled(false);
}

void CWizardDlg::OnClickFolderList() {
  QTreeWidgetItem* current = m_list->currentItem();
  // With no selection or no current item, delete is disabled. Otherwise the logic decides from the
  // current row alone.
  if (m_list->selectedItems().isEmpty() || !current) {
    SetDeleteEnabled(false);
    return;
  }
  SetDeleteEnabled(m_logic.DeleteAllowed(m_list->indexOfTopLevelItem(current)));
}

void CWizardDlg::OnBnClickedFinish() {
  // Hands the choices to the target through the logic, then closes with done(), since accept() is
  // overridden to do nothing.
  m_logic.FinishClicked(m_target);
  done(QDialog::Accepted);
}

}  // namespace tray
