// The service program run in a console ("-e") on MF-e, against the simulated
// Integrador application as a process of its own, seen from the link, its
// receipt folder and its log; and the receipt road whole on MF-e, from the point
// of sale's order to the delivered result.
#include "integradorsimulator.h"
#include "linkclient.h"
#include "mfecommhelper.h"
#include "roadkit.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "statusanswer.h"
#include "testkit.h"
#include "testpki.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <signal.h>

using e2e::ServiceProcess;
using testkit::IntegradorSimulator;
using testkit::LinkClient;
using testkit::SatSimulator;

namespace {

const QByteArray kActivationCode = "demo-0042";

int messageId(const QString& message)
{
    return message.section(QLatin1Char('|'), 0, 0).toInt();
}

QJsonObject payloadObject(const QString& message)
{
    return QJsonDocument::fromJson(message.section(QLatin1Char('|'), 1).toUtf8()).object();
}

// The status messages (12) received so far.
QList<QJsonObject> statuses(const LinkClient& client)
{
    QList<QJsonObject> found;
    for (const QString& message : client.messages())
        if (messageId(message) == 12)
            found << payloadObject(message);
    return found;
}

} // namespace

class TestServiceMfe : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestServiceMfe() : DataFolderTest(NoOptions) {}

private slots:
    void init()
    {
        DataFolderTest::init();
        m_integrador = std::make_unique<IntegradorSimulator>();
        m_integrador->setActivationCode(kActivationCode);
        m_sat = std::make_unique<SatSimulator>();
        m_sat->setActivationCode(kActivationCode);
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
        // The device kind and the application's folders, as the tray program or an installer leaves them.
        QVERIFY(QDir().mkpath(m_data->dataFolder()));
        const QJsonObject mfe{
            {"MFE", 1}, {"INPUT", m_integrador->inputFolder()}, {"OUTPUT", m_integrador->outputFolder()}};
        testkit::writeFile(m_data->dataFolder() + "mfe.ini", QJsonDocument(mfe).toJson());
        m_service = std::make_unique<ServiceProcess>(m_data->dataFolder());
    }
    void cleanup()
    {
        m_service.reset();
        m_integrador.reset();
        m_sat.reset();
        DataFolderTest::cleanup();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
    }

    void statusAndSalesOnMfe();
    void saleAndCancellationWholeRoad();
    void switchMfeSatMfeInRunningService();
    void stopWhileCommandWaits();

private:
    // Starts the service and binds the device through the link.
    void startAndBind(LinkClient& client);

    std::unique_ptr<IntegradorSimulator> m_integrador;
    std::unique_ptr<SatSimulator> m_sat;
    std::unique_ptr<ServiceProcess> m_service;
};

void TestServiceMfe::startAndBind(LinkClient& client)
{
    QVERIFY(m_integrador->start());
    QVERIFY(m_service->start({QStringLiteral("-e")}, m_data->appData()));
    QVERIFY(client.connectToService(m_service->port()));
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(messageId(client.messages().at(0)), 15);
    QCOMPARE(payloadObject(client.messages().at(1)).value("MFE").toInt(-1), 1);
    client.send("10|" + QString::fromLatin1(kActivationCode));
}

void TestServiceMfe::statusAndSalesOnMfe()
{
    LinkClient client;
    startAndBind(client);
    if (QTest::currentTestFailed())
        return;

    // The status read through the application's folders reaches the tray program, with the MF-e group.
    QVERIFY(QTest::qWaitFor([&] { return !statuses(client).isEmpty(); }, testkit::scaledTimeout(30000)));
    const QJsonObject status = statuses(client).first().value("STT").toObject();
    QCOMPARE(status.value("STA").toObject().value("SRE").toString(), QStringLiteral("900004019"));
    QVERIFY(status.contains("Mfe"));
    QCOMPARE(status.value("Mfe").toObject().value("CHN").toString(), QStringLiteral("ETHE"));
    const QVector<IntegradorSimulator::Request> requests = m_integrador->journal();
    QVERIFY(!requests.isEmpty());
    QCOMPARE(requests.at(0).method, QStringLiteral("ConsultarStatusOperacionalMFE"));
    QCOMPARE(requests.at(0).code, QStringLiteral("10000"));
    QString missing;
    QVERIFY2(e2e::inOrder(m_service->log().messages("[INF]"),
                          {"MFE is defined. Waiting for Integrador application", "Integrador ON",
                           "Launching communicator helper", "Got our response"},
                          &missing),
             qPrintable(missing));

    // A sale the point of sale made lands in "New" for the receipt road, where
    // the running service's receipt scan may take it into "Pending" at any time.
    m_integrador->pointOfSale(QStringLiteral("sale 1"));
    const QString newFolder = m_data->dataFolder() + "Cupons/New";
    // (The scan may take it from there at once: the communicator's log line tells it was saved.)
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QStringList messages = m_service->log().messages("[INF]");
            return std::any_of(messages.cbegin(), messages.cend(), [&](const QString& message) {
                return message.startsWith("Saved file " + newFolder + "/venda-cprx-");
            });
        },
        testkit::scaledTimeout(10000)));
    QVERIFY(m_service->log().contains("[INF]", "Cupom de venda"));
    QVERIFY(!e2e::readFile(m_data->dataFolder() + "service_log.txt").contains(kActivationCode));

    QCOMPARE(m_service->signalAndWait(SIGTERM), 0);
}

