// The receipt scan of the device front: answer files in "New" become receipt
// records, state files in "Pending", receipt posts (or queued posts) and record
// updates; the first scan reloads "Pending"; a finished analysis writes back.
// The front runs in the test's thread; the HTTP stub is the receipt endpoint.
#include "cloudconfig.h"
#include "config.h"
#include "cuponstate.h"
#include "filesync.h"
#include "globals.h"
#include "httpstub.h"
#include "loganalysis.h"
#include "networking.h"
#include "satinterface.h"
#include "servicelog.h"
#include "testkit.h"
#include "timer.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using testkit::HttpRoute;
using testkit::HttpStub;
using testkit::TempDataFolder;

namespace {

const QString kSale = QStringLiteral("CFe35240111222333000181590009000040001231234565");
const QString kCancel = QStringLiteral("CFe35240111222333000181590009000040001241234563");
const QString kOtherSale = QStringLiteral("CFe35240111222333000181590009000040001251234561");
const QString kSerial = QStringLiteral("900004019");
const QString kCnpj = QStringLiteral("11222333000181");

// Short names for the keys in the table's texts.
QString alias(const QString& key)
{
    if (key == kSale)
        return QStringLiteral("S");
    if (key == kCancel)
        return QStringLiteral("C");
    if (key == kOtherSale)
        return QStringLiteral("O");
    return key;
}

QString describe(const QString& key, const CuponState& record)
{
    return QStringLiteral("%1 type=%2 cancelled=%3 foreign=%4 state=%5")
        .arg(alias(key))
        .arg(record.type)
        .arg(record.cancelled)
        .arg(alias(record.foreign))
        .arg(record.state);
}

QByteArray document(const QString& key)
{
    return QByteArray("<CFe><infCFe Id=\"" + key.toLatin1() + "\" versao=\"0.07\"></infCFe></CFe>")
        .toBase64();
}

QByteArray saleAnswer(const QString& key, const char* time = "20240105100000")
{
    return "123456|06000|0000|Emitido com sucesso + conteudo notas.|||" + document(key) + "|" + time + "|" +
           key.toLatin1() + "|10.00||qrcode";
}

QByteArray cancelAnswer(const QString& key, const QString& saleKey)
{
    const QByteArray xml = "<CFeCanc><infCFe Id=\"" + key.toLatin1() + "\" chCanc=\"" + saleKey.toLatin1() +
                           "\" versao=\"0.07\"></infCFe></CFeCanc>";
    return "123457|07000|0000|Cupom cancelado com sucesso.|||" + xml.toBase64() + "|20240105101000|" +
           key.toLatin1();
}

// An answer file that another program finished writing a while ago.
void placeAnswer(const QString& name, const QByteArray& content, bool settled = true)
{
    const QString path = newFolder + "/" + name;
    testkit::writeFile(path, content);
    if (settled) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(
            file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    }
}

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

void setSettings(const QString& serial, const QString& url, int analysisMinutes = 2, int scanMinutes = 1)
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CNPJ = kCnpj;
        ServiceConfig.LogAnalyzeTimeout = analysisMinutes;
        ServiceConfig.LogAnalyzeCuponTimeout = scanMinutes;
    }
    QMutexLocker locker(&mqttSettingsMutex);
    CloudConfig.serial = serial;
    CloudConfig.cupomUrl = url;
}

// Keeps this process from removing a file: immutable when it runs as root (who
// may otherwise remove any file), else its folder made read-only. Undone at
// its end. isSet() is false where neither can be done.
class UnremovableFile {
public:
    explicit UnremovableFile(const QString& path) : m_path(path), m_folder(QFileInfo(path).path())
    {
        if (::geteuid() == 0) {
            m_immutable = setImmutable(true);
            m_set = m_immutable;
        } else {
            m_folderModes = QFile(m_folder).permissions();
            m_set = QFile(m_folder).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner) &&
                    ::access(QFile::encodeName(m_folder).constData(), W_OK) != 0;
            m_chmodded = true;
        }
    }
    ~UnremovableFile() { release(); }
    bool isSet() const { return m_set; }
    void release()
    {
        if (m_immutable)
            setImmutable(false);
        if (m_chmodded)
            QFile(m_folder).setPermissions(m_folderModes);
        m_immutable = m_chmodded = m_set = false;
    }

private:
    bool setImmutable(bool on)
    {
        const int file = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
        if (file < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(file);
        return done;
    }

    QString m_path;
    QString m_folder;
    QFileDevice::Permissions m_folderModes;
    bool m_immutable = false;
    bool m_chmodded = false;
    bool m_set = false;
};

} // namespace

Q_DECLARE_METATYPE(QList<CuponState>)

class TestReceiptScan : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startArmsFirstScan();
    void scan_data();
    void scan();
    void emptySerialTouchesNothing();
    void postOrQueue_data();
    void postOrQueue();
    void silentEndpointCostsOneTimeout();
    void unsavedStateKeepsAnswer_data();
    void unsavedStateKeepsAnswer();
    void answerOfAKnownKeyKeepsItsRecord_data();
    void answerOfAKnownKeyKeepsItsRecord();
    void unqueuedPostKeepsRecordOverScans();
    void unremovableAnswerIsPostedOnce_data();
    void unremovableAnswerIsPostedOnce();
    void unremovableAnswerHandledOnceOverStarts();
    void unlistedAnswerKeepsItsRecord();
    void removedAnswerIsNoLongerSkipped_data();
    void removedAnswerIsNoLongerSkipped();
    void restartReloadsPending();
    void largeReloadServesCommandsBetweenSlices();
    void stopDuringReloadLosesNothing();
    void scanWaitsForRunningAnalysis();
    void analysisFinished();
    void analysisFinishedWithEmptyMap();
    void unsavedAnalysisChangeWaits();
    void writesFlushWithTheMapFree_data();
    void writesFlushWithTheMapFree();
    void catchUpWaitsForTheFirstAnalysis();
    void shortIntervalsTakeOneMinute();

private:
    void startFront();
    // Stops the front and starts another, as a start of the service would,
    // then scans (the reload, then "New").
    void restartFront();
    // The analysis rules on the sale (state 100), the monitor announces that,
    // and the expiry pass runs.
    void ruleOnSale();
    void ruleOnSaleAndExpire();
    testkit::LogReader log() const { return testkit::LogReader(logFilePath); }
    QStringList updates() const;

    std::unique_ptr<TempDataFolder> m_data;
    std::unique_ptr<HttpStub> m_stub;
    std::unique_ptr<SatInterface> m_front;
    QVector<QPair<QString, CuponState>> m_updates;
    QStringList m_catchUps;
    int m_logRequests = 0;
};

void TestReceiptScan::init()
{
    m_data = std::make_unique<TempDataFolder>(true);
    initFilePaths();
    m_stub = std::make_unique<HttpStub>();
    QVERIFY(m_stub->isListening());
    m_stub->setRoute("/pcupom", HttpRoute{200, "ok", 0, false});
    setSettings(kSerial, m_stub->url("/pcupom"));
    m_updates.clear();
    m_catchUps.clear();
    m_logRequests = 0;
}

