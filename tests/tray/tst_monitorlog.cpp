// The tray program's log file: banner, line layout, the cut of long messages, the
// restart past its size limit, several threads at once and the debug echo.
#include "monitorlog.h"
#include "traykit.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QtTest>

#include <memory>

using namespace quillmark;

namespace {

QStringList echoed;
QMutex echoedMutex;

// Qt calls a message handler in whichever thread logs, hence the lock around the append. Types
// other than debug are dropped, so a Qt warning cannot change the count that the echo test checks.
void recordEcho(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg)
        return;
    QMutexLocker locker(&echoedMutex);
    echoed << text;
}

// The test environment turns debug output off; the echo test needs it on.
void enableDebugOutput(QLoggingCategory* category)
{
    // Qt runs the filter for each category it knows. Only "default", the one a plain qDebug()
    // writes to, is switched on.
    if (qstrcmp(category->categoryName(), "default") == 0)
        category->setEnabled(QtDebugMsg, true);
}

qint64 fileSize()
{
    return QFileInfo(QStringLiteral("monitor_log.txt")).size();
}

} // namespace

// QtTest calls init() and cleanup() around each test and each data row. The tests count lines from
// the top of the file, so each needs a log that starts empty.
class TestMonitorLog : public QObject {
    Q_OBJECT

private slots:
    void init() { m_folder = std::make_unique<traykit::TrayFolder>(); }
    void cleanup()
    {
        // A failed check returns from the test function at once, but cleanup() still runs, so the
        // echo flag cannot stay on for the next test.
        debugEcho = false;
        m_folder.reset();
    }

    void lineLayout_data();
    void lineLayout();
    void eachRunStartsWithABannerAndAppends();
    void longMessageIsCut();
    void restartsPastTheSizeLimit_data();
    void restartsPastTheSizeLimit();
    void eightThreadsLogAtOnce();
    void debugEchoOnlyWhenAskedFor();

private:
    std::unique_ptr<traykit::TrayFolder> m_folder;
};

void TestMonitorLog::lineLayout_data()
{
    QTest::addColumn<QByteArray>("level");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expectedLevel");
    QTest::addColumn<QString>("expectedMessage");

    QTest::newRow("info") << QByteArray("[INF]") << QStringLiteral("x") << QStringLiteral("[INF]")
                          << QStringLiteral("Loading x");
    QTest::newRow("null level starts with the time")
        << QByteArray() << QStringLiteral("y") << QString() << QStringLiteral("Loading y");
    QTest::newRow("UTF-8 argument") << QByteArray("[WRN]") << QString::fromUtf8("Autoriza\xc3\xa7\xc3\xa3o")
                                    << QStringLiteral("[WRN]")
                                    << QString::fromUtf8("Loading Autoriza\xc3\xa7\xc3\xa3o");
    // Return, line feed and tab each become one blank, so the text shaped like a second entry
    // stays inside the message of the first.
    QTest::newRow("line breaks in an argument become blanks")
        << QByteArray("[ERR]") << QStringLiteral("a\r\n[INF][2020-01-01 00:00:00]forged\tz")
        << QStringLiteral("[ERR]") << QStringLiteral("Loading a  [INF][2020-01-01 00:00:00]forged z");
}

void TestMonitorLog::lineLayout()
{
    QFETCH(QByteArray, level);
    QFETCH(QString, argument);
    QFETCH(QString, expectedLevel);
    QFETCH(QString, expectedMessage);

    const QByteArray utf8 = argument.toUtf8();
    // constData() of a null QByteArray points to an empty string, so a null level has to be passed
    // as nullptr explicitly.
    const int length = writeLog(__FILE__, __LINE__, level.isNull() ? nullptr : level.constData(),
                                "Loading %s", utf8.constData());
    // "Loading " takes 8, and the argument counts in bytes: "Autorização" has 11 characters but 13
    // bytes in UTF-8, so 21 is returned.
    QCOMPARE(length, 8 + utf8.size());

    const QStringList lines = traykit::logRawLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), traykit::kBanner);
    traykit::LogLine line;
    QVERIFY2(traykit::parseLogLine(lines.at(1), line), qPrintable(lines.at(1)));
    QCOMPARE(line.level, expectedLevel);
    QCOMPARE(line.message, expectedMessage);
    const QDateTime time = QDateTime::fromString(line.time, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTime())) < 120);
}

void TestMonitorLog::eachRunStartsWithABannerAndAppends()
{
    LOG_INF("first run");
    // resetLog() plays the end of a run: the next LOG_INF puts a new banner behind the old lines.
    // That makes banner, "first run", banner, "second run"; logMessages() leaves the banners out.
    resetLog();
    LOG_INF("second run");
    QCOMPARE(traykit::logRawLines().size(), 4);
    QCOMPARE(traykit::logRawLines().at(0), traykit::kBanner);
    QCOMPARE(traykit::logRawLines().at(2), traykit::kBanner);
    QCOMPARE(traykit::logMessages(), (QStringList{"first run", "second run"}));
}

void TestMonitorLog::longMessageIsCut()
{
    const QByteArray text(2000, 'a');
    // The return value is the length of the whole message, while the file keeps just its first
    // 1023 characters.
    QCOMPARE(LOG_INF("%s", text.constData()), 2000);
    QCOMPARE(traykit::logMessages(), QStringList{QString(1023, QLatin1Char('a'))});
}

