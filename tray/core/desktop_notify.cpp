#include "desktop_notify.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "languages.h"

namespace tray {

bool DbusNotifier::Notify(const QString& title, const QString& text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << QStringLiteral("Tirvan") << 0u << QStringLiteral("tirvan") << title << text << QStringList()
       << QVariantMap() << 5000;
  QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

bool NotifyAlreadyRunning(INotifier& notifier) {
  LanguagesRef store;  // a new process: the system's language
  QString text = store->GetString("MESSAGEBOX", "MSGBOX_ONEMORESTART");
  qInfo("another copy of Tirvan runs already: %s", qUtf8Printable(text));
  if (text.isEmpty() || !notifier.Notify(QStringLiteral("Tirvan"), text)) {
    qWarning("the desktop took no notification");
    return false;
  }
  return true;
}

void AnswerSecondStart(INotifier& notifier, bool trayAvailable, const std::function<bool()>& askFirstToShow) {
  if (!trayAvailable && askFirstToShow()) return;
  if (NotifyAlreadyRunning(notifier) || !trayAvailable) return;
  if (askFirstToShow()) {
    qInfo("the first copy brings its settings window to the front instead");
  } else {
    qWarning("the first copy could not be asked to show its window");
  }
}

}  // namespace tray
