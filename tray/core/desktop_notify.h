// Desktop notifications (the freedesktop notification service on the session bus): what a
// second copy of the program shows, since it has no tray icon to show a balloon from.
#pragma once

#include <QString>

#include <functional>

namespace tray {

class INotifier {
 public:
  virtual ~INotifier() = default;
  // True when the desktop took the notification.
  virtual bool Notify(const QString& title, const QString& text) = 0;
};

class DbusNotifier final : public INotifier {
 public:
  bool Notify(const QString& title, const QString& text) override;
};

// What a second copy does: tells the user, in the system's language, that the program
// already runs. The text is logged as well, for a desktop without notifications. True when
// the desktop took the notification.
bool NotifyAlreadyRunning(INotifier& notifier);

// A second start: where there is a tray the user is told by a notification; where there is
// none, or the desktop takes no notification, the first copy is asked (askFirstToShow) to
// bring its settings window to the front, so that the start is never answered by nothing.
void AnswerSecondStart(INotifier& notifier, bool trayAvailable, const std::function<bool()>& askFirstToShow);

}  // namespace tray
