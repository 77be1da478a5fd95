// The receipt road end to end, whole processes: answer files dropped into "New"
// become posts, device-log states, SEFAZ answers, result files, publications a
// plain subscriber counts, link messages 89 and files moved to "ResultsSent",
// also across a broker restart, a failing receipt endpoint, a killed service and
// a stopped one whose delivered results were removed meanwhile.
#include "roadkit.h"

#include <QtTest>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

using road::receiptKey;
using road::ReceiptRoad;
using road::resultName;

namespace {

constexpr int kBurst = 50;

QStringList burstKeys(int series)
{
    QStringList keys;
    for (int i = 1; i <= kBurst; ++i)
        keys << receiptKey(series, i);
    return keys;
}

// Each key's results on its way through the device states -1 and 100.
QStringList saleResults(const QStringList& keys)
{
    QStringList names;
    for (const QString& key : keys)
        names << resultName(key, -1, 0) << resultName(key, 100, 0);
    return names;
}

QStringList sorted(QStringList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

bool containsAll(const QStringList& list, const QStringList& wanted)
{
    const QSet<QString> have(list.cbegin(), list.cend());
    return std::all_of(wanted.cbegin(), wanted.cend(),
                       [&](const QString& name) { return have.contains(name); });
}

// Names in `list` more than once, and how often; those in `onceMore` may be
// there twice.
QString repeated(const QStringList& list, const QSet<QString>& onceMore = {})
{
    QHash<QString, int> counts;
    for (const QString& name : list)
        ++counts[name];
    QStringList lines;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > (onceMore.contains(it.key()) ? 2 : 1))
            lines << QStringLiteral("%1 x%2").arg(it.key()).arg(it.value());
    return lines.join(QLatin1Char('\n'));
}

// How often a name is in a list, and how often among its first entries.
struct Arrivals {
    int total = 0;
    int early = 0;
};

// Each name of `list` with its count, and its count among the first `mark` entries.
QMap<QString, Arrivals> arrivals(const QStringList& list, int mark)
{
    QMap<QString, Arrivals> counts;
    for (int i = 0; i < list.size(); ++i) {
        Arrivals& count = counts[list.at(i)];
        ++count.total;
        if (i < mark)
            ++count.early;
    }
    return counts;
}

} // namespace

class TestReceiptRoad : public testkit::DataFolderTest {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_pki = std::make_unique<testkit::TestPki>();
        QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
    }
    void init()
    {
        // The status cycle, the scans and the analyses run on one-second minutes.
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
        DataFolderTest::init();
    }
    void cleanup()
    {
        if (m_road && QTest::currentTestFailed())
            qWarning("service log:\n%s",
                     testkit::readFile(m_data->dataFolder() + "service_log.txt").constData());
        m_road.reset();
        if (!m_mountPoint.isEmpty()) {
            ::umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
            m_mountPoint.clear();
        }
        DataFolderTest::cleanup();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
    }

    void saleAndCancellationEndToEnd();
    void brokerRestartDuringBurst_data();
    void brokerRestartDuringBurst();
    void failingEndpointDuringBurst();
    void killedServiceWritingResults_data();
    void killedServiceWritingResults();
    void cnpjStoredWhileStopped();
    void announcedOnceAcrossRestarts_data();
    void announcedOnceAcrossRestarts();
    void fullDiskVerdictsGoOutOnce_data();
    void fullDiskVerdictsGoOutOnce();

private:
    // Prepares the road and starts the service up to its first broker connection.
    void startRoad(const ReceiptRoad::Options& options);
    // Drops one more sale and waits for its publication: whatever the service
    // published before has reached the subscriber by then.
    void barrier(const QString& key);
    // Every answer, state file, queued post and result file whole, and every
    // receipt in "New", or in "Pending" and posted or queued.
    void checkNothingLost(const QStringList& keys);
    // The receipts whose state in "Pending" (state and cancellation mark) has no
    // result file in "ResultsToSend" or "ResultsSent".
    int unannounced(const QStringList& keys, bool report = false);
    // The analysis passes that ended, as the service log tells over all runs.
    int analysesLogged() const;

    // Mounts a small file system of its own over the app-data folder (in the
    // test's own mount namespace under ctest); false with the reason when this
    // process may not.
    bool mountSmallFileSystem(QString& reason);
    // Fills that file system up to `pagesLeft` pages.
    bool fillUp(int pagesLeft);

    std::unique_ptr<testkit::TestPki> m_pki;
    std::unique_ptr<ReceiptRoad> m_road;
    QString m_mountPoint;
    QTemporaryDir m_logDir;
};

