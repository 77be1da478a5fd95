/*
 * Checks the service log through what it leaves on disk: banner, line layout, the cut of long
 * messages, the restart of a full file, the fall-back to standard error, blanked control
 * characters and writes from several threads. A test logs through the macros or _extLog(), then
 * reads the file back, either raw with readLog() or parsed with LogReader. The log keeps its state
 * from one call to the next, so init() gives each test and each data row a fresh start. Expected
 * sizes are worked out from the literal text of the banner and the line head, so a change to
 * either has to be repeated here.
 */
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using testkit::LogLine;
using testkit::LogReader;

class TestServiceLog : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestServiceLog() : DataFolderTest(EnterFolder | InitFilePaths) {}

private slots:
    // Qt Test finds this slot by its name and runs it before each test and each data row. It
    // stands in for the slot of the base class, which therefore has to be called by hand.
    void init()
    {
        DataFolderTest::init();
        // Each test starts a run of its own: no log yet, banner pending.
        resetLog();
        // Uses the path that the base set-up leaves in logFilePath, so it comes after it. A file
        // left in place would be appended to, and its old lines would be counted again.
        QFile::remove(logFilePath);
    }

    void bannerOnlyBeforeFirstLine();
    void lineLayout_data();
    void lineLayout();
    void sourceName_data();
    void sourceName();
    void longMessageIsCut();
    void cutInsideCharacterDecodesAsReplacement();
    void truncation_data();
    void truncation();
    void unopenableLogGoesToStandardError();
    void controlCharactersBecomeBlanks_data();
    void controlCharactersBecomeBlanks();
    void pathIsTakenAtFirstCall();
    void concurrentLinesStayWhole();

private:
    // Gives the raw bytes, for checks on line ends and exact sizes. A log that cannot be opened
    // reads as empty, just like an empty one.
    QByteArray readLog() const
    {
        QFile file(logFilePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

void TestServiceLog::bannerOnlyBeforeFirstLine()
{
    LOG_INF("Service Initing");
    LOG_WRN("second %d", 2);
    const QByteArray log = readLog();
    QVERIFY(log.startsWith("---------Service inicializado: v.00.01.13---------\n[INF]["));
    QCOMPARE(log.count("Service inicializado"), 1);
    QVERIFY(!log.contains('\r'));
    LogReader reader(logFilePath);
    QCOMPARE(reader.malformed(), QStringList());
    QCOMPARE(reader.messages(), (QStringList{"Service Initing", "second 2"}));
}

// Only the exact tags [IDBG] and [DBG] bring the extra [DEBUG] mark. The last row pins that case
// matters there, while the level itself is written as given.
void TestServiceLog::lineLayout_data()
{
    QTest::addColumn<QByteArray>("level");
    QTest::addColumn<bool>("debugMark");
    QTest::newRow("INF") << QByteArray("[INF]") << false;
    QTest::newRow("WRN") << QByteArray("[WRN]") << false;
    QTest::newRow("ERR") << QByteArray("[ERR]") << false;
    QTest::newRow("IDBG") << QByteArray("[IDBG]") << true;
    QTest::newRow("DBG") << QByteArray("[DBG]") << true;
    QTest::newRow("idbg lower case") << QByteArray("[idbg]") << false;
}

void TestServiceLog::lineLayout()
{
    QFETCH(QByteArray, level);
    QFETCH(bool, debugMark);
    // Stamps hold whole seconds: a line written at 12:00:00.900 is stamped 12:00:00, which is
    // earlier than the clock reading of that moment. The lower bound therefore lies one second
    // back.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const int length = _extLog("C:\\src\\service-local\\starter.cpp", 42, level.constData(), "CNPJ %s: %d",
                               "12345678000195", 7);
    // The result counts the formatted message alone, 5 + 14 + 2 + 1 = 22 characters, without the
    // head, the debug mark or the line feed.
    QCOMPARE(length, int(strlen("CNPJ 12345678000195: 7")));

    const QList<QByteArray> lines = readLog().split('\n');
    QCOMPARE(lines.size(), 3); // banner, the line, and nothing after its LF
    const QByteArray expectedHead = level + "[";
    QVERIFY(lines[1].startsWith(expectedHead));
    const QByteArray tail =
        QByteArray("][Service::Starter]") + (debugMark ? "[DEBUG]" : "") + "CNPJ 12345678000195: 7";
    QVERIFY2(lines[1].endsWith(tail), lines[1].constData());
    const QByteArray time = lines[1].mid(expectedHead.size(), 19);
    const QDateTime stamped = QDateTime::fromString(QString::fromLatin1(time), "yyyy-MM-dd hh:mm:ss");
    QVERIFY(stamped.isValid());
    QVERIFY(stamped >= before && stamped <= QDateTime::currentDateTime());
    // Head, 19 characters of time and tail must fill the line exactly. The checks on its start and
    // end alone would let extra text pass in between.
    QCOMPARE(lines[1].size(), expectedHead.size() + 19 + tail.size());
}

// The name starts after the last separator of either kind and ends before the last dot. It is
// lowered, then the first letter of each word is raised. Only a blank starts a new word: "my file"
// gives "My File", but "win32_util" gives "Win32_util" and "genericio.synced" gives
// "Genericio.synced".
void TestServiceLog::sourceName_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("name");
    QTest::newRow("unix path") << QByteArray("/build/service-local/mqttmanager.cpp") << "Mqttmanager";
    QTest::newRow("windows path") << QByteArray("C:\\x\\satmanager.cpp") << "Satmanager";
    QTest::newRow("mixed") << QByteArray("C:\\x/y\\win32_util.cpp") << "Win32_util";
    QTest::newRow("no separator") << QByteArray("starter.cpp") << "Starter";
    QTest::newRow("several dots") << QByteArray("/a/genericio.synced.cpp") << "Genericio.synced";
    QTest::newRow("upper case lowered") << QByteArray("/a/SatInterface.cpp") << "Satinterface";
    QTest::newRow("no extension") << QByteArray("/a/util") << "Util";
    QTest::newRow("spaces") << QByteArray("/a/my file.cpp") << "My File";
    QTest::newRow("empty") << QByteArray("") << "";
}

