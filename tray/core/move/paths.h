// Paths of the move: a path below a root, its parent, and whether one path's text lies
// inside another's (places themselves are compared in places.h).
#pragma once

#include <QString>

namespace tray {

// root/rel, or root itself for "".
QString Under(const QString& root, const QString& rel);
// The folder part of a "/"-separated relative path ("" at the top).
QString ParentOf(const QString& rel);
// Whether path is folder or lies inside it, by their text (whole components): for a
// link's target, which names a place rather than being one.
bool TextWithin(const QString& path, const QString& folder);

}  // namespace tray
