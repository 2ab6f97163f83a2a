/*
 * Watches for modal message boxes while a test action runs, records what each one shows and closes
 * it. A 10 ms timer checks the active modal widget whenever the event loop turns, which includes
 * the nested loop of a box that act opens. Accepting the box ends that loop, so act goes on and
 * may open the next box.
 */
#include "message_boxes.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include "hermetic.h"
#include "diy_static.h"
#include "message_box.h"
#include "skin_buttons.h"
#include "skin_rules.h"

namespace traytest {

std::vector<SeenBox> WithMessageBoxes(const std::function<void()>& act, const QString& shot) {
  std::vector<SeenBox> boxes;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<tray::CDiyMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    // Only the first box seen is saved as an image.
    if (!shot.isEmpty() && boxes.empty()) box->grab().save(ShotPath(shot));
    SeenBox b{box->Label()->text(), {}};
    for (QLineEdit* field : box->Details()) {
      b.details << field->text();
      // Selecting all and comparing the selected text shows whether the whole field can be
      // selected; selectable starts true and stays true only when every field passes every check.
      field->selectAll();
      const QRect g = field->geometry();
      b.selectable = b.selectable && field->isReadOnly() && field->isVisible() &&
                     field->selectedText() == field->text() &&
                     g.bottom() < tray::skin::kMessageFooterY &&
                     g.bottom() < box->OkButton()->geometry().top() &&
                     g.top() > box->Label()->geometry().bottom() && box->rect().contains(g);
    }
    boxes.push_back(b);
    box->accept();
  });
  poll.start(10);
  act();
  // Gives pending events one more pass before the collected boxes are returned.
  QCoreApplication::processEvents();
  return boxes;
}

}  // namespace traytest
