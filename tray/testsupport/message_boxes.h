// Message boxes as a test sees them: run an action, note each box it brings up and close
// it with OK.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace traytest {

struct SeenBox {
  QString message;
  QStringList details;
  // Every detail is a read-only field whose text can be selected whole, inside the box
  // between its message and its footer.
  bool selectable = true;
};

// Runs act and notes each message box it brings up (then closed with OK); a grab of the
// first is kept as shot, when given.
std::vector<SeenBox> WithMessageBoxes(const std::function<void()>& act, const QString& shot = {});

}  // namespace traytest
