#pragma once
// The pieces of the tray program's start that the program entry (main.cpp) uses:
// the debug option, the error box of a scene that did not load, and the checked
// signature-text connections. GUI thread only.

#include <QObject>

namespace quillmark {

// The scene the program loads, relative to its working folder.
inline constexpr char kScenePath[] = "qml/Orvane-generic/main_window.qml";

// True when the first argument after the program path is exactly "--debug" or "-d".
bool debugOptionGiven(int argc, const char* const* argv);

// The modal error box of a scene that could not be loaded; returns once it is closed.
void showSceneFailureBox();

// Connects by signature text (SIGNAL/SLOT form); a failed connection is logged "[ERR]".
bool connectChecked(const QObject* sender, const char* signal, const QObject* receiver, const char* slot,
                    Qt::ConnectionType type = Qt::AutoConnection);

} // namespace quillmark
