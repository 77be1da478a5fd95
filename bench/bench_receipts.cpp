// The receipt road's throughput: sale answer files (a 4 KiB Base64 document
// each) scanned and posted to the loopback stub, against two baselines measured
// in the same run: a plain copy of the same files and the same number of bare
// receipt posts. Then the first scan's reload of a large "Pending".
//   build/bin/bench_receipts [answers] [state files]     (default 10000 100000)
#include "cloudconfig.h"
#include "config.h"
#include "cuponstate.h"
#include "globals.h"
#include "httpstub.h"
#include "networking.h"
#include "receiptscan.h"
#include "satinterface.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>

#include <cstdio>
#include <cstdlib>

namespace {

const QString kCnpj = QStringLiteral("11222333000181");
const QString kSerial = QStringLiteral("900004019");

QString receiptKey(int index)
{
    return QStringLiteral("CFe3524011122233300018159000900004%1").arg(index, 13, 10, QLatin1Char('0'));
}

QByteArray saleAnswer(const QString& key, const QByteArray& document)
{
    return "1|06000|0000|Emitido com sucesso|||" + document + "|20240105100000|" + key.toLatin1() +
           "|10.00||qr";
}

// Resident memory of this process in KiB.
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

double seconds(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e9;
}

void emptyFolder(const QString& folder)
{
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files))
        dir.remove(name);
}

void copyAll(const QString& from, const QString& to)
{
    for (const QString& name : QDir(from).entryList(QDir::Files))
        QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int answers = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int stateFiles = argc > 2 ? std::atoi(argv[2]) : 100000;
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    testkit::TempDataFolder data;
    initFilePaths();
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CNPJ = kCnpj;
    }

    testkit::HttpStub stub;
    stub.setRoute("/pcupom", testkit::HttpRoute());
    const QString url = stub.url(QStringLiteral("/pcupom"));
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.serial = kSerial;
        CloudConfig.cupomUrl = url;
    }

    // The answers, made once: 3 KiB of document, 4 KiB in Base64.
    const QString source = data.appData() + QStringLiteral("/source");
    const QString copies = data.appData() + QStringLiteral("/copies");
    QDir().mkpath(source);
    QDir().mkpath(copies);
    const QByteArray document = QByteArray(3072, 'x').toBase64();
    for (int i = 0; i < answers; ++i) {
        const QString key = receiptKey(i);
        testkit::writeFile(source + QLatin1Char('/') + key + QStringLiteral(".sat"),
                           saleAnswer(key, document));
    }

    // Baseline 1: a plain copy of the same files.
    QElapsedTimer clock;
    clock.start();
    copyAll(source, copies);
    const double copySeconds = seconds(clock);

    // Baseline 2: the same number of bare receipt posts.
    clock.restart();
    int failures = 0;
    for (int i = 0; i < answers; ++i) {
        if (!postCupom(QString::fromLatin1(document), url, kSerial, kCnpj, receiptKey(i)))
            ++failures;
    }
    const double postSeconds = seconds(clock);

    // The road: one scan of "New" by the device front.
    copyAll(source, newFolder);
    const int requestsBefore = stub.requestCount();
    SatInterface front(0);
    front.allowStart();
    clock.restart();
    front.scanCupons();
    const double roadSeconds = seconds(clock);
    const int posted = stub.requestCount() - requestsBefore;
    const int left = QDir(newFolder).entryList(QDir::Files).size();
    const int pending = QDir(pendingFolder).entryList(QDir::Files).size();

    std::printf("answers=%d posted=%d left_in_new=%d state_files=%d post_failures=%d\n", answers, posted,
                left, pending, failures);
    std::printf("road seconds=%.3f receipts_per_second=%.0f\n", roadSeconds, answers / roadSeconds);
    std::printf("baseline copy seconds=%.3f posts seconds=%.3f\n", copySeconds, postSeconds);
    std::printf("ratio road/(copy+posts)=%.2f\n", roadSeconds / (copySeconds + postSeconds));

    // Where the road's time goes: its steps by hand on the same files.
    emptyFolder(pendingFolder);
    copyAll(source, newFolder);
    {
        QMutexLocker locker(&cuponMapMutex);
        cuponMap->clear();
    }
    ScanWork work;
    clock.restart();
    {
        QMutexLocker locker(&cuponMapMutex);
        processNewCupons(newFolder, kSerial, &work);
    }
    const double readSeconds = seconds(clock);
    clock.restart();
    for (auto it = work.touchedCupons.cbegin(); it != work.touchedCupons.cend(); ++it)
        writeCuponState(it.value().stateFile, it.value());
    const double stateSeconds = seconds(clock);
    clock.restart();
    postOrQueueCupons(work.posts, kSerial, kCnpj, url);
    const double stepPostSeconds = seconds(clock);
    clock.restart();
    emptyFolder(newFolder);
    const double deleteSeconds = seconds(clock);
    std::printf("steps: read+records=%.3f state_files=%.3f posts=%.3f deletes=%.3f seconds\n", readSeconds,
                stateSeconds, stepPostSeconds, deleteSeconds);
    front.endExecution();

    // The first scan after a start with a large "Pending".
    emptyFolder(pendingFolder);
    resetCuponMap();
    CuponState record;
    record.state = 124;
    record.type = 0;
    record.creationTime = QDateTime::currentDateTime();
    record.expirationTime = record.creationTime.addSecs(kCuponLifetimeSeconds);
    // Made once through the writer, then copied plainly: the fixture needs no disk syncs.
    record.cfeId = receiptKey(0);
    writeCuponState(stateFilePath(record.cfeId), record);
    const QByteArray model = testkit::readFile(stateFilePath(record.cfeId));
    for (int i = 1; i < stateFiles; ++i) {
        QByteArray content = model;
        content.replace(receiptKey(0).toLatin1(), receiptKey(i).toLatin1());
        testkit::writeFile(stateFilePath(receiptKey(i)), content);
    }
    const long before = residentKiB();
    SatInterface restarted(0);
    restarted.allowStart();
    clock.restart();
    restarted.scanCupons();
    const double reloadSeconds = seconds(clock);
    int loaded = 0;
    {
        QMutexLocker locker(&cuponMapMutex);
        loaded = cuponMap->size();
    }
    const long after = residentKiB();
    std::printf("reload state_files=%d loaded=%d seconds=%.3f rss_before_kib=%ld rss_after_kib=%ld "
                "bytes_per_record=%.0f\n",
                stateFiles, loaded, reloadSeconds, before, after,
                loaded ? (after - before) * 1024.0 / loaded : 0.0);
    restarted.endExecution();
    resetCuponMap();
    return 0;
}
