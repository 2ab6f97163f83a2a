#include "move_dlg.h"

#include <QLocale>
#include <QProgressBar>

#include "diy_static.h"
#include "language_font.h"
#include "languages.h"
#include "message_box.h"
#include "skin_buttons.h"

namespace tray {

MoveMessage MoveResultMessage(ILanguages& languages, const DataFolderResult& result, int maxListed) {
  MoveMessage m;
  m.text = languages.GetString("MESSAGEBOX", result.messageKey.toUtf8().constData());
  if (result.unknown) {
    m.details = result.detail.split(QLatin1Char('\n'));  // the data folder and its copy, one a line
    return m;
  }
  if (result.left.isEmpty()) {
    if (!result.detail.isEmpty()) m.text += QStringLiteral("\n") + result.detail;
    return m;
  }
  // The folder they stayed in, then how many and which (the log names every one), each
  // line a field the user can copy from.
  m.details << result.detail;
  const qsizetype shown = std::min<qsizetype>(result.left.size(), std::max(1, maxListed));
  QString files = result.left.mid(0, shown).join(QStringLiteral("; "));
  if (shown < result.left.size()) files += QStringLiteral("; ...");
  if (result.left.size() > 1) {
    files = languages.GetString("MESSAGEBOX", "MSGBOX_MOVELEFTCOUNT").arg(result.left.size()) + QLatin1Char(' ') + files;
  }
  m.details << files;
  return m;
}

void ShowMoveResult(ILanguages* languages, const DataFolderResult& result) {
  const MoveMessage m = MoveResultMessage(*languages, result);
  ShowDiyMessageBox(languages, m.text, languages->GetString("UI", "DIALOG_TITLE"), 0, m.details);
}

CEarlierMoveEnd::CEarlierMoveEnd(DataFolderContext context, QString serviceFolder,
                                 std::function<void(const DataFolderResult&)> done)
    : m_base(BaseOfDataFolder(serviceFolder, context.sep)),
      m_serviceFolder(std::move(serviceFolder)),
      m_keptMark(context.languages.GetString("UI", "MOVE_KEPT_MARK")),
      m_sep(context.sep),
      m_files(context.files),
      m_service(context.service),
      m_done(std::move(done)) {}

CEarlierMoveEnd::~CEarlierMoveEnd() {
  m_counters.abandon = true;  // the note stays: the next start finishes it
  if (m_worker.joinable()) m_worker.join();
}

void CEarlierMoveEnd::Start() {
  m_running = true;
  m_worker = std::thread([this] {
    const LeftBehind left = ResolveEarlierMove(m_base, m_serviceFolder, m_sep, m_files, m_keptMark, &m_counters,
                                                 [this] { return m_service.GetMobileState(); });
    QMetaObject::invokeMethod(this, [this, left] {
      if (m_worker.joinable()) m_worker.join();
      m_running = false;
      if (m_done) m_done(LeftBehindResult(left));
    }, Qt::QueuedConnection);
  });
}

CMoveDlg::CMoveDlg(DataFolderContext context, QString currentBase, QString newBase,
                   std::function<void(const DataFolderResult&)> done, QWidget* parent)
    : CDiyDialog(kTemplate, parent),
      m_context(context),
      m_change(m_context, std::move(currentBase), std::move(newBase)),
      m_done(std::move(done)) {
  SetBackgroundImage(263);
  SetShowMinimize(false);
  setFixedSize(355, 197);
  LanguagesRef store;
  SetTitleText(store->GetString("UI", "MOVE_TITLE"));
  setWindowTitle(store->GetString("UI", "MOVE_TITLE"));

  QFont buttonFont = font(), textFont = font();
  SetLanguageFont(buttonFont, "FONT_MESSAGEBOX_BUTTON", false, logicalDpiY());
  SetLanguageFont(textFont, "FONT_SWITCH_STATIC", false, logicalDpiY());
  auto makeText = [&](const char* id, int y) {
    auto* t = new CDiyStatic(this);
    t->setObjectName(QString::fromLatin1(id));
    t->SetStaticFont(textFont);
    t->SetTextColor(0xFF000000);
    t->setGeometry(30, y, 295, 22);
    return t;
  };
  auto* heading = makeText("1150", 44);
  QFont bold = textFont;
  bold.setBold(true);
  heading->SetStaticFont(bold);
  heading->setText(store->GetString("UI", "MOVE_TITLE"));
  m_files = makeText("1151", 70);
  m_bytes = makeText("1152", 92);
  m_bar = new QProgressBar(this);
  m_bar->setObjectName(QStringLiteral("1153"));
  m_bar->setGeometry(30, 122, 295, 14);
  m_bar->setRange(0, 1000);
  m_bar->setTextVisible(false);

  m_cancel = new CColorButton(this);
  m_cancel->setObjectName(QStringLiteral("1154"));
  m_cancel->SetPictures(334, 335, 335, 334);
  m_cancel->SetTextColor(0xFF434343);
  m_cancel->SetButtonFont(buttonFont);
  m_cancel->SetButtonText(store->GetString("UI", "MSGBOX_BUTTON_CANCEL"));
  m_cancel->setGeometry(133, 155, 89, 30);
  connect(m_cancel, &QAbstractButton::clicked, this, &CMoveDlg::OnCancel);

  m_refresh.setInterval(100);
  connect(&m_refresh, &QTimer::timeout, this, &CMoveDlg::Refresh);
  Refresh();
}

CMoveDlg::~CMoveDlg() {
  // The program ends during the move: the copy stops (the old folder stays in use), or the
  // old folder's end waits for the next start.
  m_counters.cancel = true;
  m_counters.abandon = true;
  Join();
}

void CMoveDlg::Join() {
  if (m_worker.joinable()) m_worker.join();
}

void CMoveDlg::Start() {
  m_running = true;
  m_refresh.start();
  m_worker = std::thread([this] {
    const bool goOn = m_change.Place(m_counters);
    QMetaObject::invokeMethod(this, [this, goOn] { OnPlaced(goOn); }, Qt::QueuedConnection);
  });
}

void CMoveDlg::OnPlaced(bool goOn) {
  Join();
  if (goOn && m_counters.cancel) {
    // Cancel came after the copy's end: the service has not been told, the move goes back.
    m_change.Cancel();
    End();
    return;
  }
  if (!goOn) {
    End();
    return;
  }
  // The service is told on a thread of its own, so that the dialog keeps answering while
  // it waits: from here on the move can no longer be undone from the dialog.
  m_telling = true;
  m_worker = std::thread([this] {
    const bool finish = m_change.Tell(&m_counters.abandon);
    QMetaObject::invokeMethod(this, [this, finish] { OnTold(finish); }, Qt::QueuedConnection);
  });
}

void CMoveDlg::OnTold(bool finish) {
  Join();
  m_telling = false;
  CloseBox();  // what it said the move waits for has come
  if (!finish) {
    End();
    return;
  }
  // The service uses the new folder: only the old one's end is left, and nothing stops it
  // but the program's end. The button closes the dialog; the end goes on behind it.
  m_counters.stage = MoveCounters::kFinishing;
  ShowCloseButton();
  Refresh();
  m_worker = std::thread([this] {
    m_change.Finish(m_counters, m_timings);
    QMetaObject::invokeMethod(this, [this] { OnFinished(); }, Qt::QueuedConnection);
  });
}

void CMoveDlg::ShowCloseButton() {
  LanguagesRef store;
  m_cancel->SetButtonText(store->GetString("UI", "MSGBOX_BUTTON_OK"));
  m_closable = true;
}

void CMoveDlg::OnFinished() {
  Join();
  End();
}

void CMoveDlg::CloseBox() {
  if (m_box) m_box->reject();
}

void CMoveDlg::End() {
  m_refresh.stop();
  m_running = false;
  Refresh();
  hide();
  if (m_inBox) {
    m_endAfterBox = true;  // the owner may delete the dialog: not while its box is open
    CloseBox();            // done follows once its loop has ended
    return;
  }
  if (m_done) m_done(m_change.Result());
}

void CMoveDlg::OnCancel() {
  if (m_running && m_closable) {
    qInfo("the move dialog was closed; the move of the data folder goes on");
    hide();
    return;
  }
  if (m_running && m_telling) {
    // The service has been told of the new folder: which folder it uses is unknown until it
    // answers, so nothing may go back now. The user learns that, and may close the dialog.
    qInfo("Cancel while the service is told of the new data folder: the move goes on until it answers");
    ShowCloseButton();
    LanguagesRef store;
    m_inBox = true;
    CDiyMessageBox box(store.get(), store->GetString("MESSAGEBOX", "MSGBOX_MOVETOLD"),
                       store->GetString("UI", "DIALOG_TITLE"), 0);
    m_box = &box;
    box.exec();
    m_box = nullptr;
    m_inBox = false;
    if (m_endAfterBox && m_done) m_done(m_change.Result());
    return;
  }
  m_counters.cancel = true;  // kept until the copy or OnPlaced has seen it
}

void CMoveDlg::reject() {
  if (m_running) {
    OnCancel();
    return;  // the dialog ends with the move, or hides while it finishes
  }
  CDiyDialog::reject();
}

MoveProgress ShownProgress(const MoveCounters& counters) {
  MoveProgress p{};
  p.filesDone = std::max<int64_t>(0, counters.filesDone);
  p.bytesDone = std::max<int64_t>(0, counters.bytesDone);
  // Files that arrived after the count are copied too: the total follows what is done.
  p.filesTotal = std::max<int64_t>(p.filesDone, counters.filesTotal);
  p.bytesTotal = std::max<int64_t>(p.bytesDone, counters.bytesTotal);
  p.permille = p.bytesTotal > 0 ? static_cast<int>(p.bytesDone * 1000 / p.bytesTotal) : 0;
  return p;
}

void CMoveDlg::Refresh() {
  LanguagesRef store;
  QLocale locale;
  const MoveProgress p = ShownProgress(m_counters);
  if (m_counters.stage == MoveCounters::kFinishing) {
    m_files->setText(store->GetString("UI", "MOVE_FINISHING"));
  } else {
    m_files->setText(store->GetString("UI", "MOVE_FILES").arg(p.filesDone).arg(p.filesTotal));
  }
  m_bytes->setText(store->GetString("UI", "MOVE_BYTES")
                       .arg(locale.formattedDataSize(p.bytesDone), locale.formattedDataSize(p.bytesTotal)));
  m_bar->setValue(p.permille);
}

}  // namespace tray
