// The tray's message layer: every received message id to its signal and log line,
// the flags request until the flags have come, the link's state, the texts it
// sends, and the whole road to a scripted service end and back, up to an orderly
// end of the client thread.
#include "clientmanager.h"
#include "linkpeer.h"
#include "messageid.h"
#include "traykit.h"

#include <QtTest>

#include <memory>

using namespace quillmark;
using traykit::LinkPeer;

namespace {

// Everything a ClientManager emits, in order, as "signal(argument)".
class Recorder : public QObject {
public:
    explicit Recorder(ClientManager& manager)
    {
        const auto record = [this](const QString& event) { events << event; };
        connect(&manager, &ClientManager::writeToServer, this,
                [=](const QString& text) { record("writeToServer(" + text + ")"); });
        connect(&manager, &ClientManager::received_data, this,
                [=](const QString& data) { record("received_data(" + data + ")"); });
        connect(&manager, &ClientManager::request_cnpj, this, [=] { record("request_cnpj()"); });
        connect(&manager, &ClientManager::end_cred_request, this, [=] { record("end_cred_request()"); });
        connect(&manager, &ClientManager::cred_rejected, this, [=] { record("cred_rejected()"); });
        connect(&manager, &ClientManager::cred_unnable_test, this, [=] { record("cred_unnable_test()"); });
        connect(&manager, &ClientManager::request_cnpj_sat_code, this,
                [=] { record("request_cnpj_sat_code()"); });
        connect(&manager, &ClientManager::request_sat_code, this, [=] { record("request_sat_code()"); });
        connect(&manager, &ClientManager::code_refusal, this,
                [=](const QString& notice) { record("code_refusal(" + notice + ")"); });
        connect(&manager, &ClientManager::service_notice, this,
                [=](const QString& text) { record("service_notice(" + text + ")"); });
        connect(&manager, &ClientManager::password_response, this,
                [=](int status) { record(QStringLiteral("password_response(%1)").arg(status)); });
        connect(&manager, &ClientManager::password_changed, this,
                [=] { record(QStringLiteral("password_changed()")); });
        connect(&manager, &ClientManager::update_cupom, this,
                [=](const QString& json) { record("update_cupom(" + json + ")"); });
        connect(&manager, &ClientManager::flags_configuration, this,
                [=](const QString& json) { record("flags_configuration(" + json + ")"); });
        connect(&manager, &ClientManager::configuration_update, this,
                [=](const QString& json) { record("configuration_update(" + json + ")"); });
        connect(&manager, &ClientManager::mfe_selection, this,
                [=](const QString& code) { record("mfe_selection(" + code + ")"); });
        connect(&manager, &ClientManager::serviceStatusChange, this,
                [=](int status) { record(QStringLiteral("serviceStatusChange(%1)").arg(status)); });
        connect(&manager, &ClientManager::cloudStatusChange, this,
                [=](int status) { record(QStringLiteral("cloudStatusChange(%1)").arg(status)); });
    }

    // Waits until `expected` have been emitted; false, and says what came, when
    // something else did.
    bool waitFor(const QStringList& expected, int timeoutMs = 15000)
    {
        (void)QTest::qWaitFor([&] { return events.size() >= expected.size(); },
                              testkit::scaledTimeout(timeoutMs));
        if (events.mid(0, expected.size()) == expected)
            return true;
        qWarning("Emitted: %s", qPrintable(events.join(QLatin1String(", "))));
        return false;
    }

    QStringList events;
};

// The names of this process's threads.
QStringList threadNames()
{
    QStringList names;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        names << QString::fromUtf8(testkit::readFile(tasks + "/" + task + "/comm")).trimmed();
    return names;
}

} // namespace

class TestClientManager : public QObject {
    Q_OBJECT

private slots:
    void init() { m_folder = std::make_unique<traykit::TrayFolder>(); }
    void cleanup() { m_folder.reset(); }

    void processesEveryMessage_data();
    void processesEveryMessage();
    void asksForTheFlagsUntilTheyCome();
    void reportsTheLinkState();
    void writesIdSeparatorAndPayload();
    void talksToTheServiceEndAndEndsInOrder();
    void goingAwayEndsTheClientThread();

private:
    std::unique_ptr<traykit::TrayFolder> m_folder;
};

