/*
 * Text-only helpers for "/"-separated paths; TextWithin adds a trailing slash before its prefix
 * test, so "/a/bc" is not counted inside "/a/b".
 */
#include "move/paths.h"

namespace tray {

QString Under(const QString& root, const QString& rel) {
  return rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
}

QString ParentOf(const QString& rel) {
  const int cut = static_cast<int>(rel.lastIndexOf(QLatin1Char('/')));
  return cut < 0 ? QString() : rel.left(cut);
}

bool TextWithin(const QString& path, const QString& folder) {
  const QString inside = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
  return path == folder || path.startsWith(inside);
}

}  // namespace tray
