// A second start of the program while a copy runs: the exchange of the two copies over the
// show socket (one request line, one answer line) and what each copy does with it. The
// running copy answers what it did; the second copy then says exactly one thing, in the
// running copy's language: nothing more where the window came up, else a notification
// where a tray holds the icon and the desktop shows notifications, else a box.
//
//   request  "show\n"          bring the window forward
//            "show notify\n"   the same, but the asking copy can put up a notification, so
//                              a copy whose icon sits in a tray leaves its window as it is
//   answer   "shown L\n"       the window is in front
//            "tray L\n"        the icon is in the tray; the asking copy tells the user
//            "cannot L\n"      the window cannot come forward now (the copy is ending)
//   L is the language the running copy shows (0 to 2).
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace tray {

class ILanguages;
class INotifier;

// The longest line either side sends, its newline included.
inline constexpr int kShowLineMax = 32;
// How long a second start waits for the running copy's answer: more than the longest the
// running copy's loop may be held by a start of the service for the user (5 s).
inline constexpr int kShowAnswerWaitMs = 8000;
// How long the running copy waits for a request line once a copy connected.
inline constexpr int kShowRequestWaitMs = 2000;

struct ShowRequest {
  bool canNotify = false;
};

enum class ShowOutcome { kShown, kInTray, kCannotShow };

struct ShowAnswer {
  ShowOutcome outcome = ShowOutcome::kCannotShow;
  int language = 0;
};

// Lines without their newline; nullopt for anything else than the lines above.
QByteArray EncodeShowRequest(const ShowRequest& request);
std::optional<ShowRequest> ParseShowRequest(const QByteArray& line);
QByteArray EncodeShowAnswer(const ShowAnswer& answer);
std::optional<ShowAnswer> ParseShowAnswer(const QByteArray& line);

// What the running copy does: stays in its tray where the asking copy can tell the user by
// a notification, else brings its window forward where it can.
ShowOutcome RunningCopyOutcome(bool inTray, const ShowRequest& request, bool canShow);

// What the second copy tells the user, in the running copy's language (none: it could not
// be asked or did not answer, and the store's language stands). box shows a text modally.
enum class SecondStartTold { kWindow, kNotification, kBox };
SecondStartTold TellSecondStart(const std::optional<ShowAnswer>& answer, INotifier& notifier, ILanguages& languages,
                                const std::function<void(const QString& text)>& box);

}  // namespace tray