void TestServiceLog::sourceName()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, name);
    QCOMPARE(logSourceName(file.constData()), name);
    _extLog(file.constData(), 1, "[INF]", "x");
    LogReader reader(logFilePath);
    QCOMPARE(reader.lines().size(), 1);
    QCOMPARE(reader.lines().first().source, name);
}

void TestServiceLog::longMessageIsCut()
{
    const QByteArray message(20000, 'a');
    // The result is the full length, 20000, although only the first 10239 bytes are stored. The
    // line feed still follows the cut text, so the next line starts on its own.
    QCOMPARE(LOG_INF("%s", message.constData()), 20000);
    LogReader reader(logFilePath);
    QCOMPARE(reader.lines().size(), 1);
    QCOMPARE(reader.lines().first().message, QString(10239, 'a'));
    QVERIFY(readLog().endsWith(QByteArray(10239, 'a') + '\n'));
}

void TestServiceLog::cutInsideCharacterDecodesAsReplacement()
{
    // 10,238 ASCII bytes, then "ç" (two bytes) straddles the cut.
    const QByteArray message = QByteArray(10238, 'b') + "\xc3\xa7" + "tail";
    // The message has 10238 + 2 + 4 = 10244 bytes. The cut after 10239 keeps 0xC3 and drops 0xA7;
    // the lone lead byte decodes to one U+FFFD at index 10238, so the decoded size is 10239 as
    // well.
    QCOMPARE(LOG_INF("%s", message.constData()), message.size());
    const LogLine line = LogReader(logFilePath).lines().value(0);
    QCOMPARE(line.message.size(), 10239);
    QCOMPARE(line.message.at(10238), QChar(QChar::ReplacementCharacter));
}

// The limit itself is still allowed: a file of exactly kLogSizeLimit bytes goes on, one byte more
// restarts it. The rows with 40 lines show that the running count adds up over many writes as it
// does over one.
void TestServiceLog::truncation_data()
{
    QTest::addColumn<int>("lines");     // lines written into the prepared file
    QTest::addColumn<int>("overshoot"); // bytes past the limit after the last of them
    QTest::addColumn<bool>("restarted");
    QTest::newRow("exactly at the limit") << 1 << 0 << false;
    QTest::newRow("one byte past") << 1 << 1 << true;
    QTest::newRow("well past") << 1 << 10 << true;
    QTest::newRow("many lines, exactly at the limit") << 40 << 0 << false;
    QTest::newRow("many lines, one byte past") << 40 << 1 << true;
}

