// The tray's link layer against the service program run as a whole process on a
// temporary data folder and the simulated SAT device: the greeting, binding the
// device with the activation code, status messages, finding the service again
// after it has come back on another port, and the service's refusal while it serves
// another client told as such until this one's turn.
#include "clientmanager.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "traykit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillmark;

namespace {

const QByteArray kActivationCode = "demo-0042";
const QString kSerial = QStringLiteral("900004019");

QJsonObject jsonObject(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Keeps a loopback port bound (not listening) so the system gives it to no one else.
class PortBlocker {
public:
    explicit PortBlocker(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortBlocker() { ::close(m_fd); }
    bool isBound() const { return m_bound; }

private:
    int m_fd = -1;
    bool m_bound = false;
};

} // namespace

class TestTrayLink : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_folder = std::make_unique<traykit::TrayFolder>();
        m_device = std::make_unique<testkit::SatSimulator>();
        m_device->setActivationCode(kActivationCode);
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
    }
    void cleanup()
    {
        m_device.reset();
        m_folder.reset();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
    }

    void bindsTheDeviceAndFollowsTheServiceToANewPort();
    void servedOnceTheOtherClientLeaves();

private:
    std::unique_ptr<traykit::TrayFolder> m_folder;
    std::unique_ptr<testkit::SatSimulator> m_device;
};

void TestTrayLink::bindsTheDeviceAndFollowsTheServiceToANewPort()
{
    auto service = std::make_unique<e2e::ServiceProcess>(m_folder->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_folder->appData()));
    const int firstPort = service->port();

    ClientManager manager;
    QSignalSpy link(&manager, &ClientManager::serviceStatusChange);
    QSignalSpy askCodeAndCnpj(&manager, &ClientManager::request_cnpj_sat_code);
    QSignalSpy askCnpj(&manager, &ClientManager::request_cnpj);
    QSignalSpy configuration(&manager, &ClientManager::configuration_update);
    QSignalSpy status(&manager, &ClientManager::received_data);
    manager.startLink();

    // A fresh service asks for the activation code and the CNPJ, then sends its configuration.
    QVERIFY(configuration.wait(testkit::scaledTimeout(15000)) || configuration.count() == 1);
    QCOMPARE(askCodeAndCnpj.count(), 1);
    QCOMPARE(link.count(), 1);
    QCOMPARE(link.at(0).at(0).toInt(), 1);
    QCOMPARE(jsonObject(configuration.at(0).at(0).toString()).value("MFE").toInt(-1), 0);

    // The activation code binds the device: the new configuration follows (the
    // code itself only to a password-checked connection), and the status
    // messages of the device's reads follow.
    manager.write(QString::fromLatin1(kActivationCode), 10);
    QVERIFY(QTest::qWaitFor([&] { return configuration.count() == 2; }, testkit::scaledTimeout(20000)));
    QCOMPARE(jsonObject(configuration.at(1).at(0).toString()).value("CodigoAtivacao").toString(), QString());
    QVERIFY(QTest::qWaitFor([&] { return status.count() >= 1; }, testkit::scaledTimeout(30000)));
    const QJsonObject snapshot = jsonObject(status.at(0).at(0).toString());
    QCOMPARE(snapshot.value("STT").toObject().value("STA").toObject().value("SRE").toString(), kSerial);
    QVERIFY(!testkit::readFile(QStringLiteral("monitor_log.txt")).contains(kActivationCode));

    // The service ends; while its old port stays taken it comes back on another one.
    QSignalSpy cloud(&manager, &ClientManager::cloudStatusChange);
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
    QVERIFY(QTest::qWaitFor([&] { return link.count() == 2; }, testkit::scaledTimeout(10000)));
    QCOMPARE(link.at(1).at(0).toInt(), 0);
    QCOMPARE(cloud.count(), 1);
    QCOMPARE(cloud.at(0).at(0).toInt(), 0);
    PortBlocker oldPort(firstPort);
    QVERIFY(oldPort.isBound());

    service = std::make_unique<e2e::ServiceProcess>(m_folder->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_folder->appData()));
    QVERIFY(service->port() != firstPort);

    // The client finds it by itself; the bound device now needs only the CNPJ.
    QVERIFY(QTest::qWaitFor([&] { return link.count() == 3 && askCnpj.count() == 1; },
                            testkit::scaledTimeout(20000)));
    QCOMPARE(link.at(2).at(0).toInt(), 1);
    QVERIFY(traykit::logMessages("[INF]").contains(
        QStringLiteral("Trying to connect to port %1").arg(service->port())));
    QCOMPARE(askCodeAndCnpj.count(), 1);

    manager.stopLink();
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
}

// Another client holds the service's link: this one is told that the service serves
// another program (not that it is down), keeps trying, and is greeted once the other
// client has gone.
void TestTrayLink::servedOnceTheOtherClientLeaves()
{
    e2e::ServiceProcess service(m_folder->dataFolder());
    QVERIFY(service.start({QStringLiteral("-e")}, m_folder->appData()));
    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, quint16(service.port()));
    QVERIFY(QTest::qWaitFor([&] { return other.bytesAvailable() > 0 || other.waitForReadyRead(100); },
                            testkit::scaledTimeout(15000)));

    ClientManager manager;
    QSignalSpy link(&manager, &ClientManager::serviceStatusChange);
    QSignalSpy askCodeAndCnpj(&manager, &ClientManager::request_cnpj_sat_code);
    manager.startLink();
    QVERIFY(QTest::qWaitFor([&] { return link.count() == 1; }, testkit::scaledTimeout(15000)));
    QCOMPARE(link.at(0).at(0).toInt(), ClientManager::kServiceServingAnother);
    // Tried again every 5 seconds, the refusal told once.
    QVERIFY(QTest::qWaitFor(
        [&] { return service.log().messages().filter(QStringLiteral("Rejecting connection")).size() >= 2; },
        testkit::scaledTimeout(20000)));
    QCOMPARE(link.count(), 1);
    QCOMPARE(askCodeAndCnpj.count(), 0);

    other.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return link.count() == 2 && askCodeAndCnpj.count() == 1; },
                            testkit::scaledTimeout(20000)));
    QCOMPARE(link.at(1).at(0).toInt(), 1);
    manager.stopLink();
    QCOMPARE(service.signalAndWait(SIGTERM), 0);
}

QTEST_GUILESS_MAIN(TestTrayLink)
#include "tst_traylink.moc"
