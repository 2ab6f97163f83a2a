// The move of the data folder to another file system: its file work and the request that
// tells the service on a thread of its own, and a dialog that shows the files
// and bytes copied with a Cancel that stops the copy and leaves the old folder as it was.
// Once the service has been told of the new folder nothing goes back until it answers: a
// Cancel then says so in a box, and the button closes the dialog while the move goes on
// behind it (the old folder's end once the service took the new one).
#pragma once

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "data_folder.h"
#include "diy_dialog.h"

class QProgressBar;

namespace tray {

class CColorButton;
class CDiyMessageBox;
class CDiyStatic;
class ILanguages;

// What the move dialog shows of the counters: never more done than there is, the totals
// growing with files that arrive in the old folder while it is copied.
struct MoveProgress {
  int64_t filesDone, filesTotal, bytesDone, bytesTotal;
  int permille;  // the bar, 0 to 1000
};
MoveProgress ShownProgress(const MoveCounters& counters);

// The message that tells the user how a change of the data folder ended (result.messageKey
// set): its text and the lines shown as selectable details (the folder and the files that
// stayed in it, at most maxListed of them named).
struct MoveMessage {
  QString text;
  QStringList details;
};
MoveMessage MoveResultMessage(ILanguages& languages, const DataFolderResult& result, int maxListed = 5);
// Shows it in the program's message box, modally.
void ShowMoveResult(ILanguages* languages, const DataFolderResult& result);

// The end of a move that an earlier run left unfinished, once the service has named the
// folder it uses: what arrived in the old folder is copied over and the old folder removed,
// on a thread of its own, since that may copy much. done gets, on the GUI thread, what
// stayed in the old folder (MSGBOX_MOVELEFT) or nothing. The program's end stops the copy
// and leaves the rest to the next start.
class CEarlierMoveEnd : public QObject {
  Q_OBJECT

 public:
  CEarlierMoveEnd(DataFolderContext context, QString serviceFolder, std::function<void(const DataFolderResult&)> done);
  ~CEarlierMoveEnd() override;
  void Start();
  bool Running() const { return m_running; }
  MoveCounters& Counters() { return m_counters; }

 private:
  QString m_base, m_serviceFolder, m_keptMark;
  QChar m_sep;
  IFileOps& m_files;
  IUIData& m_service;  // its transfer state: the old folder waits while an upload runs
  std::function<void(const DataFolderResult&)> m_done;
  MoveCounters m_counters;
  std::thread m_worker;
  bool m_running = false;
};

class CMoveDlg : public CDiyDialog {
  Q_OBJECT

 public:
  static constexpr int kTemplate = 270;
  // Runs the change from currentBase to newBase; done is called on the GUI thread with
  // the result once the change has ended (the dialog then hides; its owner deletes it).
  CMoveDlg(DataFolderContext context, QString currentBase, QString newBase,
           std::function<void(const DataFolderResult&)> done, QWidget* parent = nullptr);
  ~CMoveDlg() override;
  void Minimize() override {}

  void Start();
  // True until the change has ended, also while the dialog is closed and the old folder's
  // end goes on.
  bool Running() const { return m_running; }
  MoveCounters& Counters() { return m_counters; }
  CColorButton* CancelButton() const { return m_cancel; }
  // Shows the counters now (the timer does it every 100 ms).
  void Refresh();

 protected:
  void reject() override;  // Esc and the close button: Cancel, or Close once finishing

 private:
  void OnCancel();
  void OnPlaced(bool goOn);
  void OnTold(bool finish);
  void OnFinished();
  void ShowCloseButton();
  void CloseBox();
  void End();
  void Join();

  DataFolderContext m_context;
  DataFolderChange m_change;
  std::function<void(const DataFolderResult&)> m_done;
  MoveCounters m_counters;
  MoveTimings m_timings = MoveTimings::FromEnvironment();
  std::thread m_worker;
  QTimer m_refresh;
  bool m_running = false;
  bool m_telling = false;     // the service is being told of the new folder
  bool m_closable = false;    // the button closes the dialog; the move goes on behind it
  bool m_inBox = false;       // the box that says the move goes on is open
  bool m_endAfterBox = false; // the move ended while it was: done follows the box
  QPointer<CDiyMessageBox> m_box;  // that box, closed when the service has answered
  CDiyStatic* m_files;
  CDiyStatic* m_bytes;
  QProgressBar* m_bar;
  CColorButton* m_cancel;
};

}  // namespace tray
