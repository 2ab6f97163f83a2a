// Choosing the data folder's base: the move of the earlier data folder, the five paths,
// the folders, the desktop integration, and then the service is told. A move that is
// refused or fails, or that the service does not take, leaves the old folder where it is
// and shared; the old folder of a copy goes only once the service has taken the new one.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

#include "default_folders.h"
#include "move/root_folder_move.h"
#include "shell_folder.h"
#include "ui_data.h"

namespace tray {

struct DataFolderResult {
  bool sent = false;   // the service took the new folders
  MoveOutcome move = MoveOutcome::kNothingToMove;
  QString messageKey;  // MESSAGEBOX key of what the user is shown, "" for nothing
  QString detail;      // what failed, for the message and the log
  // The service did not answer: the renamed folder stays where it was told to look (detail).
  bool unanswered = false;
  // The service did not answer after a copy: the old folder and the copy both stay until
  // it says which one it uses (MSGBOX_MOVECOPYUNANSWERED; detail names both).
  bool unknown = false;
  QStringList left;    // with MSGBOX_MOVELEFT: the files that stayed in the old folder (detail)
  DefShare record;
};

// After a copy, a service that left the new folder's request unanswered (late, say, while
// it takes in the new folder) is asked which folder it uses every askMs, until it answers,
// until gone says it does not run, or for at most waitMs; only then does the tray say that
// it does not know.
inline constexpr int kServiceAskMs = 1000;
inline constexpr int kServiceAnswerWaitMs = 600000;
struct ServiceAsking {
  int askMs = kServiceAskMs;
  int waitMs = kServiceAnswerWaitMs;
  std::function<bool()> gone;  // the service is known not to run (any thread); none: never known
};

struct DataFolderContext {
  IUIData& service;
  const ILanguages& languages;
  IFileOps& files;
  IShellIntegration& shell;
  QString host = QStringLiteral("127.0.0.1");  // the move and the shell steps only here
  QChar sep = QLatin1Char('/');
  ServiceAsking asking{};
};

// One change of the data folder's base in three steps, so that the file work can run on
// another thread than the service's requests: Place (files), Tell (the service and the
// desktop), Finish (files). Each step may be skipped when the one before says so.
class DataFolderChange {
 public:
  // currentBase: the base of the folder the service uses ("" for none).
  DataFolderChange(DataFolderContext& context, QString currentBase, QString newBase);
  ~DataFolderChange();

  // The move into place (any thread). False when the change ends here (see Result()).
  bool Place(MoveCounters& counters);
  // The folders, the desktop steps and the service (the service client's thread). False
  // when the change ends here: the service did not take the folder and the move is undone,
  // the service did not say which folder it uses (after a copy both folders stay), or
  // nothing is left to do. stop (the program ends) cuts the wait for a late answer short.
  bool Tell(const std::atomic<bool>* stop = nullptr);
  // After the service took a copied folder: the old one follows and goes (any thread).
  void Finish(MoveCounters& counters, const MoveTimings& timings);
  // The user stopped the change after Place and before Tell: the move goes back.
  void Cancel();

  const DataFolderResult& Result() const { return m_result; }
  bool NeedsFinish() const { return m_move && m_move->Copied(); }

 private:
  DataFolderContext& m_c;
  QString m_current, m_new;
  bool m_local;
  QString m_keptMark;
  std::unique_ptr<RootFolderMove> m_move;
  DataFolderResult m_result;
};

// What an earlier move left unfinished beside the base of the folder the service uses
// (serviceFolder, its "Tirvan" folder), now that the service has named it: a copy the service
// took loses its old folder, a rename it did not take goes back. Files that could not be
// brought over give MSGBOX_MOVELEFT (or MSGBOX_MOVESTAYED, MSGBOX_MOVERENAMEDAPART) with the
// folder they stay in and their names.
// The old folder's files go only while the service reports no upload.
DataFolderResult ResolveEarlierMove(DataFolderContext& context, const QString& serviceFolder,
                                    MoveCounters* counters = nullptr);
// The user's message for what the end of an earlier move left (none when nothing).
DataFolderResult LeftBehindResult(const LeftBehind& left);

// All three steps in a row on this thread.
DataFolderResult SetDataFolderBase(DataFolderContext& context, const QString& currentBase,
                                   const QString& newBase, const MoveTimings& timings = MoveTimings{0, 0});

}  // namespace tray