void TestReceiptScan::cleanup()
{
    if (m_front)
        m_front->endExecution();
    m_front.reset();
    m_stub.reset();
    m_data.reset();
}

void TestReceiptScan::startFront()
{
    m_front = std::make_unique<SatInterface>(0);
    connect(
        m_front.get(), &SatInterface::cuponStatusUpdate, this,
        [this](const QString& key, const CuponState& record) { m_updates.append(qMakePair(key, record)); });
    connect(m_front.get(), &SatInterface::request_threaded_log, this, [this] { ++m_logRequests; });
    connect(m_front.get(), &SatInterface::cuponCatchUp, this,
            [this](const QString& key, int, int) { m_catchUps.append(key); });
    m_front->allowStart();
}

void TestReceiptScan::restartFront()
{
    if (m_front)
        m_front->endExecution();
    m_front.reset();
    resetCuponMap();
    startFront();
    m_front->scanCupons();
    m_front->scanCupons();
}

void TestReceiptScan::ruleOnSale()
{
    {
        QMutexLocker locker(&cuponMapMutex);
        CuponState& record = (*cuponMap)[kSale];
        record.state = 100;
        record.changed = true;
    }
    m_front->analiticsFinished();
    {
        QMutexLocker locker(&cuponMapMutex);
        CuponState& record = (*cuponMap)[kSale];
        record.announcedState = 100;
        record.announcedCancelled = 0;
    }
    SATLogAnalitics expiry;
    expiry.updateCuponMap(); // the sale's time is long past its expiration
}

void TestReceiptScan::ruleOnSaleAndExpire()
{
    ruleOnSale();
    QVERIFY(!QFile::exists(stateFilePath(kSale)));
    QMutexLocker locker(&cuponMapMutex);
    QVERIFY(!cuponMap->contains(kSale));
}

QStringList TestReceiptScan::updates() const
{
    QStringList texts;
    for (const auto& update : m_updates)
        texts << describe(update.first, update.second);
    return texts;
}

void TestReceiptScan::startArmsFirstScan()
{
    startFront();
    QVERIFY(m_front->scanTimer()->isActive());
    QCOMPARE(m_front->scanTimer()->interval(), 15000);
    QVERIFY(m_front->firstScan());
    QMutexLocker locker(&cuponMapMutex);
    QVERIFY(cuponMap && cuponMap->isEmpty());
}

void TestReceiptScan::scan_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    QTest::addColumn<QStringList>("fresh"); // written just now
    QTest::addColumn<QStringList>("expectedUpdates");
    QTest::addColumn<QStringList>("expectedStates");
    QTest::addColumn<QStringList>("expectedInNew");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<int>("expectedPosts");

    const QString sale = "S type=0 cancelled=0 foreign= state=-1";
    const QString cancellation = "C type=1 cancelled=0 foreign=S state=-1";
    QTest::newRow("sale and its cancellation")
        << QStringList{"canc-cprx-1.sat", "venda-cprx-1.sat"}
        << QList<QByteArray>{cancelAnswer(kCancel, kSale), saleAnswer(kSale)} << QStringList()
        << QStringList{sale, "S type=0 cancelled=1 foreign=C state=-1", cancellation}
        << QStringList{"S type=0 cancelled=1 foreign=C state=-1", cancellation} << QStringList()
        << QStringList{"[INF] Found sell venda-cprx-1.sat (" + kSale + ")",
                       "[INF] Found cancell canc-cprx-1.sat (" + kCancel + ")",
                       "[INF] Updating sell " + kSale}
        << 2;
    QTest::newRow("cancellation before its sale")
        << QStringList{"canc-cprx-1.sat"} << QList<QByteArray>{cancelAnswer(kCancel, kSale)} << QStringList()
        << QStringList{cancellation} << QStringList{cancellation} << QStringList()
        << QStringList{"[WRN] Could not locate sell " + kSale} << 1;
    QTest::newRow("one field") << QStringList{"x.sat"} << QList<QByteArray>{"garbage"} << QStringList()
                               << QStringList() << QStringList() << QStringList()
                               << QStringList{"[ERR] Found an corrupted cupom in x.sat"} << 0;
    QByteArray error = saleAnswer(kSale);
    error.replace("|06000|", "|06001|");
    QTest::newRow("12-field error answer")
        << QStringList{"e.sat"} << QList<QByteArray>{error} << QStringList() << QStringList() << QStringList()
        << QStringList() << QStringList{"[WRN] Found a failed cupom in e.sat"} << 0;
    const QByteArray eightFields = saleAnswer(kSale).split('|').mid(0, 8).join('|');
    QTest::newRow("8-field sale") << QStringList{"e.sat"} << QList<QByteArray>{eightFields} << QStringList()
                                  << QStringList() << QStringList() << QStringList()
                                  << QStringList{"[WRN] Found a failed cupom in e.sat"} << 0;
    QTest::newRow("key with a path") << QStringList{"k.sat"} << QList<QByteArray>{saleAnswer("CFe../../x")}
                                     << QStringList() << QStringList() << QStringList() << QStringList()
                                     << QStringList{"[ERR] Found an invalid receipt key in k.sat",
                                                    "[WRN] Found a failed cupom in k.sat"}
                                     << 0;
    QTest::newRow("cancellation of a key with a path")
        << QStringList{"k.sat"} << QList<QByteArray>{cancelAnswer(kCancel, "../" + kSale)} << QStringList()
        << QStringList() << QStringList() << QStringList()
        << QStringList{"[ERR] Found an invalid receipt key in k.sat", "[WRN] Found a failed cupom in k.sat"}
        << 0;
    QTest::newRow("two answers of one key")
        << QStringList{"a.sat", "b.sat"}
        << QList<QByteArray>{saleAnswer(kSale, "20240105100000"), saleAnswer(kSale, "20240105100500")}
        << QStringList() << QStringList{sale} << QStringList{sale} << QStringList() << QStringList() << 2;
    QTest::newRow("young failed answers wait, young sales do not")
        << QStringList{"x.sat", "e.sat", "v.sat"}
        << QList<QByteArray>{"1|060", eightFields, saleAnswer(kSale)}
        << QStringList{"x.sat", "e.sat", "v.sat"} << QStringList{sale} << QStringList{sale}
        << QStringList{"e.sat", "x.sat"} << QStringList() << 1;
    QTest::newRow("letter case of the extension, other files")
        << QStringList{"V.SAT", "readme.txt"} << QList<QByteArray>{saleAnswer(kOtherSale), saleAnswer(kSale)}
        << QStringList() << QStringList{"O type=0 cancelled=0 foreign= state=-1"}
        << QStringList{"O type=0 cancelled=0 foreign= state=-1"} << QStringList{"readme.txt"} << QStringList()
        << 1;
}