void TestServiceMfe::saleAndCancellationWholeRoad()
{
    // The road around the service (broker, subscriber, portal, receipt endpoint and SEFAZ on
    // the stub, the tray's link), the device on MF-e: the point of sale orders the sale and
    // the cancellation from the simulated Integrador, whose log gives each receipt code 100.
    const QString sale = QStringLiteral("CFe") + testkit::accessKey(1);
    const QString cancellation = QStringLiteral("CFe") + testkit::accessKey(2);
    testkit::TestPki pki;
    QVERIFY2(pki.isValid(), qPrintable(pki.error()));
    road::ReceiptRoad road(*m_data, pki, road::ReceiptRoad::Options{false, false, {sale, cancellation}});
    QVERIFY2(road.prepare(), qPrintable(road.error()));
    m_integrador->setActivationCode(road::kActivationCode);
    m_integrador->setLog(QByteArray());
    QVERIFY(m_integrador->start());
    QVERIFY2(road.startService(), qPrintable(road.error()));
    const auto failed = [&](const QString& what) {
        return (what + QStringLiteral("\nservice log:\n")).toLocal8Bit() +
               e2e::readFile(m_data->dataFolder() + "service_log.txt");
    };
    QVERIFY2(road.waitForBrokerConnections(1), failed(road.error()).constData());
    const auto log = [&] { return road.service().log(); };
    const auto logged = [&](const QString& level, const QString& start) {
        const QStringList messages = log().messages(level);
        return std::any_of(messages.cbegin(), messages.cend(),
                           [&](const QString& message) { return message.startsWith(start); });
    };
    const auto sent = [&](const QStringList& names) {
        const QStringList have = road.files(QStringLiteral("ResultsSent"));
        return std::all_of(names.cbegin(), names.cend(),
                           [&](const QString& name) { return have.contains(name); });
    };

    // The sale: saved into "New" by the communicator, taken by the scan into "Pending" and posted.
    m_integrador->pointOfSale(QStringLiteral("sale 1"));
    QVERIFY2(e2e::waitFor(
                 [&] { return logged("[INF]", "Saved file " + road.folder("New") + "/venda-cprx-"); }, 30000),
             failed("the sale was not saved into New").constData());
    QVERIFY2(e2e::waitFor([&] { return road.stateFile(sale).value("CFE_ID").toString() == sale; }, 60000),
             failed("no state file in Pending").constData());
    QVERIFY(logged("[INF]", "Found sell venda-cprx-"));
    QVERIFY(e2e::waitFor([&] { return road.postedKeys().contains(sale); }, 30000));
    const QString saleAnswer = MFECommHelper::readRetorno(
        QString::fromUtf8(e2e::readFile(m_integrador->outputFolder() + QStringLiteral("/venda-1.xml"))));
    const auto requests = road.stub().requests();
    const auto post = std::find_if(requests.cbegin(), requests.cend(),
                                   [](const testkit::HttpRequestRecord& r) { return r.target == "/pcupom"; });
    QVERIFY(post != requests.cend());
    QCOMPARE(QJsonDocument::fromJson(post->body).object().value("content").toString(),
             saleAnswer.split(QLatin1Char('|')).value(6));
    // The device's log gives the code: results for -1 and 100, published and delivered.
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return sent({road::resultName(sale, -1, 0), road::resultName(sale, 100, 0)});
                 },
                 60000),
             failed(road.files(QStringLiteral("ResultsToSend")).join('\n')).constData());
    QCOMPARE(road.stateFile(sale).value("STATE").toInt(), 100);

    // Its cancellation.
    m_integrador->pointOfSale(QStringLiteral("cancel 1"));
    const QStringList expected{road::resultName(sale, -1, 0),  road::resultName(sale, 100, 0),
                               road::resultName(sale, 100, 1), road::resultName(cancellation, -1, 0),
                               road::resultName(sale, 100, 2), road::resultName(cancellation, 100, 0)};
    QVERIFY2(e2e::waitFor([&] { return sent(expected); }, 60000),
             failed(road.files(QStringLiteral("ResultsSent")).join('\n')).constData());
    QVERIFY(logged("[INF]", "Saved file " + road.folder("New") + "/canc-cprx-"));
    QVERIFY(logged("[INF]", "Found cancell canc-cprx-"));
    QCOMPARE(road.postedKeys(), QStringList({sale, cancellation}));
    QCOMPARE(road.stateFile(cancellation).value("FOREIGN").toString(), sale);
    QCOMPARE(road.stateFile(cancellation).value("STATE").toInt(), 100);
    QCOMPARE(road.stateFile(sale).value("CANCELLED").toInt(), 2);

    // Every result published once and delivered; the tray program heard of each.
    QVERIFY(e2e::waitFor([&] { return road.publishedNames().size() >= expected.size(); }, 30000));
    QVERIFY(e2e::waitFor([&] { return road.receiptMessages().size() >= expected.size(); }, 30000));
    QStringList published = road.publishedNames();
    QStringList wanted = expected;
    std::sort(published.begin(), published.end());
    std::sort(wanted.begin(), wanted.end());
    QCOMPARE(published, wanted);
    QStringList announced;
    for (const QJsonObject& message : road.receiptMessages())
        announced << message.value("CUPOM_PATH").toString().section('/', -1);
    std::sort(announced.begin(), announced.end());
    QCOMPARE(announced, wanted);
    QVERIFY(e2e::waitFor([&] { return road.files(QStringLiteral("ResultsToSend")).isEmpty(); }, 30000));
    QVERIFY(road.files(QStringLiteral("New"), QStringLiteral("*")).isEmpty());

    // Nothing was taken for a fault on the way.
    for (const char* fault : {"Found an invalid receipt key", "Found a failed cupom", "Failed to get file"}) {
        QVERIFY2(!logged("[ERR]", QLatin1String(fault)) && !logged("[WRN]", QLatin1String(fault)),
                 failed(QLatin1String(fault)).constData());
    }
    QCOMPARE(road.service().signalAndWait(SIGTERM), 0);
}