bool TestReceiptRoad::mountSmallFileSystem(QString& reason)
{
    if (::geteuid() != 0) {
        reason = QStringLiteral("needs root to mount a small tmpfs");
        return false;
    }
    const QByteArray target = QFile::encodeName(m_data->appData());
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
        reason = QStringLiteral("could not mount a tmpfs: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_mountPoint = m_data->appData();
    return true;
}

bool TestReceiptRoad::fillUp(int pagesLeft)
{
    struct statvfs room {};
    if (::statvfs(QFile::encodeName(m_mountPoint).constData(), &room) != 0)
        return false;
    const qint64 size = qint64(room.f_bavail) * qint64(room.f_frsize) - qint64(pagesLeft) * 4096;
    const int handle = ::open(QFile::encodeName(m_mountPoint + "/filler").constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (handle < 0)
        return false;
    const bool filled = size <= 0 || ::posix_fallocate(handle, 0, size) == 0;
    ::close(handle);
    return filled;
}

void TestReceiptRoad::startRoad(const ReceiptRoad::Options& options)
{
    m_road = std::make_unique<ReceiptRoad>(*m_data, *m_pki, options);
    QVERIFY2(m_road->prepare(), qPrintable(m_road->error()));
    QVERIFY2(m_road->startService(), qPrintable(m_road->error()));
    QVERIFY2(m_road->waitForBrokerConnections(1), qPrintable(m_road->error()));
}

void TestReceiptRoad::barrier(const QString& key)
{
    QVERIFY(m_road->dropSale(key));
    const QString name = resultName(key, -1, 0);
    QVERIFY2(e2e::waitFor([&] { return m_road->publishedNames().contains(name); }, 60000),
             qPrintable(m_road->publishedNames().join('\n')));
}

void TestReceiptRoad::checkNothingLost(const QStringList& keys)
{
    // The service may still run: a queued post can be posted and its file deleted,
    // and a result moved, between a listing and a read.
    for (const QString& key : keys) {
        if (QFile::exists(m_road->folder("New/") + key + ".sat"))
            continue;
        const QJsonObject state = m_road->stateFile(key);
        QVERIFY2(state.value("CFE_ID").toString() == key, qPrintable(key + " has no whole state file"));
        const QJsonObject queued =
            QJsonDocument::fromJson(testkit::readFile(m_road->folder("DataToSend/") + key + ".json"))
                .object();
        // The posts are read after the queued file: one deleted meanwhile was posted before.
        QVERIFY2(queued.value("CFe").toString() == key || m_road->postedKeys().contains(key),
                 qPrintable(key + " was neither posted nor queued"));
    }
    for (const char* folder : {"ResultsToSend", "ResultsSent"}) {
        for (const QString& name : m_road->files(folder))
            QVERIFY2(m_road->resultIsWhole(folder, name),
                     qPrintable(QStringLiteral("%1/%2 is not whole").arg(folder, name)));
    }
}

int TestReceiptRoad::unannounced(const QStringList& keys, bool report)
{
    int count = 0;
    for (const QString& key : keys) {
        const QJsonObject state = m_road->stateFile(key);
        const QString name =
            resultName(key, state.value("STATE").toInt(-9), state.value("CANCELLED").toInt(-9));
        if (m_road->files("ResultsToSend", name).isEmpty() && m_road->files("ResultsSent", name).isEmpty()) {
            if (report)
                qInfo("%s keeps a state in Pending that no result announced", qPrintable(name));
            ++count;
        }
    }
    return count;
}

void TestReceiptRoad::saleAndCancellationEndToEnd()
{
    const QString sale = receiptKey(1, 1);
    const QString cancellation = receiptKey(1, 2);
    startRoad(ReceiptRoad::Options{true, false, {sale, cancellation}});
    if (QTest::currentTestFailed())
        return;

    // The sale: postponed by the device first, then processed.
    m_road->logEvent(sale, 124);
    QVERIFY(m_road->dropSale(sale));
    const auto sent = [&](const QString& name) { return m_road->files("ResultsSent").contains(name); };
    QVERIFY2(e2e::waitFor([&] { return sent(resultName(sale, 124, 0)); }, 60000),
             qPrintable(m_road->files("ResultsToSend").join('\n')));
    m_road->logEvent(sale, 100);
    QVERIFY(e2e::waitFor([&] { return sent(resultName(sale, 100, 0)); }, 60000));

    // Its cancellation, which the device processes at once.
    m_road->logEvent(cancellation, 101);
    QVERIFY(m_road->dropCancellation(cancellation, sale));
    const QStringList expected{resultName(sale, -1, 0),         resultName(sale, 124, 0),
                               resultName(sale, 100, 0),        resultName(sale, 100, 1),
                               resultName(cancellation, -1, 0), resultName(sale, 100, 2),
                               resultName(cancellation, 101, 0)};
    QVERIFY2(e2e::waitFor([&] { return containsAll(m_road->files("ResultsSent"), expected); }, 60000),
             qPrintable(m_road->files("ResultsSent").join('\n')));
    QVERIFY(e2e::waitFor([&] { return m_road->publishedNames().size() >= expected.size(); }, 30000));
    QVERIFY(e2e::waitFor([&] { return m_road->receiptMessages().size() >= expected.size(); }, 30000));

    // Posted once each, as the point of sale handed them over.
    QCOMPARE(m_road->postedKeys(), QStringList({sale, cancellation}));
    const auto requests = m_road->stub().requests();
    const auto post = std::find_if(requests.cbegin(), requests.cend(),
                                   [](const testkit::HttpRequestRecord& r) { return r.target == "/pcupom"; });
    const QJsonObject posted = QJsonDocument::fromJson(post->body).object();
    QCOMPARE(posted.value("content").toString(),
             QString::fromLatin1(road::saleAnswer(sale, QDateTime()).split('|').at(6)));
    QCOMPARE(posted.value("CNPJ").toString(), road::kCnpj);
    QCOMPARE(posted.value("ID").toString(), road::kSerial);

    // Every result published once, delivered, and moved.
    QCOMPARE(sorted(m_road->publishedNames()), sorted(expected));
    QCOMPARE(sorted(m_road->files("ResultsSent")), sorted(expected));
    QCOMPARE(m_road->files("ResultsToSend"), QStringList());

    // The tray program heard of each update, with the file that holds it.
    QStringList announced;
    for (const QJsonObject& message : m_road->receiptMessages()) {
        const QString name = message.value("CUPOM_PATH").toString().section('/', -1);
        QVERIFY2(message.value("CUPOM_PATH").toString().endsWith("/Cupons/ResultsToSend/" + name),
                 qPrintable(message.value("CUPOM_PATH").toString()));
        QCOMPARE(name.section('&', 0, 0), message.value("CUPOM_KEY").toString());
        QCOMPARE(name.section('&', 1, 1).toInt(), message.value("CUPOM_STATE").toInt(-9));
        announced << name;
    }
    QCOMPARE(sorted(announced), sorted(expected));

    // SEFAZ was asked with the registration's key, and its answer is in the records.
    QVERIFY(m_road->sefazQueries() >= 1);
    for (const auto& request : m_road->stub().requests())
        if (request.target == "/sefaz")
            QVERIFY(request.body.contains("<chaveSeguranca>" + road::kSecurityKey.toLatin1() +
                                          "</chaveSeguranca>"));
    const QJsonObject saleResult = m_road->resultFile("ResultsSent", resultName(sale, 100, 2));
    QCOMPARE(saleResult.value("SEFAZSTATUS").toObject().value("VALID").toInt(-1), 1);
    QCOMPARE(saleResult.value("SEFAZSTATUS").toObject().value("MESSAGE").toString(), road::kSefazMessage);
    QCOMPARE(saleResult.value("FOREIGN").toString(), cancellation);
    QCOMPARE(saleResult.value("CNPJ").toString(), road::kCnpj);
    QCOMPARE(saleResult.value("SAT").toString(), road::kSerial);
    const QJsonObject saleState = m_road->stateFile(sale);
    QCOMPARE(saleState.value("STATE").toInt(), 100);
    QCOMPARE(saleState.value("CANCELLED").toInt(), 2);
    QCOMPARE(saleState.value("SEFAZSTATUS").toObject().value("VALID").toInt(-1), 1);
    const QJsonObject cancellationState = m_road->stateFile(cancellation);
    QCOMPARE(cancellationState.value("STATE").toInt(), 101);
    QCOMPARE(cancellationState.value("FOREIGN").toString(), sale);
    QCOMPARE(cancellationState.value("SEFAZSTATUS").toObject().value("MESSAGE").toString(),
             road::kSefazMessage);

    QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);
}

void TestReceiptRoad::brokerRestartDuringBurst_data()
{
    QTest::addColumn<int>("postDelayMs");
    QTest::addColumn<QString>("stopAfter");
    // Slow posts stretch the scan: the broker goes while the scan posts, and the
    // device states of the analysis that follows find it gone.
    QTest::newRow("while posting") << 100 << QStringLiteral("&-1&0.json");
    // The broker goes while the analysis' results are being published.
    QTest::newRow("while publishing") << 0 << QStringLiteral("&100&0.json");
}

void TestReceiptRoad::brokerRestartDuringBurst()
{
    QFETCH(int, postDelayMs);
    QFETCH(QString, stopAfter);
    const QStringList keys = burstKeys(2);
    startRoad(ReceiptRoad::Options{true, true, keys});
    if (QTest::currentTestFailed())
        return;
    m_road->setReceiptEndpoint(200, postDelayMs);
    m_road->logEvents(keys, 100);
    for (const QString& key : keys)
        QVERIFY(m_road->dropSale(key));
    QVERIFY(e2e::waitFor(
        [&] {
            const QStringList names = m_road->publishedNames();
            return std::any_of(names.cbegin(), names.cend(),
                               [&](const QString& name) { return name.endsWith(stopAfter); });
        },
        60000));
    m_road->broker().stop();

    // Every result is written while the broker is away, then it comes back.
    const QStringList expected = saleResults(keys);
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return containsAll(m_road->files("ResultsToSend") + m_road->files("ResultsSent"),
                                        expected);
                 },
                 60000),
             qPrintable(m_road->files("ResultsToSend").join('\n')));
    // At QoS 1 a publication the broker passed on, but stopped before acknowledging,
    // goes out once more: those received already and still waiting in "ResultsToSend".
    QSet<QString> unacknowledged;
    const QStringList waiting = m_road->files("ResultsToSend");
    for (const QString& name : m_road->publishedNames())
        if (waiting.contains(name))
            unacknowledged.insert(name);
    QVERIFY2(m_road->broker().start(), qPrintable(m_road->broker().error()));
    QVERIFY2(m_road->waitForBrokerConnections(2), qPrintable(m_road->error()));

    QVERIFY2(e2e::waitFor(
                 [&] {
                     return m_road->files("ResultsToSend").isEmpty() &&
                            m_road->files("ResultsSent").size() >= expected.size();
                 },
                 60000),
             qPrintable(m_road->files("ResultsToSend").join('\n')));
    const QString last = receiptKey(9, 1);
    barrier(last);
    if (QTest::currentTestFailed())
        return;
    const QStringList published = m_road->publishedNames();
    QVERIFY2(repeated(published, unacknowledged).isEmpty(), qPrintable(repeated(published, unacknowledged)));
    QCOMPARE(sorted(QSet<QString>(published.cbegin(), published.cend()).values()),
             sorted(expected + QStringList{resultName(last, -1, 0)}));
    QVERIFY(containsAll(m_road->files("ResultsSent"), expected));
    // The barrier's result is published as soon as its state is saved; its post follows.
    QVERIFY(e2e::waitFor([&] { return m_road->postedKeys().contains(last); }, 60000));
    QCOMPARE(sorted(m_road->postedKeys()), sorted(keys + QStringList{last}));
    checkNothingLost(keys);
}

