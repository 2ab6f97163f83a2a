// Desktop notifications (the freedesktop notification service on the session bus): what a
// second copy of the program shows, since it has no tray icon to show a balloon from.
#pragma once

#include <QString>

namespace tray {

class INotifier {
 public:
  virtual ~INotifier() = default;
  // True when the desktop has a notification service to show one.
  virtual bool CanNotify() = 0;
  // True when the desktop took the notification.
  virtual bool Notify(const QString& title, const QString& text) = 0;
};

class DbusNotifier final : public INotifier {
 public:
  bool CanNotify() override;
  bool Notify(const QString& title, const QString& text) override;
};

}  // namespace tray
