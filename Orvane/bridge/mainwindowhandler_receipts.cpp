// The QML bridge's receipt list: the service's receipt updates and the scene's
// receipt table.
#include "mainwindowhandler.h"

namespace quillmark {

// Skeleton: the receipt list fills these in.
void MainWindowHandler::onCupomStatusUpdate(QString) {}
void MainWindowHandler::onCupomUIUpdate() {}

} // namespace quillmark