void TestReceiptScan::scan()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, contents);
    QFETCH(QStringList, fresh);
    QFETCH(QStringList, expectedUpdates);
    QFETCH(QStringList, expectedStates);
    QFETCH(QStringList, expectedInNew);
    QFETCH(QStringList, expectedLog);
    QFETCH(int, expectedPosts);
    for (int i = 0; i < names.size(); ++i)
        placeAnswer(names.at(i), contents.at(i), !fresh.contains(names.at(i)));
    startFront();
    m_front->scanCupons();

    QCOMPARE(updates(), expectedUpdates);
    QStringList states;
    for (const QString& name : filesIn(pendingFolder)) {
        bool ok = false;
        const CuponState record = readCuponState(pendingFolder + "/" + name, &ok);
        QVERIFY(ok);
        QCOMPARE(name, record.cfeId + ".sat");
        states << describe(record.cfeId, record);
    }
    QCOMPARE(states, expectedStates);
    QCOMPARE(filesIn(newFolder), expectedInNew);
    {
        QMutexLocker locker(&cuponMapMutex);
        QCOMPARE(cuponMap->size(), expectedStates.size());
        for (const CuponState& record : qAsConst(*cuponMap)) {
            QCOMPARE(record.tracked, 1);
            QCOMPARE(record.stateFile(), stateFilePath(record.cfeId));
            QCOMPARE(record.expirationTime, record.creationTime.addSecs(1800));
            QVERIFY(record.creationTime.isValid());
        }
    }
    for (const QString& expected : expectedLog) {
        const QString level = expected.section(' ', 0, 0);
        QVERIFY2(log().contains(level, expected.section(' ', 1)), qPrintable(expected));
    }
    // Only what the table names went wrong; nothing was queued or written elsewhere.
    const int problems = log().messages("[ERR]").size() + log().messages("[WRN]").size();
    int expectedProblems = 0;
    for (const QString& expected : expectedLog)
        expectedProblems += expected.startsWith("[INF]") ? 0 : 1;
    QCOMPARE(problems, expectedProblems);
    QCOMPARE(m_stub->requestCount(), expectedPosts);
    QVERIFY(filesIn(dataToSendFolder).isEmpty());
    QCOMPARE(QDir(m_data->dataFolder() + "Cupons").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
             5);
    QCOMPARE(m_front->scanTimer()->interval(), 60000);
    QVERIFY(m_front->scanTimer()->isActive());
    QVERIFY(!m_front->firstScan());
    // A scan that took receipts starts an analysis.
    QCOMPARE(m_logRequests, expectedStates.isEmpty() ? 0 : 1);
}

void TestReceiptScan::emptySerialTouchesNothing()
{
    setSettings(QString(), m_stub->url("/pcupom"));
    placeAnswer("venda-cprx-1.sat", saleAnswer(kSale));
    placeAnswer("x.sat", "garbage");
    startFront();
    m_front->scanCupons();
    m_front->scanCupons();
    QCOMPARE(filesIn(newFolder), (QStringList{"venda-cprx-1.sat", "x.sat"}));
    QVERIFY(filesIn(pendingFolder).isEmpty());
    QVERIFY(m_updates.isEmpty());
    QCOMPARE(m_stub->requestCount(), 0);
    QCOMPARE(log().messages("[INF]").count(
                 "Nao e possivel tratar vendas pois o equipamento nao esta credenciado."),
             2);
    QCOMPARE(m_logRequests, 0);
}

void TestReceiptScan::postOrQueue_data()
{
    QTest::addColumn<int>("status"); // 0: nobody listens
    QTest::addColumn<bool>("queued");
    QTest::addColumn<bool>("queueWritable");
    QTest::newRow("posted") << 200 << false << true;
    QTest::newRow("server error") << 500 << true << true;
    QTest::newRow("redirect") << 302 << true << true;
    QTest::newRow("nobody listening") << 0 << true << true;
    QTest::newRow("server error, queue not writable") << 500 << true << false;
}

void TestReceiptScan::postOrQueue()
{
    QFETCH(int, status);
    QFETCH(bool, queued);
    QFETCH(bool, queueWritable);
    if (!queueWritable)
        QVERIFY(QDir(dataToSendFolder).removeRecursively());
    QString url = m_stub->url("/pcupom");
    if (status == 0) {
        auto closed = std::make_unique<HttpStub>();
        url = closed->url("/pcupom");
    } else {
        m_stub->setRoute("/pcupom", HttpRoute{status, "answer", 0, false});
    }
    setSettings(kSerial, url);
    placeAnswer("venda-cprx-1.sat", saleAnswer(kSale));
    startFront();
    m_front->scanCupons();

    // Posted or queued, the receipt is tracked and its answer consumed; neither:
    // the answer stays for the next scan.
    QCOMPARE(filesIn(pendingFolder), QStringList{kSale + ".sat"});
    if (!queueWritable) {
        QCOMPARE(filesIn(newFolder), QStringList{"venda-cprx-1.sat"});
        QVERIFY(log().messages("[ERR]").join('\n').contains(dataToSendFolder + "/" + kSale + ".json"));
        return;
    }
    QVERIFY(filesIn(newFolder).isEmpty());
    if (status != 0) {
        QCOMPARE(m_stub->requestCount(), 1);
        const QJsonObject body = QJsonDocument::fromJson(m_stub->requests().at(0).body).object();
        QCOMPARE(body.keys(), (QStringList{"CFe", "CNPJ", "ID", "content"}));
        QCOMPARE(body.value("CFe").toString(), kSale);
        QCOMPARE(body.value("CNPJ").toString(), kCnpj);
        QCOMPARE(body.value("ID").toString(), kSerial);
        QCOMPARE(body.value("content").toString(), QString::fromLatin1(document(kSale)));
    }
    if (!queued) {
        QVERIFY(filesIn(dataToSendFolder).isEmpty());
        QVERIFY(log().contains("[INF]", "Post cupom data " + kSale + " with success"));
        return;
    }
    QCOMPARE(filesIn(dataToSendFolder), QStringList{kSale + ".json"});
    const QByteArray expected = "{\n"
                                "    \"CFe\": \"" +
                                kSale.toLatin1() +
                                "\",\n"
                                "    \"CNPJ\": \"" +
                                kCnpj.toLatin1() +
                                "\",\n"
                                "    \"CONTENT\": \"" +
                                document(kSale) +
                                "\",\n"
                                "    \"DEVICEID\": \"" +
                                kSerial.toLatin1() +
                                "\"\n"
                                "}\n";
    QCOMPARE(testkit::readFile(dataToSendFolder + "/" + kSale + ".json"), expected);
    QCOMPARE(testkit::fileMode(dataToSendFolder + "/" + kSale + ".json"), 0644);
    QVERIFY(log().contains("[INF]", "Trying to POST for " + kSale));
}