void TestClientManager::processesEveryMessage_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("logLine");

    const auto named = [](int id) {
        return QStringLiteral("Received message <%1> => %2").arg(id).arg(messageNames().value(id));
    };
    const QString info = QStringLiteral("[INF]");

    QTest::newRow("11") << "11| " << QStringList{"request_cnpj()"} << info << named(11);
    QTest::newRow("12") << "12|{\"CNPJ\":\"1\"}" << QStringList{"received_data({\"CNPJ\":\"1\"})"} << info
                        << named(12);
    QTest::newRow("12 empty") << "12|" << QStringList{"received_data()"} << info << named(12);
    QTest::newRow("13 drops its payload") << "13|x" << QStringList{"received_data()"} << info << named(13);
    QTest::newRow("14") << "14| " << QStringList{"code_refusal()", "request_sat_code()"} << info << named(14);
    QTest::newRow("14 after a refused code")
        << "14|O equipamento recusou"
        << QStringList{"code_refusal(O equipamento recusou)", "request_sat_code()"} << info << named(14);
    QTest::newRow("15") << "15| " << QStringList{"code_refusal()", "request_cnpj_sat_code()"} << info
                        << named(15);
    QTest::newRow("89 keeps a | in its payload")
        << "89|{\"a\":\"x|y\"}" << QStringList{"update_cupom({\"a\":\"x|y\"})"} << info << named(89);
    QTest::newRow("99") << "99| " << QStringList{"writeToServer(9| )"} << info << named(99);
    QTest::newRow("101") << "101| " << QStringList{"cred_rejected()"} << info << named(101);
    QTest::newRow("102") << "102| " << QStringList{"end_cred_request()", "writeToServer(9| )"} << info
                         << named(102);
    QTest::newRow("103") << "103| " << QStringList{"cred_unnable_test()", "writeToServer(9| )"} << info
                         << named(103);
    QTest::newRow("200 asks for the flags again")
        << "200| " << QStringList{"password_response(1)", "writeToServer(9| )"} << info << named(200);
    QTest::newRow("201") << "201| " << QStringList{"password_response(0)"} << info << named(201);
    QTest::newRow("300") << "300| " << QStringList{"password_changed()"} << info << named(300);
    QTest::newRow("301") << "301| " << QStringList() << info << named(301);
    QTest::newRow("400") << "400|{\"MFE\":0}" << QStringList{"flags_configuration({\"MFE\":0})"} << info
                         << named(400);
    QTest::newRow("500") << "500|{\"MaxIntern\":100}"
                         << QStringList{"configuration_update({\"MaxIntern\":100})"} << info << named(500);
    QTest::newRow("600") << "600|1" << QStringList{"mfe_selection(1)"} << info << named(600);
    QTest::newRow("700 up") << "700|1" << QStringList{"cloudStatusChange(1)"} << info << named(700);
    QTest::newRow("700 down") << "700|0" << QStringList{"cloudStatusChange(0)"} << info << named(700);
    QTest::newRow("700 no number") << "700|x" << QStringList{"cloudStatusChange(0)"} << info << named(700);
    QTest::newRow("800") << QString::fromUtf8("800|MFE n\xc3\xa3o \xc3\xa9 suportado nesse ambiente")
                         << QStringList{QString::fromUtf8(
                                "service_notice(MFE n\xc3\xa3o \xc3\xa9 suportado nesse ambiente)")}
                         << info << named(800);
    QTest::newRow("800 empty") << "800| " << QStringList() << info << named(800);
    QTest::newRow("800 of a refused code") << "800|" + kActivationRefusedNotice
                                           << QStringList{"code_refusal(" + kActivationRefusedNotice + ")",
                                                          "service_notice(" + kActivationRefusedNotice + ")"}
                                           << info << named(800);
    for (int id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1001})
        QTest::newRow(qPrintable(QStringLiteral("%1 sent by the tray").arg(id)))
            << QStringLiteral("%1| ").arg(id) << QStringList() << info << named(id);
    QTest::newRow("id without a name") << "42|x" << QStringList() << "[WRN]"
                                       << "Unknown message with id <42>";
    QTest::newRow("no separator") << "123" << QStringList() << "[ERR]"
                                  << "Unknown message: 123";
    QTest::newRow("id not a number") << "1a|x" << QStringList() << QString() << QString();
}

void TestClientManager::processesEveryMessage()
{
    QFETCH(QString, message);
    QFETCH(QStringList, events);
    QFETCH(QString, level);
    QFETCH(QString, logLine);

    ClientManager manager;
    Recorder recorder(manager);
    manager.processMessage(message);
    QCOMPARE(recorder.events, events);
    const QStringList lines = traykit::logRawLines();
    if (logLine.isEmpty()) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        return;
    }
    QCOMPARE(traykit::logMessages(), QStringList{logLine});
    QCOMPARE(traykit::logMessages(level), QStringList{logLine});
}

