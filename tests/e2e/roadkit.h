#pragma once
// The receipt road run whole: the service program against the simulated SAT
// device, a real mosquitto broker, one HTTP stub that is registration portal,
// receipt endpoint and SEFAZ lot-query endpoint at once, a plain MQTT
// subscriber on the receipt topic and a link client in the tray program's
// place. The test (or benchmark) plays the point of sale, dropping answer
// files into "New", and the device, whose log it writes. Lives in the thread
// that creates it; the data folder belongs to the caller.

#include "httpstub.h"
#include "linkclient.h"
#include "mosquittobroker.h"
#include "mqttpeer.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"
#include "testpki.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSaveFile>
#include <QSet>
#include <QStringList>

#include <memory>

namespace road {

const QByteArray kActivationCode = "road-0042";
const QString kSerial = QStringLiteral("900004019");
const QString kCnpj = QStringLiteral("12345678000195");
const QString kUser = QStringLiteral("device-user");
const QString kPassword = QStringLiteral("device-secret-77");
const QString kClientId = QStringLiteral("d:org:type:dev1");
const QString kSecurityKey = QStringLiteral("0f3c9a52-1b7e-4d21-9c55-7a0e3b6d2f10");
const QString kCupomTopic = QStringLiteral("iot-2/evt/evt_cupom/fmt/json");
const QByteArray kSoapAction = "urn:CfeConsultarLotes";
const QString kSefazMessage = QStringLiteral("Nenhum erro");

// Receipt `number` of series `series`: "CFe" and 44 digits.
inline QString receiptKey(int series, int number)
{
    return QStringLiteral("CFe352612112223330001815990000401900%1%2")
        .arg(series, 2, 10, QLatin1Char('0'))
        .arg(number, 9, 10, QLatin1Char('0'));
}

// The access key's digits, as the device writes them into its log.
inline QString keyDigits(const QString& key)
{
    return key.mid(3);
}

// The name of a result file: key, state and cancellation mark.
inline QString resultName(const QString& key, int state, int cancelled)
{
    return QStringLiteral("%1&%2&%3.json").arg(key).arg(state).arg(cancelled);
}

inline QString resultName(const QJsonObject& result)
{
    return resultName(result.value(QStringLiteral("CFE_ID")).toString(),
                      result.value(QStringLiteral("STATE")).toInt(-9),
                      result.value(QStringLiteral("CANCELLED")).toInt(-9));
}

// The device's answer to a sale, as the point of sale keeps it.
inline QByteArray saleAnswer(const QString& key, const QDateTime& when)
{
    const QByteArray document = "<CFe><infCFe Id=\"" + key.toLatin1() + "\"><ide/></infCFe></CFe>";
    return "4711|06000|0000|Emitido com sucesso + conteudo notas.|||" + document.toBase64() + '|' +
           when.toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1() + '|' + key.toLatin1() + "|10.00||qr";
}

// The device's answer to the cancellation `key` of the sale `saleKey`.
inline QByteArray cancellationAnswer(const QString& key, const QString& saleKey, const QDateTime& when)
{
    const QByteArray document = "<CFeCanc><infCFe Id=\"" + key.toLatin1() + "\" chCanc=\"" +
                                saleKey.toLatin1() + "\"><ide/></infCFe></CFeCanc>";
    return "4712|07000|0000|Cupom cancelado com sucesso + conteudo CF-e-SAT cancelado.|||" +
           document.toBase64() + '|' + when.toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1() + '|' +
           key.toLatin1() + "|10.00||qr";
}

// SEFAZ's answer to the lot query: one lot listing `keys`, no errors.
inline QByteArray sefazAnswer(const QStringList& keys)
{
    QByteArray receipts;
    for (const QString& key : keys)
        receipts += "<Cfe><Chave>" + key.toLatin1() +
                    "</Chave><nCupom>1</nCupom><Situacao>Emitido</Situacao>"
                    "<cfeErros></cfeErros></Cfe>";
    const QByteArray inner = "<Retorno><Lote><NRec>1</NRec><QtdeCupoms>" + QByteArray::number(keys.size()) +
                             "</QtdeCupoms><InfCfe>" + receipts + "</InfCfe></Lote></Retorno>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><CfeConsultarLotesResponse>"
           "<CfeConsultarLotesResult><![CDATA[" +
           inner + "]]></CfeConsultarLotesResult></CfeConsultarLotesResponse></soap:Body></soap:Envelope>";
}

class ReceiptRoad {
public:
    struct Options {
        // TLS on 8883 as in the field (the test needs a private network); else
        // a plain listener on a free port.
        bool tls = true;
        // The broker keeps the subscriber's session across its own restarts, so
        // the subscriber misses nothing while it is down.
        bool restartableBroker = false;
        // Receipts SEFAZ's lot query lists.
        QStringList sefazKeys;
        // The shop's CNPJ is in the settings from the start (else: storeCnpj()).
        bool withCnpj = true;
    };