void TestReceiptScan::silentEndpointCostsOneTimeout()
{
    setHttpTimeout(testkit::scaledTimeout(500));
    m_stub->setRoute("/pcupom", HttpRoute{200, QByteArray(), 0, true});
    placeAnswer("c.sat", saleAnswer(kSale));
    placeAnswer("b.sat", saleAnswer(kCancel));
    placeAnswer("a.sat", saleAnswer(kOtherSale));
    startFront();
    m_front->scanCupons();

    // One try; the other two went to the queue without one.
    QCOMPARE(m_stub->requestCount(), 1);
    QCOMPARE(filesIn(dataToSendFolder),
             (QStringList{kSale + ".json", kCancel + ".json", kOtherSale + ".json"}));
    QCOMPARE(filesIn(pendingFolder).size(), 3);
    QVERIFY(filesIn(newFolder).isEmpty());
    QVERIFY(log().contains("[WRN]",
                           "Receipt endpoint did not answer in time, queueing the other 2 receipts of "
                           "this scan"));
    QCOMPARE(log().messages("[INF]").filter("Trying to POST for").size(), 1);

    // The next scan tries the endpoint again.
    placeAnswer("d.sat", saleAnswer(kSale));
    m_front->scanCupons();
    QCOMPARE(m_stub->requestCount(), 2);
}

void TestReceiptScan::unsavedStateKeepsAnswer_data()
{
    QTest::addColumn<QStringList>("blocked");   // keys whose state file cannot be written
    QTest::addColumn<bool>("saleFirst");        // the sale taken (and saved) by an earlier scan
    QTest::addColumn<QStringList>("unsaved");   // keys whose answers stay in "New"
    QTest::addColumn<QStringList>("announced"); // updates signalled by the scan with the disk full

    QTest::newRow("a sale") << QStringList{kSale} << false << QStringList{kSale} << QStringList{};
    QTest::newRow("a sale beside one saved") << QStringList{kSale} << false << QStringList{kSale}
                                             << QStringList{"O type=0 cancelled=0 foreign= state=-1"};
    QTest::newRow("a cancellation whose sale cannot be marked")
        << QStringList{kSale} << true << QStringList{kCancel} << QStringList{};
    // The sale's mark is on disk: announced once, not at every scan.
    QTest::newRow("a cancellation, its sale marked")
        << QStringList{kCancel} << true << QStringList{kCancel}
        << QStringList{"S type=0 cancelled=1 foreign=C state=-1"};
}

void TestReceiptScan::unsavedStateKeepsAnswer()
{
    QFETCH(QStringList, blocked);
    QFETCH(bool, saleFirst);
    QFETCH(QStringList, unsaved);
    QFETCH(QStringList, announced);
    const bool besideOne = QString(QTest::currentDataTag()).endsWith("beside one saved");
    startFront();
    // The first scan, which reloads "Pending" (and would move the blockers below aside).
    if (saleFirst)
        placeAnswer("venda-cprx-1.sat", saleAnswer(kSale));
    m_front->scanCupons();
    QVERIFY(filesIn(newFolder).isEmpty());
    m_updates.clear();
    // A folder in a state file's place: that file cannot be written.
    for (const QString& key : blocked) {
        QFile::remove(stateFilePath(key));
        QVERIFY(QDir().mkpath(stateFilePath(key) + "/inside"));
    }
    const QString answer = saleFirst ? "canc-cprx-1.sat" : "venda-cprx-1.sat";
    placeAnswer(answer, saleFirst ? cancelAnswer(kCancel, kSale) : saleAnswer(kSale));
    if (besideOne)
        placeAnswer("venda-cprx-2.sat", saleAnswer(kOtherSale));
    QMap<QString, QString> before;
    {
        QMutexLocker locker(&cuponMapMutex);
        for (const QString& key : {kSale, kCancel})
            before.insert(key, cuponMap->contains(key) ? describe(key, cuponMap->value(key)) : QString());
    }
    const int posts = m_stub->requestCount();
    // Scans follow each other: the answer stays, nothing of it is posted or
    // announced, and each receipt is reported once a minute at most.
    for (int scan = 0; scan < 3; ++scan)
        m_front->scanCupons();
    QCOMPARE(filesIn(newFolder), QStringList{answer});
    QCOMPARE(m_stub->requestCount() - posts, besideOne ? 1 : 0);
    QCOMPARE(updates(), announced);
    {
        QMutexLocker locker(&cuponMapMutex);
        for (const QString& key : unsaved)
            QCOMPARE(cuponMap->contains(key) ? describe(key, cuponMap->value(key)) : QString(),
                     before.value(key));
        for (const QString& key : blocked)
            QCOMPARE(cuponMap->contains(key) ? describe(key, cuponMap->value(key)) : QString(),
                     before.value(key));
    }
    const QStringList errors = log().messages("[ERR]");
    QCOMPARE(errors.size(), unsaved.size());
    for (const QString& key : unsaved)
        QVERIFY2(errors.filter("Could not save the state of " + key + " (")
                         .filter("), its answer stays in New")
                         .size() == 1,
                 qPrintable(errors.join('\n')));

    // Once the files can be written, the next scan takes the answers whole.
    for (const QString& key : blocked)
        QVERIFY(QDir(stateFilePath(key)).removeRecursively());
    m_updates.clear();
    m_front->scanCupons();
    QVERIFY(filesIn(newFolder).isEmpty());
    for (const QString& key : unsaved) {
        QVERIFY(QFileInfo(stateFilePath(key)).isFile());
        QVERIFY(!updates().filter(alias(key) + " ").isEmpty());
    }
    QCOMPARE(m_stub->requestCount() - posts, (besideOne ? 1 : 0) + unsaved.size());
}

void TestReceiptScan::answerOfAKnownKeyKeepsItsRecord_data()
{
    QTest::addColumn<QList<CuponState>>("pending");
    QTest::addColumn<QByteArray>("answer");

    CuponState sale;
    sale.tracked = 1;
    sale.cfeId = kSale;
    sale.type = 0;
    sale.state = 100;
    sale.sefazValid = true;
    sale.sefazMessage = QStringLiteral("Autorizado o uso do CF-e");
    sale.creationTime = QDateTime(QDate(2024, 1, 5), QTime(10, 0));
    sale.expirationTime = sale.creationTime.addSecs(kCuponLifetimeSeconds);
    sale.announcedState = 100;
    sale.announcedCancelled = 0;
    QTest::newRow("sale ruled on, its answer left in New") << QList<CuponState>{sale} << saleAnswer(kSale);
    CuponState saved = sale;
    saved.state = -1;
    saved.sefazValid = false;
    saved.sefazMessage.clear();
    saved.announcedState = -1;
    // Killed after its state was saved and announced, before the answer went.
    QTest::newRow("sale saved, killed before its answer went")
        << QList<CuponState>{saved} << saleAnswer(kSale);
    CuponState cancelledSale = sale;
    cancelledSale.cancelled = 2;
    cancelledSale.foreign = kCancel;
    cancelledSale.announcedCancelled = 2;
    CuponState cancellation = sale;
    cancellation.cfeId = kCancel;
    cancellation.type = 1;
    cancellation.state = 101;
    cancellation.foreign = kSale;
    cancellation.announcedState = 101;
    QTest::newRow("cancellation ruled on, its answer left in New")
        << QList<CuponState>{cancelledSale, cancellation} << cancelAnswer(kCancel, kSale);
    QTest::newRow("sale cancelled since, its answer left in New")
        << QList<CuponState>{cancelledSale, cancellation} << saleAnswer(kSale);
}