void TestReceiptRoad::failingEndpointDuringBurst()
{
    const QStringList keys = burstKeys(3);
    startRoad(ReceiptRoad::Options{true, true, {}});
    if (QTest::currentTestFailed())
        return;
    m_road->setReceiptEndpoint(500);
    for (const QString& key : keys)
        QVERIFY(m_road->dropSale(key));
    QVERIFY2(e2e::waitFor([&] { return m_road->files("DataToSend").size() == kBurst; }, 60000),
             qPrintable(m_road->files("DataToSend").join('\n')));
    QVERIFY(e2e::waitFor([&] { return m_road->files("New", "*.sat").isEmpty(); }, 30000));
    // Each was posted (and, while the link stays up, the queued posts are tried
    // again every minute, a second here).
    QVERIFY(containsAll(m_road->postedKeys(), keys));
    for (const QString& key : keys) {
        const QJsonObject queued =
            QJsonDocument::fromJson(testkit::readFile(m_road->folder("DataToSend/") + key + ".json"))
                .object();
        QCOMPARE(queued.value("CFe").toString(), key);
        QCOMPARE(queued.value("DEVICEID").toString(), road::kSerial);
    }

    // The endpoint is back but slow; the link flaps twice while the queued posts
    // are resent, so a second connection comes while the first one's resend runs.
    m_road->setReceiptEndpoint(200, 50);
    const int failedPosts = m_road->postedKeys().size();
    for (int connection = 2; connection <= 3; ++connection) {
        m_road->broker().stop();
        QVERIFY2(m_road->broker().start(), qPrintable(m_road->broker().error()));
        QVERIFY2(m_road->waitForBrokerConnections(connection), qPrintable(m_road->error()));
    }
    QVERIFY2(e2e::waitFor([&] { return m_road->files("DataToSend").isEmpty(); }, 60000),
             qPrintable(m_road->files("DataToSend").join('\n')));
    const QStringList resent = m_road->postedKeys().mid(failedPosts);
    QVERIFY2(repeated(resent).isEmpty(), qPrintable(repeated(resent)));
    QCOMPARE(sorted(resent), sorted(keys));
    const auto requests = m_road->stub().requests();
    for (const auto& request : requests) {
        if (request.target != "/pcupom")
            continue;
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QCOMPARE(body.value("content").toString(),
                 QString::fromLatin1(
                     road::saleAnswer(body.value("CFe").toString(), QDateTime()).split('|').at(6)));
        QCOMPARE(body.value("CNPJ").toString(), road::kCnpj);
    }
    // The results went their own way meanwhile.
    QVERIFY(e2e::waitFor([&] { return m_road->files("ResultsToSend").isEmpty(); }, 60000));
    QStringList firstResults;
    for (const QString& key : keys)
        firstResults << resultName(key, -1, 0);
    QVERIFY(containsAll(m_road->files("ResultsSent"), firstResults));
}

