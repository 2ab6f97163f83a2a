/*
 * Carries one change of the data folder's base through RootFolderMove and the service. Place moves
 * the folder on disk, and only on loopback. Tell creates the default folders, sets up the shell
 * integration and sends the folders to the service; Finish removes a copied old folder once the
 * service has taken the copy. Each step runs only when the one before returned true, and Cancel
 * undoes a placed move. When sending fails, the service is asked which folder it uses, and its
 * answer decides whether the move stays, goes back, or is left for ResolveEarlierMove.
 */
#include "data_folder.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tray {
namespace {

// Which folder the service uses (GetDefShare's result). Asked once; with keepAsking, again
// as `asking` says while it gives no answer.
int AskServiceFolder(IUIData& service, const ServiceAsking& asking, bool keepAsking, const std::atomic<bool>* stop,
                     std::string* def) {
  using Clock = std::chrono::steady_clock;
  // The deadline counts from the first ask, and a negative waitMs counts as 0, so the first inner
  // check returns after a single ask. With the defaults of 1000 and 600000 ms, the service is
  // asked about 600 times at most.
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(std::max(0, asking.waitMs));
  auto waited = [&] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  for (int round = 1;; ++round) {
    const int asked = service.GetDefShare(def);
    // Only these two codes are an answer; any other value counts as no word and may be asked
    // again.
    if (asked == kDefShareSet || asked == kDefShareEmpty) {
      if (round > 1) qInfo("the service answered after %lld ms", waited());
      return asked;
    }
    if (!keepAsking) return asked;
    // gone is checked once per round, before the wait, so a service known to be down ends the
    // asking without waiting out the deadline.
    if (asking.gone && asking.gone()) {
      qWarning("the service is not running; which data folder it uses is not known");
      return asked;
    }
    if (round == 1) qInfo("the service has not answered; it is asked every %d ms until it does", asking.askMs);
    const auto next = Clock::now() + std::chrono::milliseconds(std::max(1, asking.askMs));
    for (;;) {
      if (stop && stop->load()) return asked;
      const auto now = Clock::now();
      if (now >= deadline) {
        qWarning("the service has not answered for %lld ms; which data folder it uses is not known", waited());
        return asked;
      }
      if (now >= next) break;
      // Sleeps in slices of at most 50 ms, never past the next ask or the deadline, so stop is
      // noticed within 50 ms; an askMs of 1000 gives about 20 slices per round.
      std::this_thread::sleep_for(std::min({std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(50)),
                                            next - now, deadline - now}));
    }
  }
}

}  // namespace

DataFolderChange::DataFolderChange(DataFolderContext& context, QString currentBase, QString newBase)
    : m_c(context),
      m_current(std::move(currentBase)),
      m_new(std::move(newBase)),
      m_local(context.host == QStringLiteral("127.0.0.1")),
      m_keptMark(context.languages.GetString("UI", "MOVE_KEPT_MARK")) {}

DataFolderChange::~DataFolderChange() = default;

bool DataFolderChange::Place(MoveCounters& counters) {
  // Away from loopback nothing on disk is moved, and the change goes on to Tell.
  if (!m_local) return true;
  m_move = std::make_unique<RootFolderMove>(m_current, m_new, m_c.sep, m_c.files);
  m_move->SetKeptMark(m_keptMark);
  IUIData& service = m_c.service;
  // The probe captures the service by reference, so the context must outlive m_move. Set gives the
  // folder and Empty an empty string; any other code gives nullopt, and then a copy that an
  // earlier move left is not touched.
  m_move->SetServiceFolderProbe([&service]() -> std::optional<QString> {
    std::string def;
    const int asked = service.GetDefShare(&def);
    if (asked == kDefShareSet) return QString::fromStdString(def);
    if (asked == kDefShareEmpty) return QString();
    return std::nullopt;
  });
  MoveResult move = m_move->Place(counters);
  m_result.move = move.outcome;
  switch (move.outcome) {
    case MoveOutcome::kTargetExists:
      m_result.messageKey = QStringLiteral("MSGBOX_MOVEEXISTS");
      return false;
    case MoveOutcome::kTargetInside:
      m_result.messageKey = QStringLiteral("MSGBOX_MOVEINSIDE");
      return false;
    case MoveOutcome::kNoSpace:
      m_result.messageKey = QStringLiteral("MSGBOX_MOVENOSPACE");
      m_result.detail = move.error;
      qWarning("not enough space to move the data folder to %s: %s", qUtf8Printable(m_new), qUtf8Printable(move.error));
      return false;
    case MoveOutcome::kFailed:
      m_result.messageKey = QStringLiteral("MSGBOX_MOVEFAIL");
      m_result.detail = move.error;
      qWarning("cannot move the data folder to %s: %s", qUtf8Printable(m_new), qUtf8Printable(move.error));
      return false;
    case MoveOutcome::kCancelled:
      qInfo("the move of the data folder to %s was cancelled", qUtf8Printable(m_new));
      return false;
    case MoveOutcome::kMoved:
    case MoveOutcome::kNothingToMove:
    case MoveOutcome::kSameBase:
      break;
  }
  return true;
}