void TestReceiptScan::answerOfAKnownKeyKeepsItsRecord()
{
    QFETCH(QList<CuponState>, pending);
    QFETCH(QByteArray, answer);
    QMap<QString, QByteArray> before;
    for (const CuponState& record : pending) {
        QVERIFY(writeCuponState(record.stateFile(), record));
        before.insert(record.cfeId, testkit::readFile(record.stateFile()));
    }
    placeAnswer("v.sat", answer);
    startFront();
    m_front->scanCupons(); // the reload, then "New"
    m_front->scanCupons();

    // Nothing made anew, nothing announced: only the post is made and the answer removed.
    QVERIFY(m_updates.isEmpty());
    for (const CuponState& record : pending)
        QCOMPARE(testkit::readFile(record.stateFile()), before.value(record.cfeId));
    QCOMPARE(filesIn(newFolder), QStringList());
    QCOMPARE(m_stub->requestCount(), 1);
    QMutexLocker locker(&cuponMapMutex);
    for (const CuponState& record : pending) {
        const CuponState kept = cuponMap->value(record.cfeId);
        QCOMPARE(kept.state, record.state);
        QCOMPARE(kept.cancelled, record.cancelled);
        QCOMPARE(kept.sefazMessage, record.sefazMessage);
        QVERIFY(kept.isAnnounced());
        QVERIFY(!kept.answerWaiting);
    }
}

void TestReceiptScan::unqueuedPostKeepsRecordOverScans()
{
    // A refused post whose queued post cannot be written either: the answer stays.
    m_stub->setRoute("/pcupom", HttpRoute{500, "no", 0, false});
    QVERIFY(QDir(dataToSendFolder).removeRecursively());
    testkit::writeFile(dataToSendFolder, "not a folder");
    placeAnswer("v.sat", saleAnswer(kSale));
    startFront();
    m_front->scanCupons();
    QCOMPARE(updates(), QStringList{"S type=0 cancelled=0 foreign= state=-1"});
    QCOMPARE(filesIn(newFolder), QStringList{"v.sat"});

    // The analysis rules on it meanwhile; the scans that follow keep that.
    {
        QMutexLocker locker(&cuponMapMutex);
        CuponState& record = (*cuponMap)[kSale];
        QVERIFY(record.answerWaiting);
        record.state = 100;
        record.changed = true;
    }
    m_front->analiticsFinished();
    for (int scan = 0; scan < 3; ++scan)
        m_front->scanCupons();
    QCOMPARE(updates(), (QStringList{"S type=0 cancelled=0 foreign= state=-1",
                                     "S type=0 cancelled=0 foreign= state=100"}));
    bool ok = false;
    QCOMPARE(readCuponState(stateFilePath(kSale), &ok).state, 100);
    QCOMPARE(filesIn(newFolder), QStringList{"v.sat"});
    QCOMPARE(m_stub->requestCount(), 4);
    {
        QMutexLocker locker(&cuponMapMutex);
        QVERIFY(cuponMap->value(kSale).answerWaiting);
    }

    // Once the post can be queued, the answer goes and the record may expire.
    QVERIFY(QFile::remove(dataToSendFolder));
    QVERIFY(QDir().mkpath(dataToSendFolder));
    m_front->scanCupons();
    QCOMPARE(filesIn(newFolder), QStringList());
    QCOMPARE(filesIn(dataToSendFolder), QStringList{kSale + ".json"});
    QCOMPARE(readCuponState(stateFilePath(kSale), &ok).state, 100);
    QCOMPARE(m_updates.size(), 2);
    QMutexLocker locker(&cuponMapMutex);
    QVERIFY(!cuponMap->value(kSale).answerWaiting);
}

void TestReceiptScan::unremovableAnswerIsPostedOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("queued");
    QTest::newRow("posted") << 200 << QStringList();
    QTest::newRow("refused, queued") << 500 << QStringList{kSale + ".json"};
}

// An answer whose post was made or queued but that cannot be removed is kept
// as handled: later scans neither read nor post it, its record may expire,
// and one "[ERR]" tells of it. Changed since, it is a new answer.
void TestReceiptScan::unremovableAnswerIsPostedOnce()
{
    QFETCH(int, status);
    QFETCH(QStringList, queued);
    m_stub->setRoute("/pcupom", HttpRoute{status, "", 0, false});
    placeAnswer("v.sat", saleAnswer(kSale));
    const QString path = newFolder + "/v.sat";
    UnremovableFile unremovable(path);
    if (!unremovable.isSet())
        QSKIP("a file that cannot be removed cannot be made here");
    startFront();
    for (int scan = 0; scan < 4; ++scan)
        m_front->scanCupons(); // the first reloads "Pending", then reads "New"

    QCOMPARE(m_stub->requestCount(), 1);
    QCOMPARE(updates(), QStringList{"S type=0 cancelled=0 foreign= state=-1"});
    QCOMPARE(filesIn(newFolder), QStringList{"v.sat"});
    QCOMPARE(filesIn(dataToSendFolder), queued);
    const QStringList errors = log().messages("[ERR]");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Could not delete " + path + " ("), qPrintable(errors.first()));
    {
        QMutexLocker locker(&cuponMapMutex);
        QVERIFY(!cuponMap->value(kSale).answerWaiting);
    }

    // Written again by the device's program: read, posted and removed.
    unremovable.release();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-30), QFileDevice::FileModificationTime));
    file.close();
    m_front->scanCupons();
    QCOMPARE(m_stub->requestCount(), 2);
    QCOMPARE(filesIn(newFolder), QStringList());
    QCOMPARE(m_updates.size(), 1);
}

// An answer that cannot be removed stays handled over any number of starts:
// its record, expired meanwhile, is not made again, nor posted or announced.
void TestReceiptScan::unremovableAnswerHandledOnceOverStarts()
{
    placeAnswer("v.sat", saleAnswer(kSale));
    const QString path = newFolder + "/v.sat";
    UnremovableFile unremovable(path);
    if (!unremovable.isSet())
        QSKIP("a file that cannot be removed cannot be made here");
    startFront();
    m_front->scanCupons();
    m_front->scanCupons();
    QCOMPARE(m_stub->requestCount(), 1);
    ruleOnSaleAndExpire();
    const QStringList announced{"S type=0 cancelled=0 foreign= state=-1",
                                "S type=0 cancelled=0 foreign= state=100"};
    QCOMPARE(updates(), announced);
    m_updates.clear();

    for (int start = 0; start < 2; ++start) {
        restartFront();
        QCOMPARE(m_stub->requestCount(), 1);
        QVERIFY2(m_updates.isEmpty(), qPrintable(updates().join('\n')));
        QCOMPARE(filesIn(pendingFolder), QStringList());
        QCOMPARE(filesIn(newFolder), QStringList{"v.sat"});
    }
    QCOMPARE(log().messages("[ERR]").filter("Could not delete").size(), 1);
}

