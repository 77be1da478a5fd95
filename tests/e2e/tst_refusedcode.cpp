// The service program in a console ("-e") with the simulated device refusing the
// activation code it was given (through the technician's settings, the first
// start's request, or the request for the code alone): the code and the binding
// are forgotten, every other setting stays, the client is told before the service
// ends, and the next run asks for the code again saying why. The refused code is
// never tried again unless typed anew in a code popup, and a CNPJ typed with it
// is kept until it is registered.
#include "httpstub.h"
#include "linkclient.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using e2e::ServiceProcess;
using testkit::HttpRoute;
using testkit::HttpStub;
using testkit::LinkClient;

namespace {

const QByteArray kRightCode = "codigo-certo-7";
const QString kCnpj = QStringLiteral("11222333000181");
const QString kSerial = QStringLiteral("900004019"); // the simulated device's
const QString kNotice =
    QStringLiteral("O equipamento recusou o código de ativação. Confira o código e informe-o de novo.");

} // namespace

class TestRefusedCode : public testkit::DataFolderTest {
    Q_OBJECT
private slots:
    void init()
    {
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
        DataFolderTest::init();
        m_device = std::make_unique<testkit::SatSimulator>();
        m_device->setActivationCode(kRightCode);
    }
    void cleanup()
    {
        if (QTest::currentTestFailed())
            std::fprintf(stderr, "--- service log ---\n%s\n--- end ---\n",
                         e2e::readFile(m_data->dataFolder() + "service_log.txt").constData());
        m_device.reset();
        DataFolderTest::cleanup();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
    }

    void refusedCodeCostsNothingElse_data();
    void refusedCodeCostsNothingElse();
    void settingsSaveLeavesRefusedCodeOut();
    void cnpjKeptUntilRegistered();

private:
    QString dataFile(const QString& name) const { return m_data->dataFolder() + name; }
    QJsonObject settings() const
    {
        return QJsonDocument::fromJson(e2e::readFile(dataFile("settingsConfig.ini"))).object();
    }
    bool waitForMessage(LinkClient& client, const QString& message, int timeoutMs = 30000)
    {
        return e2e::waitFor([&] { return client.messages().contains(message); }, timeoutMs);
    }
    // The configuration (500) the service sent on greeting, as JSON.
    static QJsonObject greetingConfiguration(const LinkClient& client)
    {
        for (const QString& message : client.messages()) {
            if (message.startsWith("500|"))
                return QJsonDocument::fromJson(message.mid(4).toUtf8()).object();
        }
        return QJsonObject();
    }

    std::unique_ptr<testkit::SatSimulator> m_device;
};

void TestRefusedCode::refusedCodeCostsNothingElse_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("settings after the password (2)") << "2";
    QTest::newRow("first start (1001)") << "1001";
    QTest::newRow("asked for the code alone (10)") << "10";
}

