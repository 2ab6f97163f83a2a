// Paths of the move: a path below a root, its parent, and whether the place a data folder
// is moved to lies inside that folder.
#pragma once

#include <QString>

namespace tray {

// root/rel, or root itself for "".
QString Under(const QString& root, const QString& rel);
// The folder part of a "/"-separated relative path ("" at the top).
QString ParentOf(const QString& rel);
// Whether the new base (canonical) is the data folder (canonical) or lies inside it.
bool TargetInsideDataFolder(const QString& newBase, const QString& dataFolder);

}  // namespace tray