void TestReceiptRoad::killedServiceWritingResults_data()
{
    QTest::addColumn<bool>("brokerAway");
    // The results pile up for the broker that is away.
    QTest::newRow("during a broker outage") << true;
    // The results are written and published as the analysis hands them over.
    QTest::newRow("while publishing") << false;
}

void TestReceiptRoad::killedServiceWritingResults()
{
    QFETCH(bool, brokerAway);
    const QStringList keys = burstKeys(brokerAway ? 4 : 6);
    startRoad(ReceiptRoad::Options{true, true, keys});
    if (QTest::currentTestFailed())
        return;
    m_road->setReceiptEndpoint(200, 100);
    m_road->logEvents(keys, 100);
    for (const QString& key : keys)
        QVERIFY(m_road->dropSale(key));
    QVERIFY(e2e::waitFor([&] { return !m_road->publishedNames().isEmpty(); }, 60000));
    if (brokerAway)
        m_road->broker().stop();

    // Killed while the monitor writes the analysis' results.
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return m_road->files("ResultsToSend", "*&100&0.json").size() +
                                m_road->files("ResultsSent", "*&100&0.json").size() >=
                            kBurst / 5;
                 },
                 60000),
             qPrintable(m_road->files("ResultsToSend").join('\n')));
    QCOMPARE(m_road->service().signalAndWait(SIGKILL), -1);
    // What the subscriber had received when the run ended, and the results whose
    // delivery report that run had not dealt with: the broker may have taken
    // those, and the next run publishes them again.
    const int receivedAtKill = m_road->publishedNames().size();
    const QStringList waitingAtKill = m_road->files("ResultsToSend");
    qInfo("killed with %d answers in New, %d results waiting, %d sent, %d queued posts, %d unannounced",
          int(m_road->files("New", "*.sat").size()), int(m_road->files("ResultsToSend").size()),
          int(m_road->files("ResultsSent").size()), int(m_road->files("DataToSend").size()),
          unannounced(keys));
    checkNothingLost(keys);
    if (QTest::currentTestFailed())
        return;
    m_road->dropService();

    // Back (with the broker): what waited is published and moved, nothing is lost.
    if (brokerAway)
        QVERIFY2(m_road->broker().start(), qPrintable(m_road->broker().error()));
    const int connections = m_road->brokerConnections();
    QVERIFY2(m_road->startService(), qPrintable(m_road->error()));
    QVERIFY2(m_road->waitForBrokerConnections(connections + 1), qPrintable(m_road->error()));
    // Settled: every answer taken, every post made, every state file's state
    // announced and its result delivered.
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return m_road->files("New", "*.sat").isEmpty() &&
                            m_road->files("DataToSend").isEmpty() && unannounced(keys) == 0 &&
                            m_road->files("ResultsToSend").isEmpty();
                 },
                 60000),
             qPrintable(m_road->files("ResultsToSend").join('\n')));
    const QString last = receiptKey(9, 2);
    barrier(last);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);
    checkNothingLost(keys);
    QCOMPARE(unannounced(keys, true), 0);
    const QStringList published = m_road->publishedNames();
    for (const QString& name : m_road->files("ResultsSent"))
        QVERIFY2(published.contains(name), qPrintable(name + " was moved but never published"));
    // The new run announced nothing twice (the subscriber keeps its session, so
    // what the killed run published once may come again from the broker).
    const QStringList announced = m_road->announcedNames();
    QVERIFY2(repeated(announced).isEmpty(), qPrintable(repeated(announced)));

    // Over both runs, as the subscriber received them (the broker's own second
    // copy of a message it had passed on is not counted): each result once, and
    // one that the killed run left waiting in "ResultsToSend" at most twice.
    const QMap<QString, Arrivals> counts = arrivals(published, receivedAtKill);
    QStringList excess;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it->total > (waitingAtKill.contains(it.key()) ? 2 : 1))
            excess << QStringLiteral("%1 x%2").arg(it.key()).arg(it->total);
    if (!excess.isEmpty()) {
        qInfo("%d results received %d times, %d of them before the kill; more than once:", int(counts.size()),
              int(published.size()), receivedAtKill);
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it->total > 1)
                qInfo("%s x%d, %d before the kill%s", qPrintable(it.key()), it->total, it->early,
                      waitingAtKill.contains(it.key()) ? ", waiting in ResultsToSend at the kill" : "");
    }
    QVERIFY2(excess.isEmpty(), qPrintable(excess.join('\n')));
}

