// The tray's start-up load of the receipt list: loadCupons over a data folder of
// result files (two thirds in "ResultsToSend", a third in "ResultsSent", one in
// ten receipts with a twin in the other folder), in files per second, against a
// plain read of the same files in the same run (the same listing, each file opened
// and read whole). Best of three rounds each. Then the product scene's time to
// show a receipt table of 10,000 rows (the rows built, handed to "CupomManager",
// up to the receipts page's next frame), against showing the empty table. Runs on the
// offscreen platform with the software renderer unless told otherwise.
//   build/bin/bench_receipts_list [files...]     (default 10000 100000)
#include "loadaverage.h"
#include "receiptlist.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

QString cupomKey(int index)
{
    return QStringLiteral("CFe35181012345678000190599000040190%1").arg(index, 9, 10, QLatin1Char('0'));
}

QByteArray result(const QString& key, int state, const QString& timestamp)
{
    return QStringLiteral("{\"CANCELLED\":0,\"CFE_ID\":\"%1\",\"CNPJ\":\"12345678000190\","
                          "\"CREATION\":\"2018-10-10 09:00:00\",\"FOREIGN\":\"\",\"SAT\":\"900004019\","
                          "\"SEFAZSTATUS\":{\"MESSAGE\":\"Autorizado o uso do CF-e\",\"VALID\":1},"
                          "\"STATE\":%2,\"TIMESTAMP\":\"%3\"}")
        .arg(key)
        .arg(state)
        .arg(timestamp)
        .toUtf8();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Writes `files` result files; false when the folder cannot be filled.
bool makeFolder(const QString& cupons, int files)
{
    const QString sent = cupons + QStringLiteral("/ResultsSent/");
    const QString toSend = cupons + QStringLiteral("/ResultsToSend/");
    if (!QDir().mkpath(sent) || !QDir().mkpath(toSend))
        return false;
    for (int i = 0; i < files; ++i) {
        // Every tenth file is the later result of the receipt before it.
        const int receipt = i % 10 == 9 ? i - 1 : i;
        const QString key = cupomKey(receipt);
        const int state = i % 10 == 9 ? 100 : -1;
        const QString folder = (i % 3 == 0 || i % 10 == 9) ? sent : toSend;
        const QString time = QStringLiteral("2018-10-10 10:%1:%2")
                                 .arg(receipt % 60, 2, 10, QLatin1Char('0'))
                                 .arg(i % 10 == 9 ? 30 : 0, 2, 10, QLatin1Char('0'));
        if (!writeFile(folder + key + QLatin1Char('&') + QString::number(state) + QStringLiteral("&0.json"),
                       result(key, state, time)))
            return false;
    }
    return true;
}

// The baseline: the same listing and a whole read of every file.
qint64 plainRead(const QString& cupons, int& files)
{
    qint64 bytes = 0;
    files = 0;
    for (const char* name : {"/ResultsSent", "/ResultsToSend"}) {
        const QString folder = cupons + QLatin1String(name);
        const QStringList names =
            QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Unsorted);
        QFile file;
        for (const QString& entry : names) {
            file.setFileName(folder + QLatin1Char('/') + entry);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            bytes += file.readAll().size();
            file.close();
            ++files;
        }
    }
    return bytes;
}

// Processes events until the window has drawn a frame; false after 30 s without one.
bool waitForFrame(QQuickWindow* window)
{
    bool swapped = false;
    const QMetaObject::Connection connection =
        QObject::connect(window, &QQuickWindow::frameSwapped, [&swapped] { swapped = true; });
    window->update(); // a frame even when nothing changed
    QElapsedTimer timer;
    timer.start();
    while (!swapped && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QObject::disconnect(connection);
    return swapped;
}

// Nanoseconds from handing `map`'s rows to the scene to the receipts page's next
// frame; the best of three. -1 when the scene cannot be used.
qint64 showRows(QQuickWindow* window, QObject* cupons, const quillmark::CupomMap& map)
{
    qint64 best = -1;
    for (int round = 0; round < 3; ++round) {
        QMetaObject::invokeMethod(cupons, "setTableEmpty");
        if (!waitForFrame(window))
            return -1;
        QElapsedTimer timer;
        timer.start();
        bool ok = true;
        if (map.isEmpty()) {
            ok = QMetaObject::invokeMethod(cupons, "setTableEmpty");
        } else {
            const quillmark::CupomTable table = quillmark::cupomTable(map);
            ok = QMetaObject::invokeMethod(cupons, "setTableContent", Q_ARG(QVariant, QVariant(table.all)),
                                           Q_ARG(QVariant, QVariant(table.processing)),
                                           Q_ARG(QVariant, QVariant(table.processed)));
        }
        if (!ok || !waitForFrame(window))
            return -1;
        const qint64 elapsed = timer.nsecsElapsed();
        best = best < 0 ? elapsed : qMin(best, elapsed);
    }
    return best;
}

// The bare baseline of the scene figure: a plain Qt Quick window whose ListView
// shows the same rows, four texts each, with no style of ours.
const char kPlainListScene[] = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
Window {
    width: 1024; height: 768; visible: true
    property var rows: []
    function setRows(list) { rows = list }
    ListView {
        anchors.fill: parent
        model: rows
        delegate: Row {
            spacing: 16; height: 44
            Text { text: modelData[0] }
            Text { text: modelData[1] }
            Text { text: modelData[2] }
            Text { text: modelData[3] }
        }
    }
}
)";

