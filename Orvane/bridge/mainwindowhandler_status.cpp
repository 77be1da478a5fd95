// The QML bridge's status view: the service's status message turned into the
// scene's five lists, the device kind and the raised alerts; and the two link icons.
#include "mainwindowhandler.h"

#include "alertraising.h"
#include "jsonvalues.h"
#include "trayalertcatalogue.h"

#include <QJsonDocument>

namespace quillmark {

namespace {

// "2024/03/05-14:07:09" from the service is shown as "05/03/2024-14:07:09".
const QString kStampIn = QStringLiteral("yyyy/MM/dd-hh:mm:ss");
const QString kStampOut = QStringLiteral("dd/MM/yyyy-hh:mm:ss");
// The MF-e group writes its stamps without separators, as in "20240305140709", while the other
// groups use kStampIn.
const QString kCompactStampIn = QStringLiteral("yyyyMMddhhmmss");

// A missing key, or one that holds no object, gives an empty object. Reads from it then fall back
// to their defaults, so callers need no check of their own.
QJsonObject group(const QJsonObject& parent, const char* key)
{
    return parent.value(QLatin1String(key)).toObject();
}

QString textOf(const QJsonObject& object, const char* key)
{
    return jsonString(QLatin1String(key), QString(), object);
}

QVariantList toVariants(const QStringList& texts)
{
    QVariantList list;
    list.reserve(texts.size());
    for (const QString& entry : texts)
        list << entry;
    return list;
}

// Level 0, which mfeList also uses when the field is absent, reads as a removed battery.
QString batteryText(int level)
{
    switch (level) {
    case 1:
        return QStringLiteral("Baixo");
    case 2:
        return QStringLiteral("Médio");
    case 3:
        return QStringLiteral("Alto");
    default:
        return QStringLiteral("Removida");
    }
}

// An absent channel arrives here as a single space and ends as "NA", like any unknown name.
QString channelText(const QString& channel)
{
    if (channel == QLatin1String("ETHE"))
        return QStringLiteral("Ethernet");
    if (channel == QLatin1String("WIFI"))
        return QStringLiteral("Wifi");
    if (channel == QLatin1String("GPR1"))
        return QStringLiteral("Modem SIMCard 1");
    if (channel == QLatin1String("GPR2"))
        return QStringLiteral("Modem SIMCard 2");
    return QStringLiteral("NA");
}

QString powerSourceText(int source)
{
    switch (source) {
    case 1:
        return QStringLiteral("Fonte Externa");
    case 2:
        return QStringLiteral("Bateria");
    case 3:
        return QStringLiteral("USB");
    default:
        return QStringLiteral("NA");
    }
}

// The entries carry no names, so their order is the agreement with the scene's update_mfe; a new
// one in the middle would shift those after it.
QStringList mfeList(const QJsonObject& mfe)
{
    return {
        batteryText(jsonInt(QStringLiteral("BTT"), 0, mfe)),
        jsonString(QStringLiteral("CFE"), QStringLiteral("0"), mfe),
        channelText(jsonString(QStringLiteral("CHN"), QStringLiteral(" "), mfe)),
        reformatDateOrZero(textOf(mfe, "VIO"), kCompactStampIn, kStampOut),
        reformatDateOrZero(textOf(mfe, "IMP"), kCompactStampIn, kStampOut),
        powerSourceText(jsonInt(QStringLiteral("SWP"), 0, mfe)),
        jsonString(QStringLiteral("GPP"), QStringLiteral("NA"), mfe),
        reformatDateOrZero(textOf(mfe, "GPD"), kCompactStampIn, kStampOut),
        jsonString(QStringLiteral("GSN"), QStringLiteral("NA"), mfe),
    };
}

} // namespace

// Runs in three steps: the message is read into m_guiConfig, the lists go to the scene, and the
// error records are evaluated. Settings missing from the message keep their value, while the lists
// are rebuilt each time.
void MainWindowHandler::parseAndSetResponse(QString text)
{
    GuiConfig& config = m_guiConfig;
    // Even an empty JSON object takes two characters, so anything shorter is a failed reading. The
    // configuration stays as it was, and alert 9 is raised for device kind 0, or 16 for any other,
    // the unknown -1 included.
    if (text.size() < 2) {
        invokeScene(m_rootObject, "update_monitor_unnable_read", Qt::AutoConnection);
        if (ErrMessage* definition = alertDefinition(config.mfe == 0 ? 9 : 16))
            m_alertRaising->raiseAlert(*definition);
        return;
    }

    // Text that is not a JSON object gives an empty one rather than an error: the settings then
    // keep their values and the list entries fall back to their defaults.
    const QJsonObject top = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonObject status = group(top, "STT");

    const QJsonObject cnf = group(status, "CNF");
    const auto readBool = [&cnf](const char* key, bool& value) {
        // The current value is also the default, so an absent key changes nothing.
        value = jsonBool(QLatin1String(key), value, cnf);
    };
    const auto readInt = [&cnf](const char* key, int& value) {
        value = jsonInt(QLatin1String(key), value, cnf);
    };
    readBool("ABA", config.alertBatteryLevelActive);
    readBool("AEA", config.alertCertActive);
    readBool("ANA", config.alertConnectionActive);
    readBool("ACA", config.alertCuponActive);
    readBool("ASA", config.alertSEFAZMessageActive);
    readBool("ATA", config.alertSEFAZTransActive);
    readInt("BLL", config.batteryLevel);
    readInt("CMT", config.commTimeout);
    readInt("MDT", config.connDownTimeout);
    readInt("MXI", config.maxIntern);
    readInt("MCT", config.minCertTimeout);
    readInt("TST", config.transTimeout);
    readInt("TSL", config.transmitListStatus);
    // A status message without the code (or with an empty one) never empties ours.
    const QString code = jsonString(QStringLiteral("CAT"), QString(), cnf).trimmed();
    if (!code.isEmpty())
        config.codigoAtivacao = code;

    // The lists are filled by appending; without clearing, each message would lengthen them and
    // the fixed positions would be lost. mfeList stays empty when the message has no "Mfe" object.
    config.fiscalList.clear();
    config.deviceList.clear();
    config.networkList.clear();
    config.mfeList.clear();

    const QJsonObject fsc = group(status, "FSC");
    // These three entries come first when present, so the fiscal list holds seven texts with them
    // and four without.
    if (config.transmitListStatus != 0)
        config.fiscalList << textOf(fsc, "LTC") << textOf(fsc, "LTI") << textOf(fsc, "LTF");
    config.fiscalList << reformatDate(textOf(fsc, "TTM"), kStampIn, kStampOut)
                      << reformatDate(textOf(fsc, "CMM"), kStampIn, kStampOut)
                      << reformatDate(textOf(fsc, "CTE"), QStringLiteral("yyyy/MM/dd"),
                                      QStringLiteral("dd/MM/yyyy"))
                      << reformatDate(textOf(fsc, "CTV"), QStringLiteral("yyyy/MM/dd"),
                                      QStringLiteral("dd/MM/yyyy"));

    const QJsonObject itn = group(status, "ITN");
    // Positions count: the header information below takes entry 3 (SWV) and entry 5 (BTL) from
    // this list.
    config.deviceList << textOf(itn, "MMT") << textOf(itn, "MMU")
                      << reformatDate(textOf(itn, "DTE"), kStampIn, kStampOut) << textOf(itn, "SWV")
                      << textOf(itn, "LEI") << textOf(itn, "BTL");

    const QJsonObject nnk = group(status, "NNK");
    // This "STT" is a number inside the network group, unlike the top-level "STT" that holds the
    // whole status.
    config.networkList << alertTitle(jsonInt(QStringLiteral("STT"), 0, nnk));
    for (const char* key : {"DHC", "IP", "MAC", "MAK", "GWY", "DS1", "DS2"})
        config.networkList << textOf(nnk, key);

    const QJsonValue mfe = status.value(QLatin1String("Mfe"));
    if (mfe.isObject()) {
        config.mfeList = mfeList(mfe.toObject());
        invokeScene(m_rootObject, "update_mfe", Qt::AutoConnection, {QVariant(toVariants(config.mfeList))});
    }

    invokeScene(m_rootObject, "update_network", Qt::AutoConnection,
                {QVariant(toVariants(config.networkList))});
    invokeScene(m_rootObject, "update_intern", Qt::AutoConnection, {QVariant(toVariants(config.deviceList))});
    // The transmit status goes in front of the list, so the scene can tell whether the three
    // optional entries follow.
    invokeScene(
        m_rootObject, "update_fisco", Qt::AutoConnection,
        {QVariant(QVariantList{QString::number(config.transmitListStatus)} + toVariants(config.fiscalList))});

    const QJsonObject sta = group(status, "STA");
    config.pendingCupons = jsonInt(QStringLiteral("CPS"), config.pendingCupons, sta);
    config.statusTime = jsonString(QStringLiteral("STM"), config.statusTime, sta);
    config.serialNumber = jsonString(QStringLiteral("SRE"), config.serialNumber, sta);
    // Unlike the three values above, an absent state does not keep the last one: it takes the
    // title of number 11.
    config.operationState = alertTitle(jsonInt(QStringLiteral("SST"), 11, sta));

    const QDateTime statusTime =
        QDateTime::fromString(config.statusTime, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    // A time that does not parse is sent as an empty text. value() likewise gives an empty text,
    // not a failure, for a position the list does not have.
    const QVariantList information{
        config.serialNumber,
        config.deviceList.value(3),
        statusTime.isValid() ? statusTime.toString(QStringLiteral("dd/MM/yyyy hh:mm:ss")) : QString(),
        config.operationState,
        config.pendingCupons,
        config.deviceList.value(5),
    };

    // The device kind comes from the configuration; the status message does not change it.
    invokeScene(m_headerManager, "setDevice", Qt::QueuedConnection, {config.mfe});
    invokeScene(m_rootObject, "setDevice", Qt::QueuedConnection, {config.mfe});
    invokeScene(m_rootObject, "update_information", Qt::AutoConnection, {QVariant(information)});

    // Comes last, when the settings from this message are already stored, and takes the whole
    // document rather than its "STT" group.
    m_alertRaising->evaluateErrorRecords(top);
}

// 1 up; 0 down; 2 the service runs but serves another tray program, down here too.
void MainWindowHandler::onServiceStatusChange(int status)
{
    // The first argument picks the icon: 0 for the service link, 1 for the cloud link.
    invokeScene(m_rootObject, "trigger_icon_status", Qt::AutoConnection, {0, status});
    if (status != 1) {
        // A new connection's greeting asks again for what is still missing.
        m_awaitedCredential = 0;
        // The answer to a pending change cannot be expected over a lost link; forgetting it keeps
        // a later login failure from being shown as a refused change.
        m_passwordRequest = PasswordRequest::None;
        // After the reset above this sends 0, which withdraws an offer to reopen a popup.
        showAwaitedCredential();
    }
}

void MainWindowHandler::onCloudStatusChange(int status)
{
    invokeScene(m_rootObject, "trigger_icon_status", Qt::AutoConnection, {1, status});
}

} // namespace quillmark