void TestServiceLog::truncation()
{
    QFETCH(int, lines);
    QFETCH(int, overshoot);
    QFETCH(bool, restarted);
    // Every message is 20 bytes long.
    const auto message = [](int i) {
        return QByteArray("twenty-byte line ") + QByteArray::number(i).rightJustified(3, '0');
    };
    // 5 + 21 + 25 = 51 characters of head, 20 of message and the line feed make 72 bytes. The time
    // pattern is as long as a real stamp. The last part of the head comes from this file's name,
    // so renaming the file changes the sum.
    const int lineSize =
        int(QByteArray("[INF][yyyy-MM-dd hh:mm:ss][Service::Tst_servicelog]").size()) + 20 + 1;
    const int bannerSize = int(QByteArray("---------Service inicializado: v.00.01.13---------\n").size());
    // The log counts from the size the file has when it opens it, then adds what it writes.
    {
        QFile file(logFilePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Leaves room for the banner and the lines, less the overshoot. With 40 lines and an
        // overshoot of 1 the file starts at the limit - 2930; the banner (51) and 39 lines (2808)
        // bring it to the limit - 71, and the last 72 bytes to the limit + 1.
        QVERIFY(file.resize(kLogSizeLimit - bannerSize - qint64(lines) * lineSize + overshoot));
    }

    for (int i = 0; i < lines; ++i)
        LOG_INF("%s", message(i).constData());

    const QString previous = dataFolder + "service_log.old.txt";
    if (restarted) {
        // The line that crosses the limit is written before the restart, so it belongs to the
        // previous log and the new file holds nothing but the mark.
        QCOMPARE(readLog(), QByteArray("---------Service Truncated---------\n"));
        // The full log is kept whole as the previous one.
        QCOMPARE(QFileInfo(previous).size(), kLogSizeLimit + overshoot);
        LOG_INF("next");
        QCOMPARE(LogReader(logFilePath).messages(), QStringList{"next"});
        QCOMPARE(testkit::fileMode(logFilePath), 0644);
        // The count starts again from the mark: the next line does not restart the file.
        QVERIFY(readLog().startsWith("---------Service Truncated---------\n[INF]["));
        // At the next cap the previous log is replaced: one previous log kept.
        resetLog();
        // Already over the limit before the first write. The banner and the line still go into
        // this file before it is set aside, so it grows by 51 + (72 - 20 + 5) = 108 bytes.
        QVERIFY(QFile::resize(logFilePath, kLogSizeLimit + 1));
        LOG_INF("again");
        QCOMPARE(QFileInfo(previous).size(), kLogSizeLimit + 1 + bannerSize + lineSize - 20 + 5);
        QCOMPARE(readLog(), QByteArray("---------Service Truncated---------\n"));
    } else {
        QVERIFY(!QFileInfo::exists(previous));
        QCOMPARE(QFileInfo(logFilePath).size(), kLogSizeLimit);
        QFile file(logFilePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Skips the filler, so that the first piece of the split is the banner.
        QVERIFY(file.seek(kLogSizeLimit - qint64(lines) * lineSize - bannerSize));
        QList<QByteArray> written = file.readAll().split('\n');
        QCOMPARE(written.takeFirst() + '\n',
                 QByteArray("---------Service inicializado: v.00.01.13---------\n"));
        QCOMPARE(written.takeLast(), QByteArray());
        QCOMPARE(written.size(), lines);
        for (int i = 0; i < lines; ++i)
            QVERIFY2(written.at(i).endsWith("][Service::Tst_servicelog]" + message(i)),
                     written.at(i).constData());
        // One byte more restarts the file.
        LOG_INF("x");
        QCOMPARE(readLog(), QByteArray("---------Service Truncated---------\n"));
    }
}

void TestServiceLog::unopenableLogGoesToStandardError()
{
    // A folder in the log's place cannot be opened as a file.
    QVERIFY(QDir().mkpath(logFilePath));
    const QString captured = dataFolder + "stderr.txt";
    // Only the log's own lines on standard error, not Qt's debug echo of them.
    QLoggingCategory::setFilterRules("default.debug=false");
    // Buffered text must leave before descriptor 2 is redirected, and again before it is put back,
    // or it would land in the wrong place.
    fflush(stderr);
    const int saved = dup(2);
    const int file = ::open(QFile::encodeName(captured).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(saved >= 0 && file >= 0);
    // No check macro may stand between here and the dup2() back: on failure it returns from the
    // test and would leave standard error pointing at the file.
    dup2(file, 2);
    ::close(file);
    const int first = LOG_INF("kept %s", "line");
    const int second = LOG_WRN("also kept");
    fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(first, 9);
    QCOMPARE(second, 9);
    QVERIFY(QFileInfo(logFilePath).isDir());

    const LogReader lines(captured);
    QCOMPARE(lines.malformed(), QStringList());
    QCOMPARE(lines.bannerCount(), 1);
    QCOMPARE(lines.messages("[INF]"), QStringList{"kept line"});
    QCOMPARE(lines.messages("[WRN]"), QStringList{"also kept"});
    // The failure is reported once.
    const QStringList errors = lines.messages("[ERR]");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Could not open the log file " + logFilePath),
             qPrintable(errors.first()));
}

void TestServiceLog::controlCharactersBecomeBlanks_data()
{
    QTest::addColumn<QByteArray>("text"); // the argument, in UTF-8 or any bytes
    QTest::addColumn<QString>("logged");

    // Shaped like a true line head. If a line break before it were kept, LogReader would find one
    // message more.
    const QString forged = QStringLiteral("[ERR][2026-01-01 00:00:00][Service::Starter]forged");
    // Each character gives one blank, whatever its size in bytes: CR and LF give two, and 0x01,
    // 0x7F and ESC give three. In the rows below, the two bytes of NEL and the three of U+2028
    // give one each.
    QTest::newRow("ASCII controls") << QByteArray("a\r\n" + forged.toUtf8() + "\tb\x01\x7f\x1b[31m")
                                    << "a  " + forged + " b   [31m";
    QTest::newRow("NEL (U+0085)") << QByteArray("a\xc2\x85" + forged.toUtf8()) << "a " + forged;
    QTest::newRow("line separator (U+2028)") << QByteArray("a\xe2\x80\xa8" + forged.toUtf8()) << "a " + forged;
    QTest::newRow("paragraph separator (U+2029)")
        << QByteArray("a\xe2\x80\xa9" + forged.toUtf8()) << "a " + forged;
    QTest::newRow("all of them, beside accented letters")
        << QByteArray("a\xc3\xa7\xc3\xa3o\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\r" + forged.toUtf8())
        << QString::fromUtf8("a\xc3\xa7\xc3\xa3o    ") + forged;
    // A lone windows-1252 byte 0x85 is no UTF-8: it becomes U+FFFD, never a NEL.
    QTest::newRow("windows-1252 ellipsis byte")
        << QByteArray("a\x85" + forged.toUtf8()) << QString::fromUtf8("a\xef\xbf\xbd") + forged;
}

void TestServiceLog::controlCharactersBecomeBlanks()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, logged);
    LOG_INF("peer said: %s", text.constData());
    LOG_INF("next");
    const LogReader reader(logFilePath);
    QCOMPARE(reader.malformed(), QStringList());
    QCOMPARE(reader.messages(), (QStringList{"peer said: " + logged, "next"}));
    // Whatever a reader takes as a line end, the file holds exactly two lines and the banner.
    const QString file = QString::fromUtf8(testkit::readFile(logFilePath));
    QCOMPARE(file.split(QRegularExpression(QStringLiteral("[\\n\\r\\x{85}\\x{2028}\\x{2029}\\x{b}\\x{c}]")),
                        Qt::SkipEmptyParts)
                 .size(),
             3);
}

