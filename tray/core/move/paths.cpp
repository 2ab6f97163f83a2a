#include "move/paths.h"

namespace tray {

QString Under(const QString& root, const QString& rel) {
  return rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
}

QString ParentOf(const QString& rel) {
  const int cut = static_cast<int>(rel.lastIndexOf(QLatin1Char('/')));
  return cut < 0 ? QString() : rel.left(cut);
}

bool TargetInsideDataFolder(const QString& newBase, const QString& dataFolder) {
  const QString folder = dataFolder.endsWith(QLatin1Char('/')) ? dataFolder : dataFolder + QLatin1Char('/');
  return newBase == dataFolder || newBase.startsWith(folder);
}

}  // namespace tray