// Nanoseconds from building `map`'s rows plainly and handing them to the plain
// list to its next frame; the best of three. -1 when it cannot be shown.
qint64 showPlainRows(const quillmark::CupomMap& map)
{
    QQmlApplicationEngine engine;
    engine.loadData(QByteArray(kPlainListScene));
    QQuickWindow* window =
        engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window)
        return -1;
    QElapsedTimer exposing;
    exposing.start();
    while ((!window->isExposed() || exposing.elapsed() < 200) && exposing.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    qint64 best = -1;
    for (int round = 0; round < 3; ++round) {
        QMetaObject::invokeMethod(window, "setRows", Q_ARG(QVariant, QVariant(QVariantList())));
        if (!waitForFrame(window))
            return -1;
        QElapsedTimer timer;
        timer.start();
        QVariantList rows;
        rows.reserve(map.size());
        for (const quillmark::CupomStatus& entry : map)
            rows.append(QVariant(QStringList{entry.key, entry.timestamp, QString::number(entry.state), entry.key}));
        if (!QMetaObject::invokeMethod(window, "setRows", Q_ARG(QVariant, QVariant(rows))) || !waitForFrame(window))
            return -1;
        const qint64 elapsed = timer.nsecsElapsed();
        best = best < 0 ? elapsed : qMin(best, elapsed);
    }
    return best;
}

int benchScene(const QString& scenePath)
{
    QQmlApplicationEngine engine;
    engine.load(QUrl::fromLocalFile(scenePath));
    QQuickWindow* window =
        engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QObject* cupons = window ? window->findChild<QObject*>(QStringLiteral("CupomManager")) : nullptr;
    if (!cupons) {
        std::fprintf(stderr, "the scene %s did not load with a \"CupomManager\"\n", qPrintable(scenePath));
        return 1;
    }
    QMetaObject::invokeMethod(window, "startup",
                              Q_ARG(QVariant, QVariant(QVariantList{0, 100, 1024, 768, 12, 1024, 768, 1})));
    window->setProperty("currentPage", 1); // the receipts
    window->resize(1024, 768);
    window->show();
    QElapsedTimer exposing;
    exposing.start();
    while ((!window->isExposed() || exposing.elapsed() < 200) && exposing.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    quillmark::CupomMap map;
    for (int i = 0; i < 10000; ++i) {
        quillmark::CupomStatus entry;
        entry.key = cupomKey(i);
        entry.state = i % 3 == 0 ? -1 : 100;
        entry.timestamp = QStringLiteral("2018-10-10 10:11:12");
        map.insert(entry.key, entry);
    }
    const qint64 full = showRows(window, cupons, map);
    const qint64 plain = showPlainRows(map);
    if (full < 0 || plain < 0) {
        std::fprintf(stderr, "the scene could not be rendered\n");
        return 1;
    }
    std::printf("scene, receipts page, 10,000 rows (rows built, handed over, next frame drawn)\n");
    std::printf("  plain ListView: %8.1f ms\n", plain / 1e6);
    std::printf("  product scene:  %8.1f ms\n", full / 1e6);
    std::printf("  ratio:          %.2fx the plain ListView  load=%s\n", double(full) / double(plain),
                loadAverage().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {10000, 100000};

    for (const int size : sizes) {
        if (size <= 0) {
            std::fprintf(stderr, "usage: bench_receipts_list [files...]\n");
            return 2;
        }
        QTemporaryDir dir;
        if (!dir.isValid())
            return 1;
        qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
        QDir::setCurrent(dir.path()); // the tray log lands here
        const QString cupons = dir.path() + QStringLiteral("/Quillmark/Cupons");
        if (!makeFolder(cupons, size)) {
            std::fprintf(stderr, "could not write the result files under %s\n", qPrintable(dir.path()));
            return 1;
        }

        int files = 0;
        plainRead(cupons, files); // warms the page cache for both
        qint64 bestPlain = -1;
        qint64 bestLoad = -1;
        int entries = 0;
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer timer;
            timer.start();
            plainRead(cupons, files);
            const qint64 plain = timer.nsecsElapsed();

            quillmark::CupomMap map;
            timer.restart();
            quillmark::loadCupons(map);
            const qint64 load = timer.nsecsElapsed();
            entries = map.size();
            bestPlain = bestPlain < 0 ? plain : qMin(bestPlain, plain);
            bestLoad = bestLoad < 0 ? load : qMin(bestLoad, load);
        }
        std::printf("%d result files (%d receipts)\n", files, entries);
        std::printf("  plain read:  %10.0f files/s  (%.1f ms)\n", files * 1e9 / bestPlain, bestPlain / 1e6);
        std::printf("  loadCupons:  %10.0f files/s  (%.1f ms)\n", files * 1e9 / bestLoad, bestLoad / 1e6);
        std::printf("  ratio:       %.2fx the plain read\n", double(bestLoad) / double(bestPlain));
        QDir::setCurrent(QDir::tempPath());
    }
    std::printf("load average: %s\n", loadAverage().c_str());
    return benchScene(QStringLiteral(ORVANE_TRAY_SCENE));
}