// While the list cannot be written (a full disk), the record of an answer
// left in "New" does not expire: a start would otherwise make it anew.
void TestReceiptScan::unlistedAnswerKeepsItsRecord()
{
    placeAnswer("v.sat", saleAnswer(kSale));
    UnremovableFile unremovable(newFolder + "/v.sat");
    if (!unremovable.isSet())
        QSKIP("a file that cannot be removed cannot be made here");
    setSettings(QString(), m_stub->url("/pcupom"));
    startFront();
    m_front->scanCupons(); // no serial yet: nothing is read
    // A folder in the list's place: the list cannot be written there.
    const QString list = dataFolder + "handledAnswers.json";
    QVERIFY(QDir().mkpath(list + "/x"));
    setSettings(kSerial, m_stub->url("/pcupom"));
    m_front->scanCupons();
    QCOMPARE(m_stub->requestCount(), 1);
    QVERIFY(!log().messages("[ERR]").filter("Could not write " + list).isEmpty());
    ruleOnSale();
    QVERIFY(QFile::exists(stateFilePath(kSale)));
    {
        QMutexLocker locker(&cuponMapMutex);
        QVERIFY(cuponMap->value(kSale).answerWaiting);
    }

    // Once it is written, the record goes as any other, and stays gone.
    QVERIFY(QDir(list).removeRecursively());
    m_front->scanCupons();
    SATLogAnalitics expiry;
    expiry.updateCuponMap();
    QVERIFY(!QFile::exists(stateFilePath(kSale)));
    m_updates.clear();
    restartFront();
    QCOMPARE(m_stub->requestCount(), 1);
    QVERIFY(m_updates.isEmpty());
    QCOMPARE(filesIn(pendingFolder), QStringList());
}

void TestReceiptScan::removedAnswerIsNoLongerSkipped_data()
{
    QTest::addColumn<bool>("expired");
    QTest::addColumn<QStringList>("expectedUpdates");
    // A new answer of a key without a record makes its record anew.
    QTest::newRow("record expired") << true << QStringList{"S type=0 cancelled=0 foreign= state=-1"};
    // One whose key has a record in "Pending" only has its post made.
    QTest::newRow("record in Pending") << false << QStringList();
}

// The answer is removed by hand while the service is stopped and a new answer
// is put under its name: the new one is read and posted as any other, and the
// list of answers left in "New" no longer holds the name.
void TestReceiptScan::removedAnswerIsNoLongerSkipped()
{
    QFETCH(bool, expired);
    QFETCH(QStringList, expectedUpdates);
    placeAnswer("v.sat", saleAnswer(kSale));
    const QString path = newFolder + "/v.sat";
    UnremovableFile unremovable(path);
    if (!unremovable.isSet())
        QSKIP("a file that cannot be removed cannot be made here");
    startFront();
    m_front->scanCupons();
    m_front->scanCupons();
    QCOMPARE(m_stub->requestCount(), 1);
    const QString list = dataFolder + "handledAnswers.json";
    const auto listedPaths = [&] {
        QStringList paths;
        const QJsonArray answers =
            QJsonDocument::fromJson(testkit::readFile(list)).object().value("ANSWERS").toArray();
        for (const QJsonValue& answer : answers)
            paths << answer.toObject().value("PATH").toString();
        return paths;
    };
    QCOMPARE(listedPaths(), QStringList{path});
    if (expired)
        ruleOnSaleAndExpire();
    m_front->endExecution();
    m_front.reset();

    unremovable.release();
    QVERIFY(QFile::remove(path));
    placeAnswer("v.sat", saleAnswer(kSale));
    m_updates.clear();
    restartFront();
    QCOMPARE(m_stub->requestCount(), 2);
    QCOMPARE(updates(), expectedUpdates);
    QCOMPARE(filesIn(newFolder), QStringList());
    QVERIFY(QFile::exists(stateFilePath(kSale)));
    m_front->scanCupons();
    QCOMPARE(listedPaths(), QStringList());
    QCOMPARE(m_stub->requestCount(), 2);
}

void TestReceiptScan::restartReloadsPending()
{
    // What an earlier run left: state files under both naming schemes.
    const QByteArray saleState = "{\"CANCELLED\": 1, \"CFE_ID\": \"" + kSale.toLatin1() +
                                 "\", \"FOREIGN\": \"" + kCancel.toLatin1() +
                                 "\", \"STATE\": 124, \"Type\": 0, \"CreationTime\": \"20240105100000\"}";
    const QByteArray cancelState = "{\"CFE_ID\":\"" + kCancel.toLatin1() + "\",\"STATE\":-1,\"Type\":1}";
    testkit::writeFile(pendingFolder + "/venda-cprx-1.sat", saleState);
    testkit::writeFile(stateFilePath(kCancel), cancelState);
    startFront();
    m_front->scanCupons();

    {
        QMutexLocker locker(&cuponMapMutex);
        QCOMPARE(cuponMap->keys(), (QStringList{kSale, kCancel}));
        QCOMPARE(cuponMap->value(kSale).state, 124);
        QCOMPARE(cuponMap->value(kSale).tracked, 0);
        QCOMPARE(cuponMap->value(kSale).creationTime,
                 QDateTime::fromString("20240105100000", "yyyyMMddhhmmss"));
    }
    // Not rewritten, not signalled; the analysis starts at once.
    QCOMPARE(testkit::readFile(pendingFolder + "/venda-cprx-1.sat"), saleState);
    QCOMPARE(testkit::readFile(stateFilePath(kCancel)), cancelState);
    QVERIFY(m_updates.isEmpty());
    QCOMPARE(m_logRequests, 1);
    QCOMPARE(log()
                 .messages("[INF]")
                 .filter(QRegularExpression("^Starting Analitics: \\d{4}-\\d\\d-\\d\\d "
                                            "\\d\\d:\\d\\d:\\d\\d$"))
                 .size(),
             1);

    // A later scan with nothing new neither reloads nor starts an analysis.
    testkit::writeFile(pendingFolder + "/later.sat", "{\"CFE_ID\":\"" + kOtherSale.toLatin1() + "\"}");
    m_front->scanCupons();
    QCOMPARE(m_logRequests, 1);
    QMutexLocker locker(&cuponMapMutex);
    QCOMPARE(cuponMap->size(), 2);
}

namespace {

// Three slices of the reload and a few more state files, as an earlier run left them.
int writeLargePending()
{
    const int files = 3 * SatInterface::kReloadSliceFiles + 10;
    for (int i = 0; i < files; ++i) {
        const QString key = kSale.left(kSale.size() - 6) + QString::number(100000 + i);
        testkit::writeFile(stateFilePath(key), "{\"CFE_ID\":\"" + key.toLatin1() + "\",\"STATE\":124}");
    }
    return files;
}

int recordCount()
{
    QMutexLocker locker(&cuponMapMutex);
    return cuponMap ? cuponMap->size() : -1;
}

} // namespace