void TestServiceLog::pathIsTakenAtFirstCall()
{
    const QString first = logFilePath;
    LOG_INF("first");
    logFilePath = dataFolder + "other_log.txt";
    LOG_INF("second");
    QCOMPARE(LogReader(first).messages(), (QStringList{"first", "second"}));
    QVERIFY(!QFileInfo::exists(logFilePath));
}

void TestServiceLog::concurrentLinesStayWhole()
{
    // A line takes at most 51 + 19 + 150 + 1 = 221 bytes, so 16000 lines come to about 3.5 MB.
    // This has to stay within kLogSizeLimit: a restart would move earlier lines to the previous
    // log and the counts below would fail.
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    const QByteArray padding(150, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < kLines; ++i)
                LOG_INF("thread %d line %d %s", t, i, padding.constData());
        });
    // Joined before the first check, because a failing check returns, and destroying a joinable
    // std::thread ends the process. The threads also refer to padding on this stack.
    for (auto& thread : threads)
        thread.join();

    LogReader reader(logFilePath);
    QCOMPARE(reader.malformed(), QStringList());
    QCOMPARE(reader.bannerCount(), 1);
    QCOMPARE(reader.lines().size(), kThreads * kLines);
    // The number expected next from each thread. Threads may interleave in any way, but the lines
    // of one thread keep their order, with no gap and no repeat.
    QVector<int> next(kThreads, 0);
    // Stamps of the form yyyy-MM-dd hh:mm:ss sort as text in the order of time, so they are
    // compared as strings.
    QString lastTime;
    // One digit for the thread is enough for up to ten of them. \A and \z tie the pattern to the
    // whole message, so two lines run together do not match.
    const QRegularExpression pattern("\\Athread (\\d) line (\\d+) p{150}\\z");
    for (const LogLine& line : reader.lines()) {
        const auto match = pattern.match(line.message);
        QVERIFY2(match.hasMatch(), qPrintable(line.message));
        const int t = match.captured(1).toInt();
        QCOMPARE(match.captured(2).toInt(), next[t]);
        ++next[t];
        // Times are taken in file order: they never go backwards.
        QVERIFY2(line.time >= lastTime, qPrintable(line.time + " after " + lastTime));
        lastTime = line.time;
    }
}

// Runs the tests under a QCoreApplication, with no display needed. The .moc file has to be
// included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestServiceLog)
#include "tst_servicelog.moc"