int TestReceiptRoad::analysesLogged() const
{
    const QStringList messages =
        testkit::LogReader(m_data->dataFolder() + "service_log.txt").messages(QStringLiteral("[INF]"));
    return int(std::count_if(messages.cbegin(), messages.cend(),
                             [](const QString& message) { return message.contains("Analitics finished"); }));
}

void TestReceiptRoad::cnpjStoredWhileStopped()
{
    const QStringList keys = burstKeys(5).mid(0, kBurst / 5);
    ReceiptRoad::Options options{true, false, keys};
    options.withCnpj = false;
    m_road = std::make_unique<ReceiptRoad>(*m_data, *m_pki, options);
    QVERIFY2(m_road->prepare(), qPrintable(m_road->error()));
    QVERIFY2(m_road->startService(), qPrintable(m_road->error()));

    // Bound, no CNPJ: the sales are taken and ruled on, and nothing can be announced.
    m_road->logEvents(keys, 100);
    for (const QString& key : keys)
        QVERIFY(m_road->dropSale(key));
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return std::all_of(keys.cbegin(), keys.cend(), [&](const QString& key) {
                         return m_road->stateFile(key).value("STATE").toInt() == 100;
                     });
                 },
                 60000),
             qPrintable(m_road->files("Pending", "*.sat").join('\n')));
    QVERIFY(
        m_road->service().log().contains("[ERR]", "Critical Error: Processed cupom but have no credential"));
    QCOMPARE(m_road->files("ResultsToSend") + m_road->files("ResultsSent"), QStringList());
    QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);
    m_road->dropService();

    // The CNPJ is stored while the service is stopped; at the next start every
    // receipt's verdict goes out, once.
    QVERIFY2(m_road->storeCnpj(), qPrintable(m_road->error()));
    QVERIFY2(m_road->startService(), qPrintable(m_road->error()));
    QVERIFY2(m_road->waitForBrokerConnections(1), qPrintable(m_road->error()));
    QStringList expected;
    for (const QString& key : keys)
        expected << resultName(key, 100, 0);
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return containsAll(m_road->files("ResultsSent"), expected) &&
                            m_road->files("ResultsToSend").isEmpty();
                 },
                 60000),
             qPrintable(m_road->files("ResultsToSend").join('\n')));
    const QString last = receiptKey(9, 3);
    barrier(last);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);
    const QStringList published = m_road->publishedNames();
    QVERIFY2(repeated(published).isEmpty(), qPrintable(repeated(published)));
    QCOMPARE(sorted(published), sorted(expected + QStringList{resultName(last, -1, 0)}));
    QStringList announced;
    for (const QJsonObject& message : m_road->receiptMessages())
        announced << message.value("CUPOM_PATH").toString().section('/', -1);
    QCOMPARE(sorted(announced), sorted(expected + QStringList{resultName(last, -1, 0)}));
    QCOMPARE(unannounced(keys, true), 0);
}

