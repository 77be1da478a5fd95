#pragma once
// The window size the tray program takes for a screen size: a pure function of the
// screen, used once by the program entry; the result goes to the scene through the
// QML bridge.

#include "resolutionchoice.h"

#include <QSize>

namespace quillmark {

// A screen of at least 1360 x 760 gets 1276 x 695, size class 12; a smaller one the
// largest row of the size table that fits it. When none fits, `fitted` (if given)
// becomes false and the smallest row is taken.
ResolutionChoice chooseResolution(QSize screen, bool* fitted = nullptr);

} // namespace quillmark