void TestRefusedCode::refusedCodeCostsNothingElse()
{
    QFETCH(QString, how);
    // The shop's settings, as far as the way in allows: a CNPJ and changed alert
    // settings; bound with the right code for the technician's way.
    if (how != "1001") {
        QJsonObject shop = QJsonDocument::fromJson(testkit::testData("settingsConfig-defaults.ini")).object();
        shop["CNPJ"] = kCnpj;
        shop["AlertCuponActive"] = 0;
        shop["MaxIntern"] = 7;
        if (how == "2") {
            shop["CodigoAtivacao"] = QString::fromLatin1(kRightCode);
            shop["UserBound"] = 1;
        }
        QVERIFY(QDir().mkpath(m_data->dataFolder()));
        testkit::writeFile(dataFile("settingsConfig.ini"), QJsonDocument(shop).toJson());
    }

    auto service = std::make_unique<ServiceProcess>(m_data->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_data->appData()));
    QString adminBefore;
    {
        LinkClient tray;
        QVERIFY(tray.connectToService(service->port()));
        QVERIFY(tray.waitForMessages(1));
        if (how == "2") {
            QCOMPARE(tray.messages().first(), QStringLiteral("99| "));
            tray.send("5|" + testkit::kTestAdminPassword);
            QVERIFY(waitForMessage(tray, "200| "));
            tray.send(QStringLiteral("6|nova-senha-9"));
            QVERIFY(waitForMessage(tray, "300| "));
            adminBefore = QString::fromUtf8(QJsonDocument(settings().value("AdminData").toObject()).toJson());
            tray.send(QStringLiteral("2|{\"CodigoAtivacao\":\"codigo-errado\"}"));
        } else if (how == "1001") {
            QCOMPARE(tray.messages().first(), QStringLiteral("15| "));
            tray.send("1001|" + kCnpj + "&codigo-errado&0&0&");
        } else {
            QCOMPARE(tray.messages().first(), QStringLiteral("14| "));
            tray.send(QStringLiteral("10|codigo-errado"));
        }
        if (adminBefore.isEmpty())
            adminBefore = QString::fromUtf8(QJsonDocument(settings().value("AdminData").toObject()).toJson());
        // Told before the service ends.
        QVERIFY(waitForMessage(tray, "800|" + kNotice));
        QVERIFY(tray.waitForDisconnected(30000));
    }
    // A console run has no service to restart: it ends.
    QCOMPARE(service->waitForExit(), 0);

    const QJsonObject after = settings();
    QCOMPARE(after.value("CodigoAtivacao").toString(), QStringLiteral(" "));
    QCOMPARE(after.value("UserBound").toInt(), 0);
    QCOMPARE(after.value("CodigoAtivacaoRecusado").toInt(), 1);
    QCOMPARE(QString::fromUtf8(QJsonDocument(after.value("AdminData").toObject()).toJson()), adminBefore);
    if (how != "1001") {
        QCOMPARE(after.value("CNPJ").toString(), kCnpj);
        QCOMPARE(after.value("AlertCuponActive").toInt(), 0);
        QCOMPARE(after.value("MaxIntern").toInt(), 7);
    }
    const QStringList lines = service->log().messages("[INF]");
    QVERIFY(lines.contains("A clean-up request was made by SATManager with code [3]"));
    QVERIFY(lines.contains("Activation code refused by the device, keeping the other settings and exiting..."));
    QVERIFY(!lines.join('\n').contains("erasing"));

    // The next run asks for the code again, saying why, and never tries the refused one.
    const int refusedCalls = m_device->journal().size();
    service = std::make_unique<ServiceProcess>(m_data->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_data->appData()));
    LinkClient tray;
    QVERIFY(tray.connectToService(service->port()));
    QVERIFY(tray.waitForMessages(1));
    QCOMPARE(tray.messages().first(), (how == "1001" ? "15|" : "14|") + kNotice);
    if (how == "2") {
        tray.send(QStringLiteral("5|nova-senha-9")); // the changed password still opens the area
        QVERIFY(waitForMessage(tray, "200| "));
    }
    QTest::qWait(testkit::scaledTimeout(4000)); // past the first status read of a bound run
    QCOMPARE(m_device->journal().size(), refusedCalls);

    // The right code: bound again, the mark gone.
    tray.send("10|" + QString::fromLatin1(kRightCode));
    QVERIFY(e2e::waitFor([&] { return settings().value("UserBound").toInt() == 1; }, 10000));
    QCOMPARE(settings().value("CodigoAtivacaoRecusado").toInt(), 0);
    QVERIFY(e2e::waitFor([&] { return !tray.messages().filter(QRegularExpression("^12\\|")).isEmpty(); }, 30000));
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
}

