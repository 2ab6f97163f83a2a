// SIGTERM and SIGINT as a request to end the program: the handler only writes a byte to a
// pipe, and the event loop running at the time (the main one or a modal dialog's) reads it
// and calls the request's function on the GUI thread.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace tray {

class StopSignals : public QObject {
  Q_OBJECT

 public:
  // Takes SIGTERM and SIGINT from now on, for the life of the object. A signal that comes
  // before OnStop() names the function waits for it, and it then runs on the event loop.
  StopSignals();
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the pipe or the handlers could not be had (the signals then end the
  // program as they would by default).
  bool ok() const { return m_notifier != nullptr; }
  void OnStop(std::function<void()> stop);

 private:
  void Read();

  QSocketNotifier* m_notifier = nullptr;
  std::function<void()> m_stop;
  bool m_pending = false;
};

}  // namespace tray
