// The whole service killed (SIGKILL) at random points while its receipt scan
// works through 200 answer files, ten times over real files: afterwards every
// receipt is still in "New", or its state file is whole in "Pending" and its post
// reached the endpoint or waits in "DataToSend". A last run takes what is left.
#include "httpstub.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

#include <memory>

#include <signal.h>

using e2e::ServiceProcess;
using testkit::HttpRoute;
using testkit::HttpStub;
using testkit::SatSimulator;
using testkit::TempDataFolder;

namespace {

const QByteArray kActivationCode = "crash-0042";
constexpr int kRounds = 10;
constexpr int kAnswersPerRound = 200;

// A distinct receipt key per round and answer.
QString receiptKey(int round, int index)
{
    return QStringLiteral("CFe3524011122233300018159000900004%1%2")
        .arg(round, 2, 10, QLatin1Char('0'))
        .arg(index, 11, 10, QLatin1Char('0'));
}

QByteArray saleAnswer(const QString& key)
{
    const QByteArray document = "<CFe><infCFe Id=\"" + key.toLatin1() + "\"></infCFe></CFe>";
    return "1|06000|0000|Emitido com sucesso|||" + document.toBase64() + "|20240105100000|" + key.toLatin1() +
           "|10.00||qr";
}

void writeJson(const QString& path, const QJsonObject& object)
{
    testkit::writeFile(path, QJsonDocument(object).toJson());
}

QStringList files(const QString& folder, const QString& pattern)
{
    return QDir(folder).entryList({pattern}, QDir::Files);
}

} // namespace

// The rounds share one data folder, device and endpoint, in order.
class TestReceiptCrash : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_data = std::make_unique<TempDataFolder>();
        m_device = std::make_unique<SatSimulator>();
        m_device->setActivationCode(kActivationCode);
        m_stub = std::make_unique<HttpStub>();
        m_stub->setRoute("/pcupom", HttpRoute{200, "ok", 0, false});
        // Scans after the first one follow each other within a second.
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
        // Installed and bound: the receipt endpoint is the stub.
        QVERIFY(QDir().mkpath(folder("New")));
        writeJson(m_data->dataFolder() + "settingsMQTT.ini",
                  QJsonObject{{"EndpointRed", m_stub->url("/pcupom")}});
        writeJson(m_data->dataFolder() + "settingsConfig.ini",
                  QJsonObject{{"UserBound", 1}, {"CodigoAtivacao", QString::fromLatin1(kActivationCode)}});
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("seed %u", seed);
        m_random.seed(seed);
    }
    void cleanupTestCase()
    {
        m_stub.reset();
        m_device.reset();
        m_data.reset();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
    }

    void killedDuringScanLosesNoReceipt_data();
    void killedDuringScanLosesNoReceipt();
    void lastRunTakesWhatIsLeft();

private:
    QString folder(const char* name) const { return m_data->dataFolder() + "Cupons/" + name; }
    // Keys whose posts reached the endpoint so far.
    QSet<QString> postedKeys() const;
    void checkNothingLost(const QStringList& keys);

    std::unique_ptr<TempDataFolder> m_data;
    std::unique_ptr<SatSimulator> m_device;
    std::unique_ptr<HttpStub> m_stub;
    QRandomGenerator m_random;
    QStringList m_keys; // every receipt placed so far
};

QSet<QString> TestReceiptCrash::postedKeys() const
{
    QSet<QString> keys;
    for (const auto& request : m_stub->requests())
        keys.insert(QJsonDocument::fromJson(request.body).object().value("CFe").toString());
    return keys;
}

