#pragma once
// Stands in for what the tray program asked of the Windows desktop at start:
// the process token's elevation (OpenProcessToken/TokenElevation), the relaunch
// with the "runas" verb (ShellExecuteExW), the WGL probe of the OpenGL strings and
// the primary screen's size (GetSystemMetrics).
// Differences: Linux has no split-token elevation and a desktop program must not
// need root, so the process always counts as elevated and nothing is relaunched.
// Only the test setting QUILLMARK_TEST_ELEVATION ("started", "declined" or
// "failed") makes the process count as not elevated and scripts the relaunch's
// outcome; "started" really starts the program again, without arguments and
// without that setting. The OpenGL strings come from a Qt context on an offscreen
// surface, and the screen size from Qt's primary screen: both need the
// QGuiApplication to exist.

#include <QSize>
#include <QString>

namespace desktop {

bool isElevated();

enum class Relaunch {
    Started,  // a new copy runs; this one ends
    Declined, // the user refused the elevation prompt
    Failed,   // any other failure
};
Relaunch relaunchElevated();

struct GraphicsStrings {
    QString vendor;
    QString version;
    QString renderer;
    // No OpenGL context could be made on this platform at all (the probe's own
    // set-up failed); the texts stay empty.
    bool setupFailed = false;
};
// Needs the QGuiApplication.
GraphicsStrings probeGraphics();

// The primary screen's size in pixels; an empty size without a screen. Needs the
// QGuiApplication.
QSize primaryScreenSize();

} // namespace desktop
