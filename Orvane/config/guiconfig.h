#pragma once
// The tray program's configuration record: a plain value, copied by value, used by
// the GUI thread only. The program entry fills one with initConfigDefaults and the
// QML bridge keeps its own copy up to date from the service's messages.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>

namespace quillmark {

// The cloud organisation identifier's default; nothing reads it.
inline const QString kDefaultWatsonOrgId = QString();

struct GuiConfig {
    // Fields nothing reads keep their place in the record and are named after it.
    QString field1;
    int pendingCupons = 0; // "CPS" of the last status message
    QDateTime createdAt;   // when initConfigDefaults ran
    QStringList networkList;
    QStringList deviceList;
    QStringList fiscalList;
    QStringList mfeList;
    QString field8;
    QString operationState; // the operation-state title of the status view
    QString serialNumber;
    QString statusTime; // as the service sends it
    QString field12;
    QString field13;
    bool field14 = false;
    bool field15 = false;
    int watsonPort = 0;
    int field17 = 0;
    bool alertCuponActive = false;
    bool alertConnectionActive = false;
    bool alertSEFAZTransActive = false;
    bool alertSEFAZMessageActive = false;
    bool alertSEFAZCommActive = false;
    bool alertBatteryLevelActive = false;
    bool alertCertActive = false;
    bool field25 = false;
    bool field26 = false;
    bool field27 = false;
    bool allowPopups = false;
    int maxIntern = 0;
    int searchTimeout = 0;
    int popupTimeout = 0; // minutes
    int transTimeout = 0;
    int commTimeout = 0;
    int connDownTimeout = 0;
    int minCertTimeout = 0;
    int batteryLevel = 0;
    int watsonTrans = 0;
    bool field38 = false;
    QString watsonAuthToken;
    QString clientId;
    QString watsonOrgId;
    QString watsonUsername;
    QString watsonDeviceType;
    QString caFile;
    QString mfeInput;  // "INPUT": the Integrador input folder
    QString mfeOutput; // "OUTPUT": the Integrador output folder
    int mfe = 0;       // "MFE": -1 until known, 0 SAT, 1 MF-e
    int transmitListStatus = 0;
    QString codigoAtivacao;
    QString gatewayIp;
    int useGateway = 0;
    int field52 = 0;
    int field53 = 0;
    std::array<QString, 7> fields54To60;
};

// Sets the defaults on `config`. Texts and lists whose default is empty keep what
// they hold; createdAt becomes the current time.
void initConfigDefaults(GuiConfig& config);

} // namespace quillmark
