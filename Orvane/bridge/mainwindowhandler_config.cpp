// The QML bridge's configuration window and the service's messages 400 and 500.
#include "mainwindowhandler.h"

namespace quillmark {

// Skeleton: the bodies follow in the next commits.
void MainWindowHandler::updateConfigStd() {}
void MainWindowHandler::updateConfig(QVariant) {}
void MainWindowHandler::onConfigWindowOpen() {}
void MainWindowHandler::onConfigurationFromSW(QString) {}
void MainWindowHandler::onPopupConfiguration(QString) {}

} // namespace quillmark