void TestReceiptRoad::announcedOnceAcrossRestarts_data()
{
    QTest::addColumn<bool>("oneMovedAside");
    // The service's own clean-up removes the delivered results after a day.
    QTest::newRow("results removed") << false;
    // One of them was moved aside as damaged instead.
    QTest::newRow("one moved aside") << true;
}

void TestReceiptRoad::announcedOnceAcrossRestarts()
{
    QFETCH(bool, oneMovedAside);
    const int series = oneMovedAside ? 8 : 7;
    // Receipts the device has not reached yet, receipts it postponed, and one
    // postponed that it processes while the service is stopped.
    QStringList waiting;
    QStringList postponed;
    for (int i = 1; i <= 3; ++i) {
        waiting << receiptKey(series, i);
        postponed << receiptKey(series, 10 + i);
    }
    const QString processedLater = receiptKey(series, 20);
    const QStringList keys = waiting + postponed + QStringList{processedLater};
    startRoad(ReceiptRoad::Options{true, false, keys});
    if (QTest::currentTestFailed())
        return;
    m_road->logEvents(postponed + QStringList{processedLater}, 124);
    for (const QString& key : keys)
        QVERIFY(m_road->dropSale(key));
    QStringList first;
    for (const QString& key : keys)
        first << resultName(key, -1, 0);
    for (const QString& key : postponed + QStringList{processedLater})
        first << resultName(key, 124, 0);
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return containsAll(m_road->files("ResultsSent"), first) &&
                            m_road->files("ResultsToSend").isEmpty() &&
                            m_road->publishedNames().size() >= first.size() &&
                            m_road->announcedNames().size() >= first.size();
                 },
                 60000),
             qPrintable(m_road->files("ResultsSent").join('\n')));
    QCOMPARE(sorted(m_road->publishedNames()), sorted(first));
    QCOMPARE(sorted(m_road->announcedNames()), sorted(first));
    QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);
    m_road->dropService();

    // While the service is stopped a day passes for its delivered results (their
    // time stamps two days back), so that its clean-up removes them once it runs
    // again; or one, waiting in ResultsToSend, is damaged, so that it moves it
    // aside. The device processes one receipt.
    QString damaged;
    const QString dayOld =
        QDateTime::currentDateTime().addDays(-2).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    for (const QString& name : m_road->files("ResultsSent")) {
        const QString path = m_road->folder("ResultsSent/") + name;
        if (oneMovedAside && name == resultName(postponed.first(), 124, 0)) {
            damaged = m_road->folder("ResultsToSend/") + name;
            QVERIFY(QFile::rename(path, damaged));
            testkit::writeFile(damaged, "{\"CFE_ID\":");
            continue;
        }
        QJsonObject result = m_road->resultFile("ResultsSent", name);
        QVERIFY2(!result.isEmpty(), qPrintable(name));
        result.insert("TIMESTAMP", dayOld);
        testkit::writeFile(path, QJsonDocument(result).toJson(QJsonDocument::Compact));
    }
    QCOMPARE(damaged.isEmpty(), !oneMovedAside);
    m_road->logEvent(processedLater, 100);

    // Started again, past its first scan, its first analysis and the catch-up that
    // follows it: a sale dropped after that analysis is announced behind the catch-up.
    const int publishedBefore = m_road->publishedNames().size();
    const int analyses = analysesLogged();
    const int connections = m_road->brokerConnections();
    QVERIFY2(m_road->startService(), qPrintable(m_road->error()));
    QVERIFY2(m_road->waitForBrokerConnections(connections + 1), qPrintable(m_road->error()));
    QVERIFY(e2e::waitFor([&] { return analysesLogged() > analyses; }, 60000));
    // The service's clean-up and its move aside, each after the record of what they take.
    QVERIFY2(e2e::waitFor(
                 [&] {
                     const QStringList sent = m_road->files("ResultsSent");
                     return std::none_of(first.cbegin(), first.cend(),
                                         [&](const QString& name) { return sent.contains(name); }) &&
                            m_road->files("ResultsToSend", "*.bad-*").size() == (oneMovedAside ? 1 : 0);
                 },
                 60000),
             qPrintable((m_road->files("ResultsSent") + m_road->files("ResultsToSend")).join('\n')));
    const QString aside =
        oneMovedAside ? m_road->folder("ResultsToSend/") + m_road->files("ResultsToSend", "*.bad-*").value(0)
                      : QString();
    const QString last = receiptKey(9, 4);
    QVERIFY(m_road->dropSale(last));
    const QStringList later{resultName(processedLater, 100, 0), resultName(last, -1, 0)};
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return containsAll(m_road->publishedNames().mid(publishedBefore), later) &&
                            containsAll(m_road->announcedNames(), later);
                 },
                 60000),
             qPrintable(m_road->announcedNames().join('\n')));
    QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);

    // Only the state reached since and the new sale were announced.
    const QStringList publishedSince = m_road->publishedNames().mid(publishedBefore);
    QVERIFY2(sorted(publishedSince) == sorted(later),
             qPrintable("published since the restart:\n" + publishedSince.join('\n')));
    QVERIFY2(sorted(m_road->announcedNames()) == sorted(later),
             qPrintable("link messages 89 since the restart:\n" + m_road->announcedNames().join('\n')));
    QCOMPARE(sorted(m_road->files("ResultsToSend") + m_road->files("ResultsSent")), sorted(later));
    // Nothing was lost: the file moved aside stays, each receipt keeps its state.
    if (oneMovedAside)
        QVERIFY(QFile::exists(aside));
    for (const QString& key : keys) {
        const int state = waiting.contains(key) ? -1 : key == processedLater ? 100 : 124;
        QCOMPARE(m_road->stateFile(key).value("STATE").toInt(-9), state);
    }
}