void TestReceiptScan::largeReloadServesCommandsBetweenSlices()
{
    const int files = writeLargePending();
    placeAnswer("v.sat", saleAnswer(kSale));
    startFront();
    QObject context;
    int answers = 0;
    int recordsAtAnswer = -1;
    bool reloadingAtAnswer = false;
    connect(m_front.get(), &SatInterface::returnResult, &context, [&] {
        ++answers;
        reloadingAtAnswer = m_front->isReloading();
        recordsAtAnswer = recordCount();
    });

    // The first slice now, the others one per turn of the event loop.
    m_front->scanCupons();
    QVERIFY(m_front->isReloading());
    // A status read asked for meanwhile is served after that slice; an analysis
    // asked for waits for the whole map.
    QVERIFY(QMetaObject::invokeMethod(m_front.get(), "sendCommand", Qt::QueuedConnection,
                                      Q_ARG(QString, "ConsultarStatus"), Q_ARG(QVariant, QVariant())));
    m_front->runAnalitics();
    QCOMPARE(m_logRequests, 0);
    m_front->scanCupons(); // a scan meanwhile is the same scan
    QTRY_VERIFY(!m_front->firstScan());

    // Between two slices, long before the last.
    QCOMPARE(answers, 1);
    QVERIFY(reloadingAtAnswer);
    QVERIFY(recordsAtAnswer < files);
    // The scan went on once the folder was in whole: every record and the new
    // sale, one analysis on the whole map, the next scan armed.
    QVERIFY(!m_front->isReloading());
    QCOMPARE(recordCount(), files + 1);
    QCOMPARE(updates(), QStringList{"S type=0 cancelled=0 foreign= state=-1"});
    QCOMPARE(m_logRequests, 1);
    QVERIFY(filesIn(newFolder).isEmpty());
    QCOMPARE(m_front->scanTimer()->interval(), 60000);
    QVERIFY(m_front->scanTimer()->isActive());
}

void TestReceiptScan::stopDuringReloadLosesNothing()
{
    const int files = writeLargePending();
    placeAnswer("v.sat", saleAnswer(kSale));
    startFront();
    m_front->scanCupons();
    QVERIFY(m_front->isReloading());
    m_front->endExecution();
    QVERIFY(!m_front->isReloading());
    // The queued slice finds nothing to do; nothing was read from "New".
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!m_front->isReloading());
    QVERIFY(recordCount() < files);
    QCOMPARE(m_logRequests, 0);
    QCOMPARE(filesIn(pendingFolder).size(), files);
    QCOMPARE(filesIn(newFolder), QStringList{"v.sat"});

    // The next start reloads it all.
    m_front.reset();
    startFront();
    m_front->scanCupons();
    QTRY_VERIFY(!m_front->firstScan());
    QCOMPARE(recordCount(), files + 1);
    QCOMPARE(m_logRequests, 1);
}

void TestReceiptScan::scanWaitsForRunningAnalysis()
{
    testkit::writeFile(stateFilePath(kSale), "{\"CFE_ID\":\"" + kSale.toLatin1() + "\"}");
    placeAnswer("v.sat", saleAnswer(kCancel));
    startFront();
    setAnaliticsRunning();
    m_front->scanCupons();
    clearAnaliticsRunning();
    QVERIFY(log().contains("[INF]", "Analitics is running, cupon scan delayed by 30 seconds"));
    QCOMPARE(m_front->scanTimer()->interval(), 30000);
    QVERIFY(m_front->scanTimer()->isActive());
    QVERIFY(m_front->firstScan());
    QCOMPARE(filesIn(newFolder), QStringList{"v.sat"});
    {
        QMutexLocker locker(&cuponMapMutex);
        QVERIFY(cuponMap->isEmpty());
    }

    // The first scan that runs still reloads "Pending".
    m_front->scanCupons();
    {
        QMutexLocker locker(&cuponMapMutex);
        QCOMPARE(cuponMap->keys(), (QStringList{kSale, kCancel}));
    }

    // An analysis that has let go of the map and waits for SEFAZ holds no scan back.
    placeAnswer("w.sat", saleAnswer(kOtherSale));
    setAnaliticsRunning();
    setAnaliticsAskingSefaz(true);
    m_front->scanCupons();
    setAnaliticsAskingSefaz(false);
    clearAnaliticsRunning();
    QCOMPARE(log().messages("[INF]").filter("cupon scan delayed").size(), 1);
    QCOMPARE(filesIn(newFolder), QStringList());
    QMutexLocker locker(&cuponMapMutex);
    QVERIFY(cuponMap->contains(kOtherSale));
}

void TestReceiptScan::analysisFinished()
{
    startFront();
    CuponState first;
    first.tracked = 1;
    first.cfeId = kSale;
    first.state = 100;
    first.changed = true;
    CuponState second = first;
    second.cfeId = kCancel;
    second.type = 1;
    second.state = 101;
    CuponState reloaded = first;
    reloaded.cfeId = kOtherSale;
    reloaded.tracked = 0;
    reloaded.changed = false;
    {
        QMutexLocker locker(&cuponMapMutex);
        cuponMap->insert(kCancel, second);
        cuponMap->insert(kSale, first);
        cuponMap->insert(kOtherSale, reloaded);
    }
    m_front->analiticsFinished();

    QCOMPARE(updates(), (QStringList{"S type=0 cancelled=0 foreign= state=100",
                                     "C type=1 cancelled=0 foreign= state=101"}));
    for (const auto& update : qAsConst(m_updates))
        QVERIFY(!update.second.changed);
    QCOMPARE(filesIn(pendingFolder), (QStringList{kSale + ".sat", kCancel + ".sat"}));
    bool ok = false;
    QCOMPARE(readCuponState(stateFilePath(kCancel), &ok).state, 101);
    {
        QMutexLocker locker(&cuponMapMutex);
        for (const CuponState& record : qAsConst(*cuponMap)) {
            QVERIFY(!record.changed);
            // After an analysis pass a reloaded record expires like the others.
            QCOMPARE(record.tracked, 1);
        }
    }
    QVERIFY(m_front->analysisTimer()->isActive());
    QCOMPARE(m_front->analysisTimer()->interval(), 120000);
    QVERIFY(log().messages("[INF]").filter(QRegularExpression("^Analitics finished: \\d{4}-")).size() == 1);

    // The first pass since the start hands the records it did not change over
    // for the catch-up, after its updates.
    QCOMPARE(m_catchUps, QStringList{kOtherSale});

    // A second pass with nothing changed writes and signals nothing.
    m_updates.clear();
    m_catchUps.clear();
    m_front->analiticsFinished();
    QVERIFY(m_updates.isEmpty());
    QVERIFY(m_catchUps.isEmpty());

    // Asked for (a CNPJ was stored): every record no analysis is changing.
    {
        QMutexLocker locker(&cuponMapMutex);
        (*cuponMap)[kCancel].changed = true;
    }
    m_front->catchUpAnnouncements();
    QCOMPARE(m_catchUps, (QStringList{kSale, kOtherSale}));

    // A record whose state and cancel mark were announced is not handed over;
    // once it moves on, it is again.
    m_catchUps.clear();
    {
        QMutexLocker locker(&cuponMapMutex);
        (*cuponMap)[kOtherSale].announcedState = 100;
    }
    m_front->catchUpAnnouncements();
    QCOMPARE(m_catchUps, QStringList{kSale});
    m_catchUps.clear();
    {
        QMutexLocker locker(&cuponMapMutex);
        (*cuponMap)[kOtherSale].cancelled = 1;
    }
    m_front->catchUpAnnouncements();
    QCOMPARE(m_catchUps, (QStringList{kSale, kOtherSale}));

    // Announced, but a result file still owed: handed over, so that it gets written.
    m_catchUps.clear();
    {
        QMutexLocker locker(&cuponMapMutex);
        CuponState& other = (*cuponMap)[kOtherSale];
        other.announcedCancelled = other.cancelled;
        other.owedResults.append(OwedResult{kOtherSale + "&100&0.json", false, QStringLiteral("{}")});
    }
    m_front->catchUpAnnouncements();
    QCOMPARE(m_catchUps, (QStringList{kSale, kOtherSale}));
}