void TestClientManager::asksForTheFlagsUntilTheyCome()
{
    ClientManager manager;
    Recorder recorder(manager);
    manager.processMessage(QStringLiteral("99| "));
    manager.processMessage(QStringLiteral("99| "));
    manager.processMessage(QStringLiteral("400|{}"));
    manager.processMessage(QStringLiteral("99| "));
    manager.processMessage(QStringLiteral("102| "));
    manager.processMessage(QStringLiteral("103| "));
    // A new connection does not ask again.
    manager.onClientDisconnected();
    manager.onClientConnected();
    manager.processMessage(QStringLiteral("99| "));
    // A good password check asks again: the technician's form shows them.
    manager.processMessage(QStringLiteral("200| "));
    QCOMPARE(recorder.events,
             (QStringList{"writeToServer(9| )", "writeToServer(9| )", "flags_configuration({})",
                          "end_cred_request()", "cred_unnable_test()", "serviceStatusChange(0)",
                          "cloudStatusChange(0)", "serviceStatusChange(1)", "password_response(1)",
                          "writeToServer(9| )"}));
}

void TestClientManager::reportsTheLinkState()
{
    ClientManager manager;
    Recorder recorder(manager);
    manager.onClientConnected();
    manager.processMessage(QStringLiteral("700|1"));
    manager.onClientDisconnected();
    QCOMPARE(recorder.events, (QStringList{"serviceStatusChange(1)", "cloudStatusChange(1)",
                                           "serviceStatusChange(0)", "cloudStatusChange(0)"}));
}

void TestClientManager::writesIdSeparatorAndPayload()
{
    ClientManager manager;
    Recorder recorder(manager);
    manager.write(QStringLiteral("12345678000195&demo&0&1&10.0.0.1"), 1001);
    manager.write(QStringLiteral(" "), 9);
    QCOMPARE(recorder.events,
             (QStringList{"writeToServer(1001|12345678000195&demo&0&1&10.0.0.1)", "writeToServer(9| )"}));
    // The layer itself logs nothing of what it sends.
    QVERIFY(traykit::logRawLines().isEmpty());
}

void TestClientManager::talksToTheServiceEndAndEndsInOrder()
{
    LinkPeer peer;
    QVERIFY(peer.listen());
    m_folder->writePort(peer.port());

    auto manager = std::make_unique<ClientManager>();
    Recorder recorder(*manager);
    manager->startLink();
    QVERIFY(peer.waitForConnections(1));

    // The greeting that lets the scene show brings the link up and asks for the flags.
    peer.sendFrame(QStringLiteral("99| "));
    QVERIFY(recorder.waitFor({"serviceStatusChange(1)"}));
    QVERIFY(peer.waitForReceived("SOM9| EOM"));
    peer.sendFrame(QStringLiteral("400|{\"MFE\":0}"));
    peer.sendFrame(QString::fromUtf8("12|{\"MSG\":\"Autoriza\xc3\xa7\xc3\xa3o\"}"));
    manager->write(QStringLiteral("senha"), 5);
    QVERIFY(peer.waitForReceived("SOM9| EOMSOM5|senhaEOM"));
    QVERIFY(recorder.waitFor({"serviceStatusChange(1)", "writeToServer(9| )", "writeToServer(5|senha)",
                              "flags_configuration({\"MFE\":0})",
                              QString::fromUtf8("received_data({\"MSG\":\"Autoriza\xc3\xa7\xc3\xa3o\"})")}));

    // The link's loss reaches the scene as both states down.
    peer.drop();
    QVERIFY(recorder.waitFor(recorder.events.mid(0, 5) +
                             QStringList{"serviceStatusChange(0)", "cloudStatusChange(0)"}));

    // The client comes back by itself; the orderly end then closes its connection
    // from the client thread before the manager goes.
    QVERIFY(peer.waitForConnections(2));
    peer.sendFrame(QStringLiteral("99| "));
    QVERIFY(recorder.waitFor(recorder.events.mid(0, 7) + QStringList{"serviceStatusChange(1)"}));
    manager->stopLink();
    QVERIFY(peer.waitForClosedByClient());
    manager->stopLink();
    manager.reset();
    QVERIFY(traykit::logMessages("[INF]").contains(QStringLiteral("Connected to Service")));
}

void TestClientManager::goingAwayEndsTheClientThread()
{
    LinkPeer peer;
    QVERIFY(peer.listen());
    m_folder->writePort(peer.port());
    auto manager = std::make_unique<ClientManager>();
    manager->startLink();
    QVERIFY(peer.waitForConnections(1));
    QVERIFY(threadNames().contains(QStringLiteral("clientThread")));

    manager.reset();
    // Joined, the thread is gone once the system has finished tearing it down.
    QTRY_VERIFY_WITH_TIMEOUT(!threadNames().contains(QStringLiteral("clientThread")),
                             testkit::scaledTimeout(5000));
    QVERIFY(peer.waitForClosedByClient());
}

QTEST_GUILESS_MAIN(TestClientManager)
#include "tst_clientmanager.moc"