void TestServiceMfe::switchMfeSatMfeInRunningService()
{
    LinkClient client;
    startAndBind(client);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QTest::qWaitFor([&] { return !statuses(client).isEmpty(); }, testkit::scaledTimeout(30000)));
    const auto satReads = [&] {
        int reads = 0;
        for (const SatSimulator::Call& call : m_sat->journal())
            reads += call.operation == QLatin1String("ConsultarStatusOperacional") ? 1 : 0;
        return reads;
    };
    QCOMPARE(satReads(), 0);

    // The device choice needs the administrator password on this connection.
    client.send("5|" + testkit::kTestAdminPassword);
    const QString folders = "&" + m_integrador->inputFolder() + "&" + m_integrador->outputFolder();
    const QStringList steps{"0", "1"};
    for (const QString& kind : steps) {
        const int before = client.messages().size();
        const int integradorReads = m_integrador->journal().size();
        const int reads = satReads();
        client.send("20|" + kind + folders);
        // The switch is answered (600), and the next reads go to the device chosen.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (int i = before; i < client.messages().size(); ++i)
                    if (messageId(client.messages().at(i)) == 600)
                        return true;
                return false;
            },
            testkit::scaledTimeout(20000)));
        if (kind == "0")
            QVERIFY(QTest::qWaitFor([&] { return satReads() > reads; }, testkit::scaledTimeout(20000)));
        else
            QVERIFY(QTest::qWaitFor([&] { return m_integrador->journal().size() > integradorReads; },
                                    testkit::scaledTimeout(20000)));
        const int statusCount = statuses(client).size();
        QVERIFY(QTest::qWaitFor([&] { return statuses(client).size() > statusCount; },
                                testkit::scaledTimeout(20000)));
    }
    QString missing;
    QVERIFY2(e2e::inOrder(m_service->log().messages("[INF]"),
                          {"Launching communicator helper", "Configuring for SAT usage",
                           "Launching SAT Generic communication tool", "Configuring for MFE usage",
                           "Launching MFE communicator helper"},
                          &missing),
             qPrintable(missing));
    QCOMPARE(m_service->signalAndWait(SIGTERM), 0);
}

void TestServiceMfe::stopWhileCommandWaits()
{
    // The application takes requests and never answers: each status read waits the whole 120 s.
    m_integrador->setMode(QStringLiteral("silent"));
    LinkClient client;
    startAndBind(client);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(
        QTest::qWaitFor([&] { return !m_integrador->journal().isEmpty(); }, testkit::scaledTimeout(30000)));
    // The stop does not wait for the answer (signalAndWait gives up after 30 s).
    QCOMPARE(m_service->signalAndWait(SIGTERM), 0);
    QVERIFY(m_service->log().contains("[INF]", "Components stopped"));
    QVERIFY(!m_service->log().contains("[ERR]", "Components did not end within 60000 ms"));
}

QTEST_GUILESS_MAIN(TestServiceMfe)
#include "tst_servicemfe.moc"