void TestReceiptScan::unsavedAnalysisChangeWaits()
{
    startFront();
    CuponState record;
    record.tracked = 1;
    record.cfeId = kSale;
    record.state = 100;
    record.changed = true;
    {
        QMutexLocker locker(&cuponMapMutex);
        cuponMap->insert(kSale, record);
    }
    // A folder in the state file's place: the change cannot be written.
    QVERIFY(QDir().mkpath(record.stateFile() + "/inside"));
    m_front->analiticsFinished();
    m_front->analiticsFinished();
    QVERIFY(m_updates.isEmpty());
    {
        QMutexLocker locker(&cuponMapMutex);
        QVERIFY(cuponMap->value(kSale).changed);
    }
    const QStringList errors = log().messages("[ERR]");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Could not save the state of " + kSale + " (") &&
                 errors.first().endsWith("), tried again after the next analysis"),
             qPrintable(errors.first()));

    // Written and signalled once it can be.
    QVERIFY(QDir(record.stateFile()).removeRecursively());
    m_front->analiticsFinished();
    QCOMPARE(updates(), QStringList{"S type=0 cancelled=0 foreign= state=100"});
    bool ok = false;
    QCOMPARE(readCuponState(record.stateFile(), &ok).state, 100);
}

void TestReceiptScan::writesFlushWithTheMapFree_data()
{
    QTest::addColumn<bool>("analysis"); // the end of an analysis, or a scan of a sale and its cancellation
    QTest::addColumn<bool>("moveOn");   // the monitor marks the sale announced while its file is flushed

    QTest::newRow("scan") << false << false;
    QTest::newRow("scan, the sale moves on meanwhile") << false << true;
    QTest::newRow("analysis") << true << false;
    QTest::newRow("analysis, the sale moves on meanwhile") << true << true;
}

void TestReceiptScan::writesFlushWithTheMapFree()
{
    QFETCH(bool, analysis);
    QFETCH(bool, moveOn);
    startFront();
    m_front->scanCupons(); // the first scan reloads "Pending"
    if (analysis) {
        CuponState sale;
        sale.tracked = 1;
        sale.cfeId = kSale;
        sale.state = 100;
        sale.changed = true;
        CuponState cancellation = sale;
        cancellation.cfeId = kCancel;
        cancellation.type = 1;
        cancellation.foreign = kSale;
        QMutexLocker locker(&cuponMapMutex);
        cuponMap->insert(kSale, sale);
        cuponMap->insert(kCancel, cancellation);
    } else {
        placeAnswer("venda-cprx-1.sat", saleAnswer(kSale));
        placeAnswer("canc-cprx-1.sat", cancelAnswer(kCancel, kSale));
    }
    int flushes = 0;
    int flushesUnderLock = 0;
    observeSyncsForTesting([&](SyncKind kind, const QString&) {
        ++flushes;
        // Another thread could take the map meanwhile, as the monitor does.
        if (!cuponMapMutex.tryLock()) {
            ++flushesUnderLock;
            return;
        }
        if (moveOn && kind == SyncKind::FileData && cuponMap->contains(kSale)) {
            CuponState& sale = (*cuponMap)[kSale];
            sale.announcedState = sale.state;
            sale.announcedCancelled = sale.cancelled;
        }
        cuponMapMutex.unlock();
    });
    const auto restore = qScopeGuard([] { observeSyncsForTesting({}); });
    if (analysis)
        m_front->analiticsFinished();
    else
        m_front->scanCupons();
    observeSyncsForTesting({});
    QVERIFY(flushes > 0);
    QCOMPARE(flushesUnderLock, 0);

    // Each record handed on once, its file holding what the map holds.
    const QStringList expected = analysis ? QStringList{"S type=0 cancelled=0 foreign= state=100",
                                                        "C type=1 cancelled=0 foreign=S state=100"}
                                          : QStringList{"S type=0 cancelled=0 foreign= state=-1",
                                                        "S type=0 cancelled=1 foreign=C state=-1",
                                                        "C type=1 cancelled=0 foreign=S state=-1"};
    QCOMPARE(updates(), expected);
    QVERIFY(filesIn(newFolder).isEmpty());
    QCOMPARE(filesIn(pendingFolder), (QStringList{kSale + ".sat", kCancel + ".sat"}));
    QMutexLocker locker(&cuponMapMutex);
    for (const QString& key : {kSale, kCancel}) {
        const CuponState record = cuponMap->value(key);
        QVERIFY(!record.changed);
        QFile file(stateFilePath(key));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), cuponStateText(record));
    }
    QCOMPARE(cuponMap->value(kSale).isAnnounced(), moveOn);
}

void TestReceiptScan::catchUpWaitsForTheFirstAnalysis()
{
    testkit::writeFile(stateFilePath(kSale), "{\"CFE_ID\":\"" + kSale.toLatin1() + "\",\"STATE\":100}");
    startFront();
    m_front->scanCupons();
    // Before the first analysis the reloaded records are not handed over: that
    // analysis' end does it, once their states are current.
    m_front->catchUpAnnouncements();
    QVERIFY(m_catchUps.isEmpty());
    m_front->analiticsFinished();
    QCOMPARE(m_catchUps, QStringList{kSale});
    QVERIFY(m_updates.isEmpty());
}

void TestReceiptScan::analysisFinishedWithEmptyMap()
{
    startFront();
    m_front->analiticsFinished();
    QVERIFY(!m_front->analysisTimer()->isActive());
    QVERIFY(m_updates.isEmpty());
    QCOMPARE(log().messages("[INF]").filter("Analitics finished: ").size(), 1);
}

void TestReceiptScan::shortIntervalsTakeOneMinute()
{
    setSettings(kSerial, m_stub->url("/pcupom"), -3, 0);
    SatInterface front(0);
    QCOMPARE(front.scanIntervalMs(), 60000);
    QCOMPARE(front.analysisIntervalMs(), 60000);
    QCOMPARE(log().messages("[WRN]"), (QStringList{"LogAnalyzeCuponTimeout of 0 min is not a valid interval, "
                                                   "using 1 min",
                                                   "LogAnalyzeTimeout of -3 min is not a valid interval, "
                                                   "using 1 min"}));
}

QTEST_GUILESS_MAIN(TestReceiptScan)
#include "tst_receiptscan.moc"