void TestReceiptRoad::fullDiskVerdictsGoOutOnce_data()
{
    QTest::addColumn<QString>("end"); // how the run on the full disk ends
    QTest::newRow("orderly stop") << "stop";
    QTest::newRow("killed") << "kill";
    QTest::newRow("a start and a stop while still full") << "restart";
}

// The verdicts of a run of receipts go out while the data folder's file system
// fills up (the catch-up at a start, once a CNPJ is stored); the run ends while
// it is full, room comes back, and the service starts again: each result is
// published and told once over all the runs, and each ends delivered.
void TestReceiptRoad::fullDiskVerdictsGoOutOnce()
{
    QFETCH(QString, end);
    QString reason;
    if (!mountSmallFileSystem(reason))
        QSKIP(qPrintable(QStringLiteral("full-disk test skipped: ") + reason));
    const QStringList keys = burstKeys(3);
    ReceiptRoad::Options options{true, false, keys};
    options.withCnpj = false;
    m_road = std::make_unique<ReceiptRoad>(*m_data, *m_pki, options);
    QVERIFY2(m_road->prepare(), qPrintable(m_road->error()));
    // The log lives elsewhere, so that the full disk cannot hide its lines.
    QVERIFY(QFile::link(m_logDir.filePath("service_log.txt"), m_data->dataFolder() + "service_log.txt"));

    // Ruled on without a CNPJ: each receipt's verdict waits in "Pending".
    QVERIFY2(m_road->startService(), qPrintable(m_road->error()));
    m_road->logEvents(keys, 100);
    for (const QString& key : keys)
        QVERIFY(m_road->dropSale(key));
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return m_road->files("New", "*.sat").isEmpty() &&
                            m_road->files("DataToSend").isEmpty() &&
                            std::all_of(keys.cbegin(), keys.cend(), [&](const QString& key) {
                                return m_road->stateFile(key).value("STATE").toInt() == 100;
                            });
                 },
                 60000),
             qPrintable(m_road->files("Pending", "*.sat").join('\n')));
    QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);
    m_road->dropService();
    QStringList expected;
    for (const QString& key : keys)
        expected << resultName(key, 100, 0);

    // A CNPJ stored; once connected, the file system keeps room for a few files only.
    QVERIFY2(m_road->storeCnpj(), qPrintable(m_road->error()));
    QStringList told; // the link messages 89 of every run
    int connections = m_road->brokerConnections();
    const int analyses = analysesLogged();
    QVERIFY2(m_road->startService(), qPrintable(m_road->error()));
    QVERIFY2(m_road->waitForBrokerConnections(connections + 1), qPrintable(m_road->error()));
    QVERIFY(fillUp(12));
    // Every verdict handled: written, or not for want of room.
    const auto handled = [&] {
        QSet<QString> names;
        for (const QString& folder : {QStringLiteral("ResultsToSend"), QStringLiteral("ResultsSent")})
            for (const QString& name : m_road->files(folder))
                names.insert(name);
        const QStringList failures = m_road->service().log().messages("[ERR]");
        for (const QString& name : expected)
            if (!failures.filter(name).isEmpty())
                names.insert(name);
        return int(names.size());
    };
    QVERIFY2(e2e::waitFor([&] { return analysesLogged() > analyses && handled() >= keys.size(); }, 60000),
             qPrintable(QString::number(handled())));
    QVERIFY(e2e::waitFor([&] { return m_road->files("ResultsToSend").isEmpty(); }, 30000));
    const QStringList writtenWhileFull = m_road->files("ResultsSent");
    qInfo("%d of %d results written before the disk was full", int(writtenWhileFull.size()),
          int(keys.size()));
    QVERIFY2(writtenWhileFull.size() < keys.size(), "the disk never filled up");
    told << m_road->announcedNames();
    QCOMPARE(m_road->service().signalAndWait(end == "kill" ? SIGKILL : SIGTERM), end == "kill" ? -1 : 0);
    m_road->dropService();
    if (end == "restart") {
        const auto holding = [&] {
            return testkit::LogReader(m_data->dataFolder() + "service_log.txt")
                .messages("[ERR]")
                .filter("Holding")
                .size();
        };
        const int before = analysesLogged();
        const int heldBefore = holding();
        QVERIFY2(m_road->startService(), qPrintable(m_road->error()));
        QVERIFY(e2e::waitFor([&] { return analysesLogged() > before; }, 60000));
        // Its catch-up has met the full disk (bounded: a service that publishes
        // regardless says nothing of it).
        e2e::waitFor([&] { return holding() > heldBefore; }, 10000);
        told << m_road->announcedNames();
        QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);
        m_road->dropService();
    }

    // Room again, and a start.
    QVERIFY(QFile::remove(m_mountPoint + "/filler"));
    connections = m_road->brokerConnections();
    QVERIFY2(m_road->startService(), qPrintable(m_road->error()));
    QVERIFY2(m_road->waitForBrokerConnections(connections + 1), qPrintable(m_road->error()));
    QVERIFY2(e2e::waitFor(
                 [&] {
                     return containsAll(m_road->files("ResultsSent"), expected) &&
                            m_road->files("ResultsToSend").isEmpty();
                 },
                 60000),
             qPrintable(m_road->files("ResultsToSend").join('\n')));
    const QString last = receiptKey(9, 5);
    barrier(last);
    if (QTest::currentTestFailed())
        return;
    told << m_road->announcedNames();
    QCOMPARE(m_road->service().signalAndWait(SIGTERM), 0);

    // Publications per result over the runs, as the subscriber received them.
    const QStringList published = m_road->publishedNames();
    QHash<int, int> perCount;
    for (const QString& name : expected)
        ++perCount[int(published.count(name))];
    for (auto it = perCount.cbegin(); it != perCount.cend(); ++it)
        qInfo("%d results published %d times over the runs", it.value(), it.key());
    QVERIFY2(repeated(published).isEmpty(), qPrintable(repeated(published)));
    QCOMPARE(sorted(published), sorted(expected + QStringList{resultName(last, -1, 0)}));
    // Told once over the runs; those held on the full disk once there was room.
    QVERIFY2(repeated(told).isEmpty(), qPrintable(repeated(told)));
    for (const QString& name : expected)
        QVERIFY2(writtenWhileFull.contains(name) || told.contains(name),
                 qPrintable(name + " was never told"));
    QCOMPARE(sorted(m_road->files("ResultsSent")), sorted(expected + QStringList{resultName(last, -1, 0)}));
    QCOMPARE(unannounced(keys, true), 0);
}

int main(int argc, char** argv)
{
    // The full-disk rows run the service four or five times each: more than the
    // test library's default limit of five minutes per test function.
    qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(testkit::scaledTimeout(900000)));
    QCoreApplication app(argc, argv);
    TestReceiptRoad test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_receiptroad.moc"
