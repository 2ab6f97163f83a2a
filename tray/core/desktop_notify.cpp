/*
 * Shows desktop notifications through the freedesktop notification service on the session bus.
 * CanNotify checks that the service runs or can be started; Notify sends one call and waits for
 * its answer.
 */
#include "desktop_notify.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

namespace tray {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

bool DbusNotifier::CanNotify() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
  if (names == nullptr) return false;
  // A service that runs, or one the bus starts at the first call.
  if (names->isServiceRegistered(kService).value()) return true;
  return names->activatableServiceNames().value().contains(kService);
}

bool DbusNotifier::Notify(const QString& title, const QString& text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/Notifications"),
                                                     kService, QStringLiteral("Notify"));
  // Notify's arguments in the spec's order: app name, replaces-id 0 (a new notification), icon,
  // summary, body, no actions, no hints, and a 5000 ms expiry.
  call << QStringLiteral("Tirvan") << 0u << QStringLiteral("tirvan") << title << text << QStringList()
       << QVariantMap() << 5000;
  // Blocks for at most 2000 ms. An error or a timeout gives a non-reply type, so it counts as not
  // shown.
  QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace tray
