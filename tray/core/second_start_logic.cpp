/*
 * Encodes and parses the two one-line messages of the show exchange, picks the running copy's
 * outcome, and decides how the second copy tells the user. Parsing accepts only the exact forms
 * the encoders produce, so any other line becomes nullopt, which TellSecondStart handles like no
 * answer.
 */
#include "second_start_logic.h"

#include <QList>

#include "desktop_notify.h"
#include "languages.h"

namespace tray {

namespace {

// Both the encoder and the parser use these words, so they agree; kCannotShow and any value
// outside the enum give "cannot".
const char* OutcomeWord(ShowOutcome outcome) {
  switch (outcome) {
    case ShowOutcome::kShown:
      return "shown";
    case ShowOutcome::kInTray:
      return "tray";
    case ShowOutcome::kCannotShow:
      break;
  }
  return "cannot";
}

}  // namespace

QByteArray EncodeShowRequest(const ShowRequest& request) {
  return request.canNotify ? QByteArrayLiteral("show notify") : QByteArrayLiteral("show");
}

std::optional<ShowRequest> ParseShowRequest(const QByteArray& line) {
  // Matching is exact with no trimming, so the caller strips the newline first.
  if (line == "show") return ShowRequest{false};
  if (line == "show notify") return ShowRequest{true};
  return std::nullopt;
}

QByteArray EncodeShowAnswer(const ShowAnswer& answer) {
  return QByteArray(OutcomeWord(answer.outcome)) + ' ' + QByteArray::number(answer.language);
}

std::optional<ShowAnswer> ParseShowAnswer(const QByteArray& line) {
  const QList<QByteArray> words = line.split(' ');
  // The language must be a single digit from 0 to 2: "tray 1" parses to kInTray with language 1,
  // while "tray 3", "tray 12" and "tray" are rejected.
  if (words.size() != 2 || words[1].size() != 1 || words[1][0] < '0' || words[1][0] > '2') return std::nullopt;
  ShowAnswer answer{ShowOutcome::kCannotShow, words[1][0] - '0'};
  for (ShowOutcome o : {ShowOutcome::kShown, ShowOutcome::kInTray, ShowOutcome::kCannotShow}) {
    if (words[0] == OutcomeWord(o)) {
      answer.outcome = o;
      return answer;
    }
  }
  return std::nullopt;
}

ShowOutcome RunningCopyOutcome(bool inTray, const ShowRequest& request, bool canShow) {
  // The tray wins only when the asking copy can notify; otherwise the window is shown if it can
  // be.
  if (inTray && request.canNotify) return ShowOutcome::kInTray;
  return canShow ? ShowOutcome::kShown : ShowOutcome::kCannotShow;
}

SecondStartTold TellSecondStart(const std::optional<ShowAnswer>& answer, INotifier& notifier, ILanguages& languages,
                                const std::function<void(const QString& text)>& box) {
  // When the window came up there is nothing to tell, and the language is left unchanged.
  if (answer && answer->outcome == ShowOutcome::kShown) {
    qInfo("another copy of Tirvan runs already: it brought its window forward");
    return SecondStartTold::kWindow;
  }
  // The language is switched before any string is fetched, so the text appears in the running
  // copy's language.
  if (answer) languages.SetLanguage(answer->language);
  const char* key = !answer                                       ? "MSGBOX_ONEMORESTARTNOANSWER"
                    : answer->outcome == ShowOutcome::kCannotShow ? "MSGBOX_ONEMORESTARTBUSY"
                                                                  : "MSGBOX_ONEMORESTART";
  const QString text = languages.GetString("MESSAGEBOX", key);
  qInfo("another copy of Tirvan runs already: %s", qUtf8Printable(text));
  // Only kInTray tries a notification, and a refused one falls through to the box.
  if (answer && answer->outcome == ShowOutcome::kInTray) {
    if (notifier.Notify(languages.GetString("UI", "DIALOG_TITLE"), text)) return SecondStartTold::kNotification;
    qWarning("the desktop took no notification: a box says it");
  }
  box(text);
  return SecondStartTold::kBox;
}

}  // namespace tray
