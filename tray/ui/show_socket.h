// The local socket through which a second copy of the program asks the running one to come
// forward, and learns what it did (second_start_logic.h has the exchange): a Unix stream
// socket at a path of the user's own (ShowSocketPath). Plain sockets with notifiers on the
// GUI thread, so that the program loads no network library for it.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "second_start_logic.h"

class QSocketNotifier;
class QTimer;

namespace tray {

// tirvan-show in the user's runtime folder (SingleInstanceFolder); "" with the reason in
// error when that folder is not the user's own.
QString ShowSocketPath(QString* error = nullptr);

// Sends the request to the copy listening at path and waits up to waitMs for its answer,
// connecting again meanwhile while nobody listens yet (a copy that is still starting).
// nullopt when none answered in time, or when the listener is another user's.
std::optional<ShowAnswer> AskRunningCopy(const QString& path, const ShowRequest& request,
                                         int waitMs = kShowAnswerWaitMs);

// Listens at a path and answers each copy that connects and sends a request with what
// the handler did; a copy that sends no request within requestWaitMs, a line that is no
// request, and a copy that stopped waiting before its request was read are logged and
// dropped, the handler not asked.
class ShowListener : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<ShowAnswer(const ShowRequest&)>;

  explicit ShowListener(QObject* parent = nullptr);
  ~ShowListener() override;
  // Replaces whatever lies at path (a socket left by a copy that ended); false with the
  // reason logged when it cannot listen.
  bool Listen(const QString& path);
  // Until a handler is set (and after it is cleared), copies that connect wait for it.
  void SetHandler(Handler handler);
  int requestWaitMs = kShowRequestWaitMs;
  // Copies served at once; more wait in the backlog.
  static constexpr size_t kMaxClients = 8;

 private:
  struct Client;
  void OnAcceptable();
  void OnClientReadable(int fd);
  void Drop(int fd);

  int m_fd = -1;
  QString m_path;
  QSocketNotifier* m_notifier = nullptr;
  Handler m_handler;
  std::map<int, std::unique_ptr<Client>> m_clients;
};

}  // namespace tray