void TestMonitorLog::restartsPastTheSizeLimit_data()
{
    QTest::addColumn<qint64>("sizeAfterLine");
    QTest::addColumn<bool>("restarted");
    QTest::newRow("at the limit") << kMonitorLogSizeLimit << false;
    QTest::newRow("one byte past it") << kMonitorLogSizeLimit + 1 << true;
}

void TestMonitorLog::restartsPastTheSizeLimit()
{
    QFETCH(qint64, sizeAfterLine);
    QFETCH(bool, restarted);

    LOG_INF("opened");
    // "[INF][yyyy-MM-dd hh:mm:ss]" + "pushing" + "\n"
    const qint64 lineSize = 26 + 7 + 1;
    {
        // The inner block closes the file, so the padding has reached it before "pushing" is
        // logged. The logger did not write these bytes, so the restart row passes only if it takes
        // them into account.
        QFile file(QStringLiteral("monitor_log.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
        // file.size() is what the banner and "opened" take up. In the first row the file is padded
        // to the limit less 34, and the 34 bytes of the "pushing" line land exactly on the limit.
        const qint64 padding = sizeAfterLine - lineSize - file.size();
        QCOMPARE(file.write(QByteArray(int(padding), 'x')), padding);
    }
    LOG_INF("pushing");
    if (!restarted) {
        QCOMPARE(fileSize(), sizeAfterLine);
        // The padding ends without a newline, so "pushing" follows the x's on the same line and
        // only the end can be compared.
        QVERIFY(traykit::logRawLines().last().endsWith("]pushing"));
        return;
    }
    // The line that crossed the limit is gone too: the mark alone is left, without a banner.
    QCOMPARE(traykit::logRawLines(), QStringList{traykit::kTruncationMark});
    // The log goes on in the restarted file.
    LOG_INF("after");
    QCOMPARE(traykit::logRawLines().size(), 2);
    QCOMPARE(traykit::logMessages(), QStringList{"after"});
}

void TestMonitorLog::eightThreadsLogAtOnce()
{
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    QVERIFY(testkit::runInThreads(
        kThreads,
        [](int thread) {
            for (int i = 0; i < kLines; ++i)
                LOG_INF("thread %d line %d of a line long enough to be written in more than one piece",
                        thread, i);
        },
        testkit::scaledTimeout(60000)));

    const QStringList lines = traykit::logRawLines();
    QCOMPARE(lines.size(), kThreads * kLines + 1);
    QCOMPARE(lines.first(), traykit::kBanner);
    // next[t] is the line number due from thread t. Threads may interleave freely, but a lost,
    // repeated or swapped line makes the comparison with next[thread] fail.
    QVector<int> next(kThreads, 0);
    for (int i = 1; i < lines.size(); ++i) {
        traykit::LogLine line;
        QVERIFY2(traykit::parseLogLine(lines.at(i), line), qPrintable(lines.at(i)));
        const QStringList words = line.message.split(QLatin1Char(' '));
        QCOMPARE(line.level, QStringLiteral("[INF]"));
        const int thread = words.value(1).toInt();
        // The number comes from the file and indexes next, so its range is checked first.
        QVERIFY(thread >= 0 && thread < kThreads);
        // Each thread's lines come whole and in its own order.
        QCOMPARE(line.message, QStringLiteral("thread %1 line %2 of a line long enough to be written in more "
                                              "than one piece")
                                   .arg(thread)
                                   .arg(next[thread]));
        ++next[thread];
    }
    QCOMPARE(next, QVector<int>(kThreads, kLines));
}

void TestMonitorLog::debugEchoOnlyWhenAskedFor()
{
    const QtMessageHandler previousHandler = qInstallMessageHandler(recordEcho);
    const QLoggingCategory::CategoryFilter previousFilter =
        QLoggingCategory::installFilter(enableDebugOutput);
    echoed.clear();

    LOG_INF("quiet");
    QVERIFY(echoed.isEmpty());

    // Starts a new run, so that the banner is written again while the echo is on. The two echoed
    // texts are therefore the banner and "loud 1".
    resetLog();
    debugEcho = true;
    LOG_WRN("loud %d", 1);
    debugEcho = false;
    LOG_INF("quiet again");

    // Filter and handler are put back before the comparisons below, since a failing one would
    // leave the function at once.
    QLoggingCategory::installFilter(previousFilter);
    qInstallMessageHandler(previousHandler);
    QCOMPARE(echoed.size(), 2);
    QCOMPARE(echoed.at(0), traykit::kBanner);
    traykit::LogLine line;
    QVERIFY2(traykit::parseLogLine(echoed.at(1), line), qPrintable(echoed.at(1)));
    QCOMPARE(line.level, QStringLiteral("[WRN]"));
    QCOMPARE(line.message, QStringLiteral("loud 1"));
    // The file has every line, echoed or not.
    QCOMPARE(traykit::logMessages(), (QStringList{"quiet", "loud 1", "quiet again"}));
}

QTEST_GUILESS_MAIN(TestMonitorLog)
#include "tst_monitorlog.moc"