// The device refused a mistyped code and the service started again; the
// technician's tray then saves an alert setting and, as trays do, sends back the
// code it knew. The setting is saved, the code left out: the device is never
// asked with it and the service keeps running. The right code typed in the popup
// binds the device and clears the mark.
void TestRefusedCode::settingsSaveLeavesRefusedCodeOut()
{
    QJsonObject shop = QJsonDocument::fromJson(testkit::testData("settingsConfig-defaults.ini")).object();
    shop["CNPJ"] = kCnpj;
    shop["CodigoAtivacao"] = QStringLiteral("codigo-errado");
    shop["UserBound"] = 1;
    QVERIFY(QDir().mkpath(m_data->dataFolder()));
    testkit::writeFile(dataFile("settingsConfig.ini"), QJsonDocument(shop).toJson());

    auto service = std::make_unique<ServiceProcess>(m_data->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_data->appData()));
    // Refused at the first status read; a console run ends for its restart.
    QCOMPARE(service->waitForExit(), 0);
    QCOMPARE(settings().value("CodigoAtivacaoRecusado").toInt(), 1);
    QVERIFY(!e2e::readFile(dataFile("settingsConfig.ini")).contains("codigo-errado"));
    const int refusedCalls = m_device->journal().size();
    QVERIFY(refusedCalls > 0);

    service = std::make_unique<ServiceProcess>(m_data->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_data->appData()));
    LinkClient tray;
    QVERIFY(tray.connectToService(service->port()));
    QVERIFY(tray.waitForMessages(1));
    QCOMPARE(tray.messages().first(), "14|" + kNotice);
    tray.send("5|" + testkit::kTestAdminPassword);
    QVERIFY(waitForMessage(tray, "200| "));
    // (Its answer, 500, is held back while the code is awaited.)
    tray.send(QStringLiteral("2|{\"MaxIntern\": 9, \"AlertCuponActive\": 0, \"AllowPopups\": 1, "
                             "\"PopupTimeout\": 10, \"CodigoAtivacao\": \"codigo-errado\"}"));
    QVERIFY(e2e::waitFor([&] { return settings().value("MaxIntern").toInt() == 9; }, 10000));
    QCOMPARE(settings().value("AlertCuponActive").toInt(), 0);
    QCOMPARE(settings().value("MaxIntern").toInt(), 9);
    QCOMPARE(settings().value("AllowPopups").toInt(), 1);
    QCOMPARE(settings().value("CodigoAtivacao").toString(), QStringLiteral(" "));
    QCOMPARE(settings().value("CodigoAtivacaoRecusado").toInt(), 1);
    QVERIFY(!e2e::readFile(dataFile("settingsConfig.ini")).contains("codigo-errado"));
    QVERIFY(service->log().contains("[WRN]",
                                    "The activation code in the configuration is the one the device "
                                    "refused: the other settings are applied, the code is left out"));

    // Still running 15 s on: with a minute of this run's clock lasting a second,
    // fifteen status polls would have tried a code taken and ended the service
    // at the first.
    QCOMPARE(service->waitForExit(15000), -1);
    QVERIFY(tray.isConnected());
    QCOMPARE(m_device->journal().size(), refusedCalls);

    // The right code, typed in the popup: bound, the mark and the digest gone.
    tray.send("10|" + QString::fromLatin1(kRightCode));
    QVERIFY(e2e::waitFor([&] { return settings().value("UserBound").toInt() == 1; }, 10000));
    QCOMPARE(settings().value("CodigoAtivacaoRecusado").toInt(), 0);
    QCOMPARE(settings().value("CodigoAtivacaoRecusadoHash").toString(), QString());
    QCOMPARE(settings().value("MaxIntern").toInt(), 9);
    QVERIFY(
        e2e::waitFor([&] { return !tray.messages().filter(QRegularExpression("^12\\|")).isEmpty(); }, 30000));
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
}

// The first start's popup sends a CNPJ with a code the device refuses: the CNPJ
// is kept as it was sent, the next run shows it to the tray, and once the right
// code binds the device it is registered without being typed again.
void TestRefusedCode::cnpjKeptUntilRegistered()
{
    HttpStub portal;
    QVERIFY(portal.isListening());
    const QByteArray route = "/iot/register/" + kSerial.toUtf8() + '/' + kCnpj.toUtf8();
    portal.setRoute(route, HttpRoute{200, QJsonDocument(QJsonObject{{"cnpj", kCnpj}}).toJson(), 0, false});
    QVERIFY(QDir().mkpath(m_data->dataFolder()));
    testkit::writeFile(dataFile("settingsMQTT.ini"),
                       QJsonDocument(QJsonObject{{"EndPoint", portal.url("/")}}).toJson());

    auto service = std::make_unique<ServiceProcess>(m_data->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_data->appData()));
    {
        LinkClient tray;
        QVERIFY(tray.connectToService(service->port()));
        QVERIFY(tray.waitForMessages(1));
        QCOMPARE(tray.messages().first(), QStringLiteral("15| "));
        tray.send("1001|" + kCnpj + "&codigo-errado&0&0&");
        QVERIFY(waitForMessage(tray, "800|" + kNotice));
    }
    QCOMPARE(service->waitForExit(), 0);
    QCOMPARE(settings().value("CNPJInformado").toString(), kCnpj);
    QCOMPARE(settings().value("CNPJ").toString(), QStringLiteral("-1"));
    QCOMPARE(portal.requestCount(), 0); // no serial was read

    service = std::make_unique<ServiceProcess>(m_data->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_data->appData()));
    LinkClient tray;
    QVERIFY(tray.connectToService(service->port()));
    QVERIFY(tray.waitForMessages(2));
    QCOMPARE(tray.messages().first(), "15|" + kNotice);
    QCOMPARE(greetingConfiguration(tray).value("CNPJInformado").toString(), kCnpj);

    // The code alone: the kept CNPJ goes to the portal once the serial is known.
    tray.send("10|" + QString::fromLatin1(kRightCode));
    QVERIFY2(waitForMessage(tray, "102| "), qPrintable(tray.messages().join('\n')));
    QCOMPARE(portal.requestCount(), 1);
    QCOMPARE(portal.requests().first().target, route);
    QCOMPARE(settings().value("CNPJ").toString(), kCnpj);
    QCOMPARE(settings().value("CNPJInformado").toString(), QString());
    QCOMPARE(settings().value("CodigoAtivacaoRecusado").toInt(), 0);
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
}

QTEST_GUILESS_MAIN(TestRefusedCode)
#include "tst_refusedcode.moc"
