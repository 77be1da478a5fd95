/*
 * Fills a configuration with the values that hold until settings or a status message replace them:
 * alerts on, popups off, time limits preset. Fields not assigned here, such as the status lists
 * and the serial number, keep what they had.
 */
#include "guiconfig.h"

namespace quillmark {

void initConfigDefaults(GuiConfig& config)
{
    config.pendingCupons = 0;
    config.createdAt = QDateTime::currentDateTime();
    config.field14 = false;
    config.field15 = false;
    config.watsonPort = 8883;
    config.field17 = 0;
    config.alertCuponActive = true;
    config.alertConnectionActive = true;
    config.alertSEFAZTransActive = true;
    config.alertSEFAZMessageActive = true;
    config.alertSEFAZCommActive = true;
    config.alertBatteryLevelActive = true;
    config.alertCertActive = true;
    config.field25 = false;
    config.field26 = true;
    config.field27 = false;
    config.allowPopups = false;
    config.maxIntern = 100;
    config.searchTimeout = 60000;
    config.popupTimeout = 1;
    config.transTimeout = 200;
    config.commTimeout = 200;
    config.connDownTimeout = 1;
    config.minCertTimeout = 1;
    config.batteryLevel = 0;
    config.watsonTrans = 1;
    config.field38 = false;
    config.watsonAuthToken = QString();
    config.clientId = QString();
    config.watsonOrgId = kDefaultWatsonOrgId;
    config.watsonUsername = QStringLiteral("use-token-auth");
    config.watsonDeviceType = QStringLiteral("custom-device-type");
    config.caFile = QStringLiteral("messaging.pem");
    // Neither 0 nor 1, so the device kind counts as unknown until it is set.
    config.mfe = -1;
    config.transmitListStatus = 0;
    // A lone space stands for "no code": readers trim before testing, and onCodeRefusal puts the
    // same value back.
    config.codigoAtivacao = QStringLiteral(" ");
    config.useGateway = 0;
    config.field52 = 0;
    config.field53 = 0;
}

} // namespace quillmark