    ReceiptRoad(const testkit::TempDataFolder& data, const testkit::TestPki& pki, const Options& options)
        : m_data(data), m_pki(pki), m_options(options)
    {
    }

    // Everything but the service: device, broker, subscriber, stub and the
    // installed, bound service's settings. False with error() set.
    bool prepare()
    {
        m_device.setActivationCode(kActivationCode);
        m_device.setLog(QByteArray());
        testkit::MosquittoBroker::Options brokerOptions;
        if (m_options.tls)
            brokerOptions =
                testkit::MosquittoBroker::tls(8883, m_pki.caFile(), m_pki.server(), kUser, kPassword);
        else
            brokerOptions.users = {{kUser, kPassword}};
        brokerOptions.persistence = m_options.restartableBroker;
        m_broker = std::make_unique<testkit::MosquittoBroker>(brokerOptions);
        if (!m_broker->start())
            return fail(m_broker->error());
        if (m_options.restartableBroker && !m_subscriber.keepSession(QStringLiteral("road-subscriber")))
            return fail(QStringLiteral("no kept session for the subscriber"));
        if (!m_subscriber.connectTo(m_broker->peerPort(), kUser, kPassword) ||
            !m_subscriber.subscribe(kCupomTopic))
            return fail(QStringLiteral("the subscriber cannot subscribe"));
        if (!m_stub.isListening())
            return fail(QStringLiteral("the HTTP stub does not listen"));

        const QJsonObject reply{
            {"cnpj", kCnpj},
            {"porta", QString::number(m_broker->port())},
            {"usuario", kUser},
            {"senha", kPassword},
            {"clientId", kClientId},
            {"certificado", QString::fromLatin1(e2e::readFile(m_pki.caFile()).toBase64())},
            {"enderecoDeConexao", m_options.tls ? "localhost" : "127.0.0.1"},
            {"chaveDeSeguranca", kSecurityKey},
            {"uf", "SP"}};
        m_stub.setRoute(
            "/iot/register/" + kSerial.toUtf8() + '/' + kCnpj.toUtf8(),
            testkit::HttpRoute{200, QJsonDocument(reply).toJson(QJsonDocument::Compact), 0, false});
        setReceiptEndpoint(200);
        m_stub.setRoute("/sefaz", testkit::HttpRoute{200, sefazAnswer(m_options.sefazKeys), 0, false});

        if (!QDir().mkpath(folder("New")))
            return fail(QStringLiteral("cannot make %1").arg(folder("New")));
        const QJsonObject sefaz{{"Endpoint", m_stub.url("/sefaz")},
                                {"SOAPAction", QString::fromLatin1(kSoapAction)}};
        QJsonObject config{{"UserBound", 1},
                           {"CodigoAtivacao", QString::fromLatin1(kActivationCode)},
                           {"Sefaz", sefaz}};
        if (m_options.withCnpj)
            config.insert(QStringLiteral("CNPJ"), kCnpj);
        if (!writeJson(m_data.dataFolder() + "settingsConfig.ini", config) ||
            !writeJson(m_data.dataFolder() + "settingsMQTT.ini",
                       QJsonObject{{"EndPoint", m_stub.url("/")}, {"EndpointRed", m_stub.url("/pcupom")}}))
            return fail(QStringLiteral("cannot write the settings"));
        return true;
    }