bool DataFolderChange::Tell(const std::atomic<bool>* stop) {
  m_result.record = BuildDefShare(m_new, m_c.sep, m_c.languages);
  QStringList failed = CreateDefShareFolders(m_result.record, m_c.files);
  // A folder that cannot be created sets a message but does not stop the change, and a later step
  // may replace that key.
  if (!failed.isEmpty()) {
    m_result.messageKey = QStringLiteral("MSGBOX_CREATEFOLDERFAIL");
    m_result.detail = failed.join(QStringLiteral(", "));
    qWarning("cannot create the data folders: %s", qUtf8Printable(m_result.detail));
  }
  if (m_local) {
    m_c.shell.Setup(m_result.record.def, m_c.languages.GetLanguage(), m_c.languages.GetString("UI", "DIRVER_NAME"));
  }
  DefaultFolders folders{m_result.record.def.toStdString(), m_result.record.pic.toStdString(),
                         m_result.record.music.toStdString(), m_result.record.video.toStdString(),
                         m_result.record.doc.toStdString()};
  // SetDefShare's 0 is success; any other value leads to asking the service which folder it uses.
  m_result.sent = m_c.service.SetDefShare(folders) == 0;
  bool unknown = false;  // the service could not say which folder it uses
  if (!m_result.sent) {
    // A reply lost on the way or late: the service's own word on which folder it uses
    // decides. After a copy that word is waited for, since both folders stand and only
    // the service knows which one it uses.
    std::string def;
    // The asking repeats only after a copy; after a rename, or when nothing was moved, one ask
    // settles it.
    const int asked = AskServiceFolder(m_c.service, m_c.asking, m_move && m_move->Copied(), stop, &def);
    // The folder counts as taken only when the service names exactly the new root string; an
    // answer naming the old folder leaves sent false, and the move goes back below.
    m_result.sent = asked == kDefShareSet && def == folders.root;
    unknown = asked != kDefShareSet && asked != kDefShareEmpty;
    if (!unknown) qInfo("the service uses the data folder %s", def.empty() ? "(none)" : def.c_str());
  }
  const bool moved = m_result.move == MoveOutcome::kMoved;
  if (!m_result.sent) {
    qWarning("the service did not take the data folder %s", qUtf8Printable(m_result.record.def));
    // Undo is skipped here, so the rename notes that Place wrote stay for a later
    // ResolveEarlierMove.
    if (moved && m_move && unknown && m_move->Renamed()) {
      // The service may use the renamed folder: it stays where the service was told to
      // look, and its note lets the next start put it back should the service not use it.
      qWarning("the service did not answer; the data folder stays in %s until it does", qUtf8Printable(m_move->To()));
      m_result.messageKey = QStringLiteral("MSGBOX_MOVEUNANSWERED");
      m_result.detail = m_move->To();
      m_result.unanswered = true;
      return false;
    }
    if (moved && m_move) {
      const QString old = JoinFolder(m_current, QLatin1String(kDataFolderName), m_c.sep);
      if (unknown && m_move->Copied()) {
        // A copy stays, with its note, while the service may have taken it: the next move
        // learns which folder the service uses and removes or finishes it then.
        qWarning("the service did not answer; the data folder stays in %s and its copy in %s until it says which "
                 "one it uses",
                 qUtf8Printable(old), qUtf8Printable(m_move->To()));
        m_result.messageKey = QStringLiteral("MSGBOX_MOVECOPYUNANSWERED");
        m_result.detail = old + QLatin1Char('\n') + m_move->To();
        m_result.unknown = true;
      } else {
        // Reached only when the service answered with a folder other than the new one, or with
        // none, so the move goes back.
        const QStringList stayed = m_move->Undo();
        m_result.messageKey = QStringLiteral("MSGBOX_MOVENOTTAKEN");
        m_result.detail = old;
        if (!stayed.isEmpty()) {
          // Files saved into the copy meanwhile stay in it, named.
          m_result.messageKey = QStringLiteral("MSGBOX_MOVECOPYSTAYED");
          m_result.detail = m_move->To();
          m_result.left = stayed;
        }
      }
      // The shell integration set up for the new folder is pointed back at the old one, and move
      // becomes kFailed, so callers see no move.
      m_c.shell.Setup(old, m_c.languages.GetLanguage(), m_c.languages.GetString("UI", "DIRVER_NAME"));
      m_result.move = MoveOutcome::kFailed;
    }
    return false;
  }
  if (moved && m_local) m_c.shell.Forget(JoinFolder(m_current, QLatin1String(kDataFolderName), m_c.sep));
  if (moved && m_move) {
    m_move->Taken();
    qInfo("the service took the data folder in %s; it was %s", qUtf8Printable(m_move->To()),
          m_move->Renamed() ? "moved in one step" : "copied, and the old folder goes once it is quiet");
  }
  // After a rename the links are reported now; after a copy Finish reports them, once the old
  // folder is gone.
  if (moved && m_move && m_move->Renamed() && !m_move->LinksIntoOldFolder().isEmpty()) {
    // Links that name a place in the old folder point there still, renamed as copied.
    m_result.messageKey = QStringLiteral("MSGBOX_MOVELINKS");
    m_result.detail = m_move->To();
    m_result.left = m_move->LinksIntoOldFolder();
  }
  // True only after a copy, so Finish runs just when an old folder remains to be removed.
  return NeedsFinish();
}

