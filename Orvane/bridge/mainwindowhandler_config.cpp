// The QML bridge's configuration window: the sixteen settings shown, changed or
// put back to standard values (message 2), and the service's configuration
// (message 500) and flags (message 400).
#include "mainwindowhandler.h"

#include "guiconfigkeys.h"
#include "jsonvalues.h"
#include "messageid.h"
#include "monitorlog.h"

#include <QJsonDocument>

namespace quillmark {

namespace {

// One setting of the window, by its position in the window's list.
struct WindowSetting {
    // Points at the key constant instead of copying it, so that constant must live as long as the
    // table.
    const QString* key;
    // At most one of number and flag is set, and it selects how the value is read and written.
    // Both null marks the activation code, which each loop treats separately.
    int GuiConfig::*number; // integers
    bool GuiConfig::*flag;  // flags
    // Bounds only what the user enters in the window; values from the service are not compared
    // with it.
    int lowest;             // integers: the smallest accepted value
    int standard;
};

constexpr int kWindowSettingCount = 16;
// Counted from zero. It must move together with the CodigoAtivacao row, or updateConfig would
// treat another setting as the code.
constexpr int kCodePosition = 14;

// The row order is the contract with the scene: onConfigWindowOpen sends the values in it and
// updateConfig reads them back by the same positions. Insert or move a row only together with the
// QML side.
const std::array<WindowSetting, kWindowSettingCount>& windowSettings()
{
    namespace K = GuiConfigKeys;
    // Built once, at the first call, and then shared by all later ones.
    static const std::array<WindowSetting, kWindowSettingCount> settings = {{
        {&K::MaxIntern, &GuiConfig::maxIntern, nullptr, 1, 100},
        {&K::AlertCuponActive, nullptr, &GuiConfig::alertCuponActive, 0, 1},
        {&K::ConnDownTimeout, &GuiConfig::connDownTimeout, nullptr, 1, 1},
        {&K::AlertConnectionActive, nullptr, &GuiConfig::alertConnectionActive, 0, 1},
        {&K::CommTimeout, &GuiConfig::commTimeout, nullptr, 1, 200},
        {&K::AlertSEFAZCommActive, nullptr, &GuiConfig::alertSEFAZCommActive, 0, 1},
        {&K::TransTimeout, &GuiConfig::transTimeout, nullptr, 0, 200},
        {&K::AlertSEFAZTransActive, nullptr, &GuiConfig::alertSEFAZTransActive, 0, 1},
        {&K::BatteryLevel, &GuiConfig::batteryLevel, nullptr, 0, 0},
        {&K::AlertBatteryLevelActive, nullptr, &GuiConfig::alertBatteryLevelActive, 0, 1},
        {&K::MinCertTimeout, &GuiConfig::minCertTimeout, nullptr, 0, 1},
        {&K::AlertCertActive, nullptr, &GuiConfig::alertCertActive, 0, 1},
        {&K::PopupTimeout, &GuiConfig::popupTimeout, nullptr, 0, 10},
        {&K::AllowPopups, nullptr, &GuiConfig::allowPopups, 0, 1},
        {&K::CodigoAtivacao, nullptr, nullptr, 0, 0},
        {&K::AlertSEFAZMessageActive, nullptr, &GuiConfig::alertSEFAZMessageActive, 0, 1},
    }};
    return settings;
}

// Message 2: the sixteen settings as indented JSON. An "EOM" inside the code is
// written with its "O" escaped, so the text can travel in a link frame.
QString configurationMessage(const GuiConfig& config)
{
    // The settings travel under their keys, and QJsonObject keeps its own key order, so the row
    // order matters to the window but not to this message.
    QJsonObject object;
    for (const WindowSetting& setting : windowSettings()) {
        if (setting.number)
            object.insert(*setting.key, config.*setting.number);
        else if (setting.flag)
            object.insert(*setting.key, config.*setting.flag ? 1 : 0);
        else
            object.insert(*setting.key, config.codigoAtivacao.trimmed());
    }
    QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
    text.replace(QLatin1String("EOM"), QLatin1String("E\\u004FM"));
    return text;
}

} // namespace

// Pushes the working copy to the window as one positional list. It is also called after
// configuration changes to keep an open window in step.
void MainWindowHandler::onConfigWindowOpen()
{
    QVariantList values;
    for (const WindowSetting& setting : windowSettings()) {
        if (setting.number)
            values << m_guiConfig.*setting.number;
        else if (setting.flag)
            values << int(m_guiConfig.*setting.flag);
        else
            values << m_guiConfig.codigoAtivacao.trimmed(); // the record's blank start value is no code
    }
    // Wrapped in a QVariant so that the sixteen values arrive as a single argument.
    invokeScene(m_dataManager, "updateConfigData", Qt::AutoConnection, {QVariant(values)});
}

// Each entry is judged on its own: a bad one keeps the old value and does not stop the rest.
// Whatever was accepted, the full set of sixteen is then sent to the service.
void MainWindowHandler::updateConfig(QVariant new_config)
{
    const QVariantList values = sceneList(new_config);
    if (values.size() < kWindowSettingCount)
        LOG_WRN("Configuration window sent %d values instead of %d; the missing ones are left as they were",
                int(values.size()), kWindowSettingCount);
    // Both limits are needed: surplus values are ignored, and a short list ends the loop early.
    for (int i = 0; i < kWindowSettingCount && i < values.size(); ++i) {
        const WindowSetting& setting = windowSettings()[i];
        // Going through text accepts numbers and typed digits alike. A JavaScript boolean would
        // become "true", fail the conversion below and be skipped, so switches must arrive as
        // numbers.
        const QString entry = values.at(i).toString();
        if (i == kCodePosition) {
            // An emptied field leaves the device's code as it is; blanks typed
            // at its ends are not part of it.
            if (!entry.trimmed().isEmpty())
                m_guiConfig.codigoAtivacao = entry.trimmed();
            // The code is text and must not reach the number conversion, which would refuse
            // letters.
            continue;
        }
        bool ok = false;
        const int number = entry.toInt(&ok, 10);
        if (!ok)
            continue;
        // Any nonzero number switches a flag on. An integer must reach its row's lowest value: 0
        // is refused for CommTimeout, which needs at least 1, but accepted for TransTimeout.
        if (setting.flag)
            m_guiConfig.*setting.flag = number != 0;
        else if (number >= setting.lowest)
            m_guiConfig.*setting.number = number;
    }
    // The tray manager keeps its own interval and switch, so it has to be told about the new ones
    // as well as the service.
    applyPopupFlags();
    sendToService(toInt(MessageId::ConfigurationSettings), configurationMessage(m_guiConfig));
}

// The activation code has neither member pointer, so both branches pass it by and the device's
// code survives the reset.
void MainWindowHandler::updateConfigStd()
{
    LOG_INF("Bringing configuration to standard values");
    for (const WindowSetting& setting : windowSettings()) {
        if (setting.number)
            m_guiConfig.*setting.number = setting.standard;
        else if (setting.flag)
            m_guiConfig.*setting.flag = setting.standard != 0;
    }
    applyPopupFlags();
    sendToService(toInt(MessageId::ConfigurationSettings), configurationMessage(m_guiConfig));
    // The window shows at once what was set; the service's answer follows.
    onConfigWindowOpen();
}

// Takes over the service's values without sending anything back, so no exchange of messages can
// loop. The popup interval and switch are not read here; they come through onPopupConfiguration.
void MainWindowHandler::onConfigurationFromSW(QString jsonConfig)
{
    const QJsonDocument document = QJsonDocument::fromJson(jsonConfig.toUtf8());
    // Text that is empty or not valid JSON leaves the working copy untouched.
    if (document.isNull())
        return;
    const QJsonObject object = document.object();
    namespace K = GuiConfigKeys;
    m_guiConfig.maxIntern = jsonInt(K::MaxIntern, 0, object);
    m_guiConfig.minCertTimeout = jsonInt(K::MinCertTimeout, 0, object);
    m_guiConfig.connDownTimeout = jsonInt(K::ConnDownTimeout, 0, object);
    m_guiConfig.batteryLevel = jsonInt(K::BatteryLevel, 0, object);
    m_guiConfig.transTimeout = jsonInt(K::TransTimeout, 0, object);
    m_guiConfig.commTimeout = jsonInt(K::CommTimeout, 0, object);
    m_guiConfig.alertCuponActive = jsonBool(K::AlertCuponActive, false, object);
    m_guiConfig.alertCertActive = jsonBool(K::AlertCertActive, false, object);
    m_guiConfig.alertSEFAZMessageActive = jsonBool(K::AlertSEFAZMessageActive, false, object);
    m_guiConfig.alertConnectionActive = jsonBool(K::AlertConnectionActive, false, object);
    m_guiConfig.alertBatteryLevelActive = jsonBool(K::AlertBatteryLevelActive, false, object);
    m_guiConfig.alertSEFAZTransActive = jsonBool(K::AlertSEFAZTransActive, false, object);
    m_guiConfig.alertSEFAZCommActive = jsonBool(K::AlertSEFAZCommActive, false, object);
    // An empty code (the service sends one to a connection without the
    // administrator password) never empties ours.
    const QString code = jsonString(K::CodigoAtivacao, QString(), object).trimmed();
    // Trimming comes before this test, so a code of blanks counts as empty too.
    if (!code.isEmpty())
        m_guiConfig.codigoAtivacao = code;
    onConfigWindowOpen();
    // Replaced every time, even by an empty text, so a CNPJ from an earlier configuration is not
    // kept. It must be stored before fillKeptCnpj, which works from the member.
    m_keptCnpj = jsonString(K::CNPJInformado, QString(), object).trimmed();
    fillKeptCnpj();
}

// Handles the device, gateway and popup settings. Text that is not a JSON object is dropped before
// any field changes.
void MainWindowHandler::onPopupConfiguration(QString jsonConfig)
{
    const QJsonDocument document = QJsonDocument::fromJson(jsonConfig.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    namespace K = GuiConfigKeys;
    // Saved before the fields are overwritten; the comparison at the end needs the old values to
    // decide whether the window must be refreshed.
    const int oldPopupTimeout = m_guiConfig.popupTimeout;
    const bool oldAllowPopups = m_guiConfig.allowPopups;
    m_guiConfig.useGateway = jsonInt(K::UseGateway, 0, object);
    m_guiConfig.gatewayIp = jsonString(K::GatewayIP, QString(), object);
    m_guiConfig.mfe = jsonInt(K::MFE, 0, object);
    m_guiConfig.allowPopups = jsonBool(K::AllowPopups, false, object);
    m_guiConfig.popupTimeout = jsonInt(K::PopupTimeout, 0, object);
    m_guiConfig.mfeInput = jsonString(K::INPUT, QString(), object);
    m_guiConfig.mfeOutput = jsonString(K::OUTPUT, QString(), object);
    m_guiConfig.transmitListStatus = jsonInt(QStringLiteral("TSL"), 0, object);
    const int cloudState = jsonInt(QStringLiteral("CONSTATUS"), 1, object);

    applyPopupFlags();
    // Header and root are told the device separately. Both calls are queued, so they run after
    // this slot has returned.
    invokeScene(m_headerManager, "setDevice", Qt::QueuedConnection, {m_guiConfig.mfe});
    invokeScene(m_rootObject, "setDevice", Qt::QueuedConnection, {m_guiConfig.mfe});
    // The state is inverted for the scene: a cloudState of 0 is passed as 1, and every other value
    // as 0.
    invokeScene(m_rootObject, "trigger_icon_status", Qt::AutoConnection, {1, cloudState == 0 ? 1 : 0});
    // The popup settings shown in the configuration window come only with
    // this message: the window follows when they change.
    if (m_guiConfig.popupTimeout != oldPopupTimeout || m_guiConfig.allowPopups != oldAllowPopups)
        onConfigWindowOpen();
}

// Hands the current settings to the tray manager through the event loop, so they take effect only
// after the calling slot returns.
void MainWindowHandler::applyPopupFlags()
{
    if (!m_messageManager)
        return;
    // Copied now, so the queued call applies the values of this moment and does not touch this
    // object, which may be gone by then.
    const int popupTimeout = m_guiConfig.popupTimeout;
    const bool allowPopups = m_guiConfig.allowPopups;
    QPointer<MessageManager> manager = m_messageManager;
    QMetaObject::invokeMethod(
        m_messageManager.data(),
        [manager, popupTimeout, allowPopups] {
            // The QPointer turns null if the manager is destroyed while the call waits, and the
            // call then does nothing.
            if (manager)
                manager->setFlags(popupTimeout, allowPopups);
        },
        Qt::QueuedConnection);
}

} // namespace quillmark