    // Stores the shop's CNPJ in the settings of the stopped service.
    bool storeCnpj()
    {
        const QString path = m_data.dataFolder() + "settingsConfig.ini";
        QJsonObject config = QJsonDocument::fromJson(testkit::readFile(path)).object();
        config.insert(QStringLiteral("CNPJ"), kCnpj);
        return writeJson(path, config) || fail(QStringLiteral("cannot store the CNPJ"));
    }

    // Starts the service and connects the link client; false with error() set.
    bool startService()
    {
        m_service = std::make_unique<e2e::ServiceProcess>(m_data.dataFolder());
        m_tray = std::make_unique<testkit::LinkClient>();
        // A killed run leaves its port file behind until the next run writes its own.
        const int stalePort = m_service->port();
        if (!m_service->start({QStringLiteral("-e")}, m_data.appData()))
            return fail(QStringLiteral("the service did not start:\n%1").arg(m_service->output()));
        if (stalePort > 0)
            e2e::waitFor([&] { return m_service->port() != stalePort; }, 10000);
        if (!m_tray->connectToService(m_service->port()))
            return fail(QStringLiteral("no link to the service"));
        return true;
    }

    // Waits until the service has been connected to the broker `count` times in
    // this run of the broker's log.
    bool waitForBrokerConnections(int count, int timeoutMs = 60000)
    {
        if (e2e::waitFor([&] { return brokerConnections() >= count; }, timeoutMs))
            return true;
        return fail(
            QStringLiteral("the service made %1 of %2 connections").arg(brokerConnections()).arg(count));
    }
    int brokerConnections() const
    {
        return m_broker->output().count(QStringLiteral(" as ") + kClientId + QStringLiteral(" ("));
    }

    // The point of sale's role: each answer written whole under a name the scan
    // does not take, then renamed into place.
    bool dropAnswer(const QString& name, const QByteArray& answer)
    {
        const QString path = folder("New") + '/' + name;
        QFile file(path + QStringLiteral(".tmp"));
        const bool written = file.open(QIODevice::WriteOnly) && file.write(answer) == answer.size();
        file.close();
        return written && QFile::rename(file.fileName(), path);
    }
    bool dropSale(const QString& key)
    {
        return dropAnswer(key + QStringLiteral(".sat"), saleAnswer(key, QDateTime::currentDateTime()));
    }
    bool dropCancellation(const QString& key, const QString& saleKey)
    {
        return dropAnswer(key + QStringLiteral(".sat"),
                          cancellationAnswer(key, saleKey, QDateTime::currentDateTime()));
    }

    // The device's role: a line for `key` with its latest return code, appended
    // to the log the device hands out at its next extraction.
    void logEvent(const QString& key, int code)
    {
        m_deviceLog += QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1() +
                       "|SAT|EVENTO|" + keyDigits(key).toLatin1() + '|' + QByteArray::number(code) + '\n';
        m_device.setLog(m_deviceLog);
    }
    void logEvents(const QStringList& keys, int code)
    {
        for (const QString& key : keys)
            m_deviceLog +=
                QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1() +
                "|SAT|EVENTO|" + keyDigits(key).toLatin1() + '|' + QByteArray::number(code) + '\n';
        m_device.setLog(m_deviceLog);
    }

    void setReceiptEndpoint(int status, int delayMs = 0)
    {
        m_stub.setRoute("/pcupom", testkit::HttpRoute{status, "{}", delayMs, false});
    }

    // "Cupons/<name>".
    QString folder(const QString& name) const
    {
        return m_data.dataFolder() + QStringLiteral("Cupons/") + name;
    }
    QStringList files(const QString& name, const QString& pattern = QStringLiteral("*.json")) const
    {
        return QDir(folder(name)).entryList({pattern}, QDir::Files, QDir::Name);
    }

    // The receipt posts that reached the stub, in order: their keys.
    QStringList postedKeys() const
    {
        QStringList keys;
        for (const auto& request : m_stub.requests())
            if (request.target == "/pcupom")
                keys
                    << QJsonDocument::fromJson(request.body).object().value(QStringLiteral("CFe")).toString();
        return keys;
    }
    int sefazQueries() const
    {
        int count = 0;
        for (const auto& request : m_stub.requests())
            count += request.target == "/sefaz" && request.header("SOAPAction") == kSoapAction ? 1 : 0;
        return count;
    }