void DataFolderChange::Finish(MoveCounters& counters, const MoveTimings& timings) {
  if (!NeedsFinish()) return;
  QString error;
  QStringList left;
  IUIData& service = m_c.service;
  // The removal of the old folder waits while the service reports an upload, for at most
  // timings.settleMs.
  m_move->SetTransferState([&service] { return service.GetMobileState(); });
  const bool done = m_move->Finish(counters, timings, &error, &left);
  if (done) {
    qInfo("the old data folder %s is removed; the data folder is %s", qUtf8Printable(m_move->From()),
          qUtf8Printable(m_move->To()));
  }
  if (!done) {
    // When files stayed behind, the move's own key is used (MSGBOX_MOVELEFT or MSGBOX_MOVESTAYED);
    // otherwise the old folder stayed whole, and error names it or the failure.
    m_result.messageKey = left.isEmpty() ? QStringLiteral("MSGBOX_MOVEOLDKEPT") : m_move->LeftKey();
    m_result.detail = error;
    m_result.left = left;
  } else if (!m_move->LinksIntoOldFolder().isEmpty()) {
    // Links copied as they were still point into the old folder, which is gone.
    m_result.messageKey = QStringLiteral("MSGBOX_MOVELINKS");
    m_result.detail = m_move->To();
    m_result.left = m_move->LinksIntoOldFolder();
  }
}

void DataFolderChange::Cancel() {
  // m_move is null away from loopback or before Place, and then only the result changes; clearing
  // the key drops any message that Place set.
  if (m_move) m_move->Undo();
  qInfo("the move of the data folder to %s was cancelled", qUtf8Printable(m_new));
  m_result.move = MoveOutcome::kCancelled;
  m_result.messageKey.clear();
  m_result.detail.clear();
}

DataFolderResult ResolveEarlierMove(DataFolderContext& context, const QString& serviceFolder, MoveCounters* counters) {
  // This runs only on loopback with a named service folder; otherwise it returns the default
  // result: not sent, kNothingToMove, and no message.
  if (context.host != QStringLiteral("127.0.0.1") || serviceFolder.isEmpty()) return {};
  IUIData& service = context.service;
  // The base is taken from the service's data folder, and the old folder of an earlier move goes
  // only while GetMobileState reports no upload.
  return LeftBehindResult(ResolveEarlierMove(BaseOfDataFolder(serviceFolder, context.sep), serviceFolder, context.sep,
                                             context.files, context.languages.GetString("UI", "MOVE_KEPT_MARK"),
                                             counters, [&service] { return service.GetMobileState(); }));
}

DataFolderResult LeftBehindResult(const LeftBehind& left) {
  DataFolderResult result;
  if (left.files.isEmpty()) return result;
  result.sent = true;  // the service uses the new folder already
  result.move = MoveOutcome::kMoved;
  result.messageKey = left.messageKey;
  result.detail = left.folder;
  result.left = left.files;
  return result;
}

DataFolderResult SetDataFolderBase(DataFolderContext& context, const QString& currentBase, const QString& newBase,
                                   const MoveTimings& timings) {
  DataFolderChange change(context, currentBase, newBase);
  MoveCounters counters;
  // Tell runs only when Place returns true, and Finish only when Tell does. Tell gets no stop flag
  // here, so a late answer is waited for up to asking.waitMs.
  if (change.Place(counters) && change.Tell()) change.Finish(counters, timings);
  return change.Result();
}

}  // namespace tray
