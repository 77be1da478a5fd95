// The service program run in a console ("-e") on MF-e, against the simulated
// Integrador application as a process of its own, seen from the link, its
// receipt folder and its log.
#include "integradorsimulator.h"
#include "linkclient.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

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
    const QString pendingFolder = m_data->dataFolder() + "Cupons/Pending";
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !QDir(newFolder).entryList({"venda-cprx-*.sat"}, QDir::Files).isEmpty() ||
                   !QDir(pendingFolder).entryList({"*.sat"}, QDir::Files).isEmpty();
        },
        testkit::scaledTimeout(10000)));
    QVERIFY(m_service->log().contains("[INF]", "Cupom de venda"));
    QVERIFY(!e2e::readFile(m_data->dataFolder() + "service_log.txt").contains(kActivationCode));

    QCOMPARE(m_service->signalAndWait(SIGTERM), 0);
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
