// The QML bridge's status view: the status message shown in the scene, and the
// two link icons.
#include "mainwindowhandler.h"

namespace quillmark {

// Skeleton: the bodies follow in the next commits.
void MainWindowHandler::parseAndSetResponse(QString) {}
void MainWindowHandler::onServiceStatusChange(int) {}
void MainWindowHandler::onCloudStatusChange(int) {}

} // namespace quillmark