    // The receipt publications the subscriber received, as result names.
    QStringList publishedNames() const
    {
        QStringList names;
        for (const auto& message : m_subscriber.messages())
            if (message.first == kCupomTopic)
                names << resultName(QJsonDocument::fromJson(message.second).object());
        return names;
    }
    // The payload objects of the receipt publications, in order of arrival.
    QVector<QJsonObject> publications() const
    {
        QVector<QJsonObject> objects;
        for (const auto& message : m_subscriber.messages())
            if (message.first == kCupomTopic)
                objects << QJsonDocument::fromJson(message.second).object();
        return objects;
    }

    // The link messages 89 received so far, their payload objects.
    QVector<QJsonObject> receiptMessages() const
    {
        QVector<QJsonObject> objects;
        if (!m_tray)
            return objects;
        for (const QString& message : m_tray->messages())
            if (message.startsWith(QStringLiteral("89|")))
                objects << QJsonDocument::fromJson(message.mid(3).toUtf8()).object();
        return objects;
    }
    // The result names of the link messages 89 received so far, in order.
    QStringList announcedNames() const
    {
        QStringList names;
        for (const QJsonObject& message : receiptMessages())
            names << message.value(QStringLiteral("CUPOM_PATH")).toString().section(QLatin1Char('/'), -1);
        return names;
    }

    // The state file of `key` in "Pending".
    QJsonObject stateFile(const QString& key) const
    {
        return QJsonDocument::fromJson(testkit::readFile(folder(QStringLiteral("Pending/")) + key + ".sat"))
            .object();
    }
    QJsonObject resultFile(const QString& folderName, const QString& name) const
    {
        return QJsonDocument::fromJson(testkit::readFile(folder(folderName) + '/' + name)).object();
    }

    // Whether the result file `name`, listed in "ResultsToSend" or "ResultsSent"
    // while the service may still run, is whole. The service moves a file from
    // "ResultsToSend" to "ResultsSent" on its delivery report and deletes old
    // ones there, so a file gone since the listing is looked for where it went;
    // only a file that is there and does not read as that result is not whole.
    bool resultIsWhole(const QString& folderName, const QString& name) const
    {
        QStringList places{folder(folderName) + '/' + name};
        if (folderName == QLatin1String("ResultsToSend"))
            places << folder(QStringLiteral("ResultsSent")) + '/' + name;
        for (const QString& path : places) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue; // gone since the listing
            const QJsonObject result = QJsonDocument::fromJson(file.readAll()).object();
            return resultName(result) == name;
        }
        return true; // moved and removed since: it was whole when it moved
    }

    testkit::SatSimulator& device() { return m_device; }
    testkit::MosquittoBroker& broker() { return *m_broker; }
    testkit::MqttPeer& subscriber() { return m_subscriber; }
    testkit::HttpStub& stub() { return m_stub; }
    e2e::ServiceProcess& service() { return *m_service; }
    testkit::LinkClient& tray() { return *m_tray; }
    // Ends the service's process object (after a kill, before a restart).
    void dropService()
    {
        m_tray.reset();
        m_service.reset();
    }

    QString error() const { return m_error; }

private:
    bool fail(const QString& error)
    {
        m_error = error;
        return false;
    }
    static bool writeJson(const QString& path, const QJsonObject& object)
    {
        QSaveFile file(path);
        const QByteArray bytes = QJsonDocument(object).toJson();
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    }

    const testkit::TempDataFolder& m_data;
    const testkit::TestPki& m_pki;
    const Options m_options;
    testkit::SatSimulator m_device;
    std::unique_ptr<testkit::MosquittoBroker> m_broker;
    testkit::MqttPeer m_subscriber;
    testkit::HttpStub m_stub;
    std::unique_ptr<e2e::ServiceProcess> m_service;
    std::unique_ptr<testkit::LinkClient> m_tray;
    QByteArray m_deviceLog;
    QString m_error;
};

} // namespace road
