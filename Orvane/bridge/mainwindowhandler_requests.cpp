// The QML bridge's user requests to the service and the credential popups.
#include "mainwindowhandler.h"

namespace quillmark {

// Skeleton: the bodies follow in the next commits.
void MainWindowHandler::onCNPJRegisterRequest(QString) {}
void MainWindowHandler::onValidateUAC(QString) {}
void MainWindowHandler::onValidateUACCNPJ(QString, QString, int, int, QString) {}
void MainWindowHandler::onCNPJRequest() {}
void MainWindowHandler::onUACRequest() {}
void MainWindowHandler::onCNPJUACRequest() {}
void MainWindowHandler::onCredentialPopupClosed() {}
void MainWindowHandler::onCredRejected() {}
void MainWindowHandler::endCredConfig() {}
void MainWindowHandler::onCredUnnableTest() {}
void MainWindowHandler::credentialTimeout() {}
void MainWindowHandler::onSATUpdateRequested() {}
void MainWindowHandler::onPasswordRequested(QString) {}
void MainWindowHandler::onPasswordResponse(int) {}
void MainWindowHandler::onPasswordChangeRequested(QString) {}
void MainWindowHandler::onPasswordRestoreRequested() {}
void MainWindowHandler::configureNetwork(QVariant, QVariant, QVariant, QVariant) {}
void MainWindowHandler::onMFEConfiguration(QString, QString, int) {}
void MainWindowHandler::onMFEConfigurationResponse(QString) {}
void MainWindowHandler::onMFEConfigUpdateRequested() {}
void MainWindowHandler::onGatewayConfiguration(int, QString) {}
void MainWindowHandler::onGWConfigUpdateRequested() {}
void MainWindowHandler::openCredentialPopup(int) {}
void MainWindowHandler::startCredentialTimer() {}

} // namespace quillmark