void TestReceiptCrash::checkNothingLost(const QStringList& keys)
{
    // No state file or queued post is half-written.
    QSet<QString> stateKeys;
    for (const QString& name : files(folder("Pending"), "*.sat")) {
        const QJsonDocument state =
            QJsonDocument::fromJson(testkit::readFile(folder("Pending") + "/" + name));
        QVERIFY2(state.isObject(), qPrintable(name));
        const QString key = state.object().value("CFE_ID").toString();
        QCOMPARE(name, key + ".sat");
        stateKeys.insert(key);
    }
    QSet<QString> queuedKeys;
    for (const QString& name : files(folder("DataToSend"), "*.json")) {
        const QJsonDocument queued =
            QJsonDocument::fromJson(testkit::readFile(folder("DataToSend") + "/" + name));
        QVERIFY2(queued.isObject(), qPrintable(name));
        queuedKeys.insert(queued.object().value("CFe").toString());
    }
    const QStringList inNew = files(folder("New"), "*.sat");
    const QSet<QString> waiting(inNew.cbegin(), inNew.cend());
    const QSet<QString> posted = postedKeys();
    for (const QString& key : keys) {
        if (waiting.contains(key + ".sat"))
            continue;
        QVERIFY2(stateKeys.contains(key), qPrintable(key + " has neither its answer nor its state file"));
        QVERIFY2(posted.contains(key) || queuedKeys.contains(key),
                 qPrintable(key + " was neither posted nor queued"));
    }
}

void TestReceiptCrash::killedDuringScanLosesNoReceipt_data()
{
    QTest::addColumn<int>("round");
    for (int round = 0; round < kRounds; ++round)
        QTest::addRow("round %d", round) << round;
}

void TestReceiptCrash::killedDuringScanLosesNoReceipt()
{
    QFETCH(int, round);
    for (int i = 0; i < kAnswersPerRound; ++i) {
        const QString key = receiptKey(round, i);
        m_keys << key;
        testkit::writeFile(folder("New") + "/" + key + ".sat", saleAnswer(key));
    }
    const int statesBefore = files(folder("Pending"), "*.sat").size();
    const int postsBefore = m_stub->requestCount();
    // Half the rounds die while state files are written, half while posting.
    const bool duringPosts = round % 2 == 1;
    const int point = 1 + int(m_random.bounded(kAnswersPerRound));

    ServiceProcess service(m_data->dataFolder());
    QVERIFY(service.start({QStringLiteral("-e")}, m_data->appData()));
    QDeadlineTimer deadline(testkit::scaledTimeout(180000));
    while (!deadline.hasExpired()) {
        const int reached = duringPosts ? m_stub->requestCount() - postsBefore
                                        : files(folder("Pending"), "*.sat").size() - statesBefore;
        if (reached >= point)
            break;
        // The service's output must be read, or its log echo blocks it.
        QCoreApplication::processEvents();
        QThread::usleep(200);
    }
    QVERIFY2(!deadline.hasExpired(), qPrintable(QStringLiteral("never reached %1").arg(point)));
    QCOMPARE(service.signalAndWait(SIGKILL), -1);
    qInfo("killed after %d %s; %d answers waiting, %d state files, %d posts, %d queued", point,
          duringPosts ? "posts" : "state files", int(files(folder("New"), "*.sat").size()),
          int(files(folder("Pending"), "*.sat").size()), m_stub->requestCount(),
          int(files(folder("DataToSend"), "*.json").size()));
    checkNothingLost(m_keys);
}

void TestReceiptCrash::lastRunTakesWhatIsLeft()
{
    QCOMPARE(m_keys.size(), kRounds * kAnswersPerRound);
    ServiceProcess service(m_data->dataFolder());
    QVERIFY(service.start({QStringLiteral("-e")}, m_data->appData()));
    QVERIFY(e2e::waitFor([&] { return files(folder("New"), "*.sat").isEmpty(); }, 180000));
    QCOMPARE(service.signalAndWait(SIGTERM), 0);
    checkNothingLost(m_keys);
    QCOMPARE(files(folder("Pending"), "*.sat").size(), m_keys.size());
    const QSet<QString> posted = postedKeys();
    for (const QString& key : qAsConst(m_keys))
        QVERIFY2(posted.contains(key) || QFile::exists(folder("DataToSend") + "/" + key + ".json"),
                 qPrintable(key));
}

int main(int argc, char** argv)
{
    // Eleven runs of the service, each waiting 15 s for its first scan: more than
    // the test library's default limit of five minutes per test function.
    qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(testkit::scaledTimeout(1800000)));
    QCoreApplication app(argc, argv);
    TestReceiptCrash test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_receiptcrash.moc"
