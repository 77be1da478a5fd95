/*
 * Registers the device with a cloud portal, then keeps an MQTT connection going. The loop thread
 * repeats one step: without an initialised client it asks the portal for credentials, and with one
 * it connects or lets the library work. The library's reports arrive in the object's own thread,
 * and both threads meet in mqttConnectionState: 1 is down, 2 is a connection begun, 0 is up.
 * Publications are passed on only in state 0.
 */
#include "mqttmanager.h"

#include "apimqtt.h"
#include "cloudconfig.h"
#include "config.h"
#include "globals.h"
#include "messageid.h"
#include "networking.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "util.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>
#include <QUrl>

namespace {

const QString kDefaultSecurityKey = QStringLiteral("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
const QString kDefaultUf = QStringLiteral("SP");

// A key of the registration reply as text: `absent` when missing, empty when
// it holds anything but a string.
QString replyText(const QJsonObject& reply, const char* key, const QString& absent = QString())
{
    // A JSON null is not undefined: a null "uf" gives an empty text, not the default.
    const QJsonValue value = reply.value(QLatin1String(key));
    return value.isUndefined() ? absent : value.toString();
}

QString gatewayDeviceType(QString topic)
{
    return topic.replace(QStringLiteral("custom-device-type"), QStringLiteral("gateway-device-type"));
}

// The CNPJ under registration is dropped everywhere, in memory only (a CNPJ
// kept from a popup included, when it is that one).
void forgetCnpj(const QString& cnpj = QString())
{
    dropCandidateCnpj();
    QMutexLocker lock(&configSaveMutex);
    ServiceConfig.cnpjValid = false;
    ServiceConfig.CNPJ = QStringLiteral("-1");
    // Called without an argument, this leaves a CNPJInformado that holds text as it is.
    if (ServiceConfig.CNPJInformado == cnpj)
        ServiceConfig.CNPJInformado.clear();
}

} // namespace

MQTTManager::MQTTManager(QObject* parent) : QThread(parent)
{
    // State 1 sends the loop's first pass to connectToServer.
    mqttConnectionState.exchange(1);
}

MQTTManager::~MQTTManager()
{
    // The stop must come before the wait, which would otherwise last as long as the loop.
    stopLoop();
    wait();
    // The loop's last write, read here, orders everything the loop thread did
    // before this object goes away, also for checkers that cannot see inside
    // QThread::wait.
    (void)m_running.load(std::memory_order_acquire);
}

void MQTTManager::stopLoop()
{
    // The flag is set under the mutex that pause() holds from its test to its wait. Otherwise the
    // wake could fall between the two and be lost, and the pause would run its full 100 ms.
    QMutexLocker lock(&m_pauseMutex);
    m_stopRequested = true;
    m_stopWake.wakeAll();
}

void MQTTManager::pause()
{
    QMutexLocker lock(&m_pauseMutex);
    if (!m_stopRequested)
        m_stopWake.wait(&m_pauseMutex, kLoopPauseMs);
}

void MQTTManager::run()
{
    LOG_INF("Running MQTT Manager");
    m_running = true;
    // The first attempt of a run does not wait out the interval left from an earlier one.
    m_attemptNow = true;
    // The registration request ends with the stop, not at its time-out.
    setHttpCancelFlag(&m_stopRequested);
    // The stop flag is not cleared on entry, so a stop requested before the start keeps the loop
    // from being entered.
    while (m_running && !m_stopRequested) {
        if (mqttConnectionState.load() != 1 && mqtt_is_initialised())
            mqtt_loop();
        else
            connectToServer();
        // While publications await their reports the next step follows at once:
        // it waits for the broker itself, and a pause would hold every report back.
        if (mqttConnectionState.load() != 0 || mqttPendingCount() == 0)
            pause();
    }
    // The flag is a member of this object, so the pointer to it is withdrawn before the thread
    // ends.
    setHttpCancelFlag(nullptr);
    // Freed here, before the thread counts as finished: the stop's wait may be
    // followed at once by the process end.
    endThreadNetworking();
    m_running.store(false, std::memory_order_release);
}

void MQTTManager::connectToServer()
{
    // The state stays 1 when mqtt_connect fails, so the next pass tries again. On success it
    // becomes 2, which moves run() on to mqtt_loop, and connectionUp later makes it 0.
    if (acquireCredentials() && mqttConnectionState.load() == 1)
        mqttConnectionState.exchange(mqtt_connect() ? 2 : 1);
}

bool MQTTManager::acquireCredentials()
{
    if (mqtt_is_initialised())
        return true;
    // One snapshot serves the whole attempt, so the CNPJ saved is the one the portal was asked
    // about.
    const CandidateCnpj candidate = candidateCnpjSnapshot();
    if (!candidate.valid || !m_goodRead.load())
        return false;
    const QDateTime now = nowLocal();
    // With 30 seconds, a pass 20000 ms after the last attempt returns here, and one after 30001 ms
    // goes on.
    if (!m_attemptNow && m_lastAttempt.isValid() &&
        m_lastAttempt.msecsTo(now) <= kAttemptIntervalSeconds * 1000)
        return false;

    const QString cnpj = candidate.cnpj;
    LOG_INF("Trying to acquire credentials for %s", toCString(cnpj).constData());
    // Taken before the request, so the time the request itself needs counts towards the interval.
    m_lastAttempt = now;
    m_attemptNow = false;

    switch (requestCredentials(copyCloudConfig().serial, cnpj)) {
    case Registration::Accepted:
        // requestCredentials has stored the credentials by now, so mqtt_init comes after them.
        // While the validation is pending, a lost tray connection drops the candidate
        // (Server::disconnected), hence the flag is cleared only once all is saved.
        saveValidCnpj(cnpj);
        mqtt_init(this);
        saveMqttSettings();
        emit request_server_write(emptyPayload(), toInt(MessageId::CnpjValidatedSuccessfully));
        clearCnpjValidationPending();
        emit inform_cnpj_validated();
        return true;
    case Registration::Refused:
        forgetCnpj(cnpj);
        // The next CNPJ entered is tried at once instead of waiting for the interval.
        m_attemptNow = true;
        emit request_server_write(emptyPayload(), toInt(MessageId::CnpjNotValid));
        return false;
    case Registration::Unreachable:
        LOG_WRN("Could not reach IBM, will try again in %d seconds", kAttemptIntervalSeconds);
        emit request_server_write(emptyPayload(), toInt(MessageId::UnableToValidateCnpj));
        return false;
    case Registration::Interrupted:
        // No verdict: the next start asks again.
        return false;
    }
    return false;
}

MQTTManager::Registration MQTTManager::requestCredentials(const QString& serial, const QString& cnpj)
{
    // The portal address is joined to the path directly, so it must end with a slash. A "/" in the
    // serial or CNPJ becomes "%2F": "12/34" is sent as "12%2F34".
    const CloudConfigRecord cloud = copyCloudConfig();
    // Both texts come from outside (the device, the tray program): each stays one
    // path segment.
    const QString url = cloud.portalUrl + QStringLiteral("iot/register") + QLatin1Char('/') +
                        QString::fromLatin1(QUrl::toPercentEncoding(serial)) + QLatin1Char('/') +
                        QString::fromLatin1(QUrl::toPercentEncoding(cnpj));
    LOG_INF("Trying to access %s", toCString(url).constData());
    const HttpResult result = httpGet(url, true);
    // A reply that came in whole is still used, even when the stop was requested meanwhile.
    if (result.error != 0 && m_stopRequested) {
        LOG_INF("Registration request ended by the stop");
        return Registration::Interrupted;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(result.body, &parseError);
    const bool answered = result.error == 0;
    // An answer that is not JSON counts as a refusal. A failed request is judged by its status:
    // 404 refuses the CNPJ, while 503 or 302 keeps it.
    if (!answered || document.isNull()) {
        if (result.body.isEmpty())
            LOG_ERR("Unnable to get a server reply");
        else
            // Never the reply itself: a cut one still holds the MQTT credentials.
            LOG_ERR("Server replied with %d bytes that are not a registration (HTTP status %d)",
                    int(result.body.size()), result.httpStatus);
        if (answered)
            return Registration::Refused;
        // Only the portal's own refusal drops the CNPJ; a transport failure, a
        // server error or a redirect leaves it for the next attempt.
        const bool portalRefused = result.httpStatus >= 400 && result.httpStatus < 500;
        return portalRefused ? Registration::Refused : Registration::Unreachable;
    }

    // A JSON array gives an empty object here, so it fails the CNPJ comparison below.
    const QJsonObject reply = document.object();
    if (replyText(reply, "cnpj") != cnpj) {
        LOG_ERR("Critical error: CNPJ does not match registered one");
        return Registration::Refused;
    }

    const QString port = replyText(reply, "porta");
    const QString user = replyText(reply, "usuario");
    const QString password = replyText(reply, "senha");
    const QString clientId = replyText(reply, "clientId");
    const QString certificate = replyText(reply, "certificado");
    const QString host = replyText(reply, "enderecoDeConexao");
    const QString securityKey = replyText(reply, "chaveDeSeguranca", kDefaultSecurityKey);
    const QString uf = replyText(reply, "uf", kDefaultUf);
    // The device is what follows the last colon: "g:org:type:dev1" gives "dev1". A clientId
    // without a colon is taken whole.
    const QString device = clientId.split(QLatin1Char(':')).last();
    const QString defaultCupomTopic = QStringLiteral("iot-2/type/gateway-device-type/id/") + device +
                                      QStringLiteral("/evt/evt_cupom/fmt/json");

    QString commandTopic = gatewayDeviceType(replyText(reply, "url"));
    QString statusTopic = gatewayDeviceType(replyText(reply, "topico"));
    QString cupomTopic = replyText(reply, "cupom_topic", defaultCupomTopic);
    // Without the gateway the topics of the reply are replaced by fixed ones that name no device
    // type or id.
    if (cloud.useGateway == 0) {
        commandTopic = QStringLiteral("iot-2/cmd/evt_cmd/fmt/json");
        statusTopic = QStringLiteral("iot-2/evt/evt_status/fmt/json");
        cupomTopic = QStringLiteral("iot-2/evt/evt_cupom/fmt/json");
    }

    // Reached only after the CNPJ matched, so a refused reply never overwrites the stored
    // credentials.
    storeCredentials(port, user, password, clientId, host, certificate, statusTopic, cupomTopic, commandTopic,
                     securityKey, uf);
    LOG_INF("Successfully got credentials for SAT/MFE %s", toCString(serial).constData());
    return Registration::Accepted;
}

void MQTTManager::publish(QString topic, QString payload, QString tag)
{
    // Dropped without a log line or a report; the caller has to offer it again once the connection
    // is up.
    if (mqttConnectionState.load() != 0)
        return;
    if (!mqtt_publish(topic, payload, tag))
        LOG_ERR("Oops, internal error, unnable to publish. MQTT operations will likely not work");
}

void MQTTManager::republish(QString topic, QString payload, QString tag)
{
    if (mqtt_publication_awaited(tag) || m_confirmedSinceUp.contains(tag)) {
        LOG_INF("MQTT Publish: %s is on its way already, not published again", toCString(tag).constData());
        return;
    }
    publish(topic, payload, tag);
}

void MQTTManager::subscribe(QString topic)
{
    if (!mqtt_subscribe(topic))
        LOG_ERR("Client unnable to subscribe %s", toCString(topic).constData());
}

void MQTTManager::forgetConfirmation(QString tag)
{
    m_confirmedSinceUp.remove(tag);
}

void MQTTManager::validate_on_SATSerial_change()
{
    LOG_INF("Restarting MQTT Client");
    // A failed disconnect is only logged: the CNPJ is dropped and asked for again all the same.
    if (!mqtt_disconnect())
        LOG_ERR("Failed to secure disconnect from Broker");
    LOG_INF("Not a valid Serial/CNPJ combination, destroying MQTT Client");
    forgetCnpj();
    emit request_server_write(emptyPayload(), toInt(MessageId::RequestCnpjFromUser));
}

void MQTTManager::setGoodRead(bool goodRead)
{
    m_goodRead = goodRead;
}

QObject* MQTTManager::reportReceiver()
{
    return this;
}

void MQTTManager::connectionUp()
{
    // State and tags are set before the signal, because a directly connected slot may publish
    // within it: with the old state its publication would be dropped, and with the old tags a
    // republish would be left out.
    mqttConnectionState.exchange(0);
    m_confirmedSinceUp.clear();
    emit inform_conn_up();
}

void MQTTManager::connectionDown()
{
    // The loop goes back to connectToServer, where an initialised client connects again without a
    // new registration.
    mqttConnectionState.exchange(1);
    emit inform_conn_down();
}

void MQTTManager::messageArrived(const QString& payload)
{
    emit inform_sub_msg(payload);
}

void MQTTManager::publicationConfirmed(const QString& tag)
{
    // Inserted before the signal, since a slot may call forgetConfirmation within it; added
    // afterwards, the tag would stay until the next connection. An empty tag is reported but not
    // kept.
    if (!tag.isEmpty())
        m_confirmedSinceUp.insert(tag);
    emit inform_mqtt_msg(tag);
}

void MQTTManager::libraryLog(int level, const QString& text)
{
    // Levels outside 1 to 4 are dropped.
    switch (level) {
    case 1:
    case 2:
        LOG_INF("MQTT Log: %s", toCString(text).constData());
        break;
    case 3:
        LOG_WRN("MQTT Log: %s", toCString(text).constData());
        break;
    case 4:
        LOG_ERR("MQTT Log: %s", toCString(text).constData());
        break;
    default:
        break;
    }
}
