/*
 * Exercises path setup, string conversions, text validators, JSON and XML helpers, and crash-proof
 * file writing. Many tests are table-driven: a slot ending in `_data` fills rows, and the slot of
 * the same name without the ending runs once for each row. Slots that work on files call
 * ::initFilePaths() first, because it sets the path globals such as dataFolder and logFilePath,
 * and then read results back from disk or through LogReader. Several slots share their name with
 * the function under test, so those calls need the leading `::` to reach the function instead of
 * the slot itself. Failures are provoked through a process-wide file-size limit or the sync hooks,
 * and both must be put back before the next test runs.
 */
#include "filesync.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/resource.h>

using testkit::LogReader;

// The base is built with EnterFolder, and the slots that need paths call ::initFilePaths()
// themselves. This leaves a test free to prepare the disk or the environment before that call, as
// the first two tests do.
class TestUtil : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestUtil() : DataFolderTest(EnterFolder) {}

private slots:
    void initFilePaths_data();
    void initFilePaths();
    void initFilePathsWithoutDataFolder();

    void toCStringGivesEachCallItsOwnBuffer();
    void toNarrowString();
    void fromDeviceBytes_data();
    void fromDeviceBytes();

    void isCnpjOrCpf_data();
    void isCnpjOrCpf();
    void isIpAddress_data();
    void isIpAddress();
    void isReceiptKey_data();
    void isReceiptKey();

    void compactJson_data();
    void compactJson();

    void xmlAttributeValue_data();
    void xmlAttributeValue();

    void writeDataFileReplacesContent();
    void writeFileAtomicKeepsOldFileOnFailure();
    void writeFileAtomicTellsWhatIsInForce_data();
    void writeFileAtomicTellsWhatIsInForce();
    void writeFileAtomicSetsPermissions();
    void writeFileUnderFreeNameReplacesNone();
    void atomicFileBatch_data();
    void atomicFileBatch();
};

// Used both to build the folders that exist before a start and to check those that exist after it.
// A name added here must also be created by ::initFilePaths(), or the isDir() check in the test
// fails.
static const QStringList kReceiptFolders = {"New", "Pending", "ResultsSent", "ResultsToSend", "DataToSend"};

void TestUtil::initFilePaths_data()
{
    QTest::addColumn<QStringList>("existing"); // folders under the app-data folder before the start
    QTest::addColumn<QStringList>("expectedLines");

    // The lambda puts the parent path before each name, so "New" becomes "Quillmark/Cupons/New";
    // with the two parents the list holds seven folders.
    const QStringList all = QStringList{"Quillmark", "Quillmark/Cupons"} + [] {
        QStringList l;
        for (const QString& f : kReceiptFolders)
            l << "Quillmark/Cupons/" + f;
        return l;
    }();
    QStringList withoutPending = all;
    withoutPending.removeAll("Quillmark/Cupons/Pending");

    QTest::newRow("first start") << QStringList()
                                 << QStringList{"Base directory doesn't exist, creating one.",
                                                "Cupons directory doesn't exist, creating one."};
    QTest::newRow("later start") << all << QStringList();
    // A single receipt folder that is gone comes back without a log line. Only creating the base
    // folder or Cupons is reported, which is why the first start expects two lines and not seven.
    QTest::newRow("Pending deleted") << withoutPending << QStringList();
    QTest::newRow("Cupons missing") << QStringList{"Quillmark"}
                                    << QStringList{"Cupons directory doesn't exist, creating one."};
}

void TestUtil::initFilePaths()
{
    QFETCH(QStringList, existing);
    QFETCH(QStringList, expectedLines);
    QDir appData(m_data->appData());
    for (const QString& folder : existing)
        QVERIFY(appData.mkpath(folder));

    ::initFilePaths();

    // File names are appended to this text with no slash between, so dataFolder has to end in a
    // separator.
    const QString root = m_data->dataFolder();
    QCOMPARE(dataFolder, root);
    QCOMPARE(logFilePath, root + "service_log.txt");
    QCOMPARE(configFilePath, root + "settingsConfig.ini");
    QCOMPARE(mqttSettingsFilePath, root + "settingsMQTT.ini");
    QCOMPARE(socketFilePath, root + "settingsSocket.ini");
    QCOMPARE(mfeSettingsFilePath, root + "mfe.ini");
    QCOMPARE(newFolder, root + "Cupons/New");
    QCOMPARE(pendingFolder, root + "Cupons/Pending");
    QCOMPARE(resultsSentFolder, root + "Cupons/ResultsSent");
    QCOMPARE(resultsToSendFolder, root + "Cupons/ResultsToSend");
    QCOMPARE(dataToSendFolder, root + "Cupons/DataToSend");
    for (const QString& folder : kReceiptFolders)
        QVERIFY2(QFileInfo(root + "Cupons/" + folder).isDir(), qPrintable(folder));

    // A marker written after the start. In the rows that expect no lines the log would otherwise
    // hold no message, and comparing with the marker as the last entry also shows that nothing
    // else was logged around it.
    LOG_INF("after start");
    LogReader log(logFilePath);
    QCOMPARE(log.bannerCount(), 1);
    QCOMPARE(log.messages(), expectedLines + QStringList{"after start"});
    // The marker is skipped because it is logged from this test; the lines of the start itself
    // must name "Util" as their source.
    for (const auto& line : log.lines())
        if (line.message != "after start")
            QCOMPARE(line.source, QStringLiteral("Util"));
}

void TestUtil::initFilePathsWithoutDataFolder()
{
    // Names a folder that does not exist. The start must not create it, so dataFolder stays empty
    // and the paths shrink to bare names, relative to the working directory.
    qputenv("ORVANE_COMMON_APPDATA", (m_data->appData() + "/absent").toUtf8());

    ::initFilePaths();

    QCOMPARE(dataFolder, QString());
    QCOMPARE(configFilePath, QStringLiteral("settingsConfig.ini"));
    QCOMPARE(pendingFolder, QStringLiteral("Pending"));
    QVERIFY(!QFileInfo::exists(m_data->appData() + "/absent"));
    // The log has fallen back to the working directory.
    LogReader log(QDir::current().filePath("service_log.txt"));
    QCOMPARE(log.messages("[ERR]"), QStringList{"Could not locate writtable folder"});
}

void TestUtil::toCStringGivesEachCallItsOwnBuffer()
{
    ::initFilePaths();
    // Both results are arguments of one call, so both buffers must still be intact when the line
    // is formatted. With one shared buffer the second conversion would overwrite the first and the
    // log would show the same word twice.
    LOG_INF("%s|%s", toCString(QStringLiteral("primeiro")).constData(),
            toCString(QStringLiteral("ação")).constData());
    QCOMPARE(LogReader(logFilePath).messages().last(), QStringLiteral("primeiro|ação"));
    // A null string still has to give a readable buffer that starts with the terminator, since
    // callers hand constData() straight to "%s".
    QCOMPARE(toCString(QString()).constData()[0], '\0');
}

void TestUtil::toNarrowString()
{
    // Starts with old text so that the empty input proves the output is replaced and not appended
    // to or left alone.
    std::string out = "old";
    QVERIFY(::toNarrowString(out, u"", 0));
    QCOMPARE(out, std::string());
    QVERIFY(::toNarrowString(out, u"Orvane Service", 0));
    QCOMPARE(out, std::string("Orvane Service"));
    // In windows-1252 each of these letters is one byte, ç being E7 and ã being E3, so four
    // characters give four bytes; UTF-8 would give six.
    QVERIFY(::toNarrowString(out, u"ação", 1252));
    QCOMPARE(out, std::string("a\xe7\xe3o"));
    QCOMPARE(toWideString("abc"), std::u16string(u"abc"));
}

void TestUtil::fromDeviceBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ASCII") << QByteArray("10000|OK\r\n") << QStringLiteral("10000|OK\r\n");
    QTest::newRow("UTF-8") << QByteArray("Aten\xc3\xa7\xc3\xa3o \xe2\x82\xac")
                           << QString::fromUtf8("Atenção €");
    // Byte 80 is the euro sign and 93 and 94 are curly quotes in windows-1252, whereas Latin-1 has
    // control characters there, so this row tells the two apart. When editing such literals,
    // remember that a hex escape swallows every hex digit after it.
    QTest::newRow("windows-1252") << QByteArray("Aten\xe7\xe3o \x80 \x93x\x94 EST\xc1TICO")
                                  << QString::fromUtf8("Atenção € “x” ESTÁTICO");
    // One stray byte makes the whole answer windows-1252, as the library wrote it.
    QTest::newRow("UTF-8 look-alike with a stray byte")
        << QByteArray("\xc3\xa7 \xe7") << QString::fromUtf8("Ã§ ç");
    // C3 opens a two-byte UTF-8 sequence, but the text ends there. The input is therefore not
    // valid UTF-8 and the byte is read as windows-1252, where it is Ã.
    QTest::newRow("sequence cut at the end") << QByteArray("ESTADO \xc3") << QString::fromUtf8("ESTADO Ã");
    // C0 AF would be a two-byte spelling of "/", which UTF-8 forbids. A lenient decoder would
    // return the slash; here both bytes are read as windows-1252.
    QTest::newRow("overlong form") << QByteArray("\xc0\xaf") << QString::fromUtf8("À¯");
    // Windows-1252 assigns no character to 81, so the byte passes through as the code point of the
    // same value and is neither dropped nor replaced.
    QTest::newRow("unassigned byte") << QByteArray("a\x81") << QStringLiteral("a") + QChar(0x81);
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestUtil::fromDeviceBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QCOMPARE(::fromDeviceBytes(bytes), expected);
}

void TestUtil::isCnpjOrCpf_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // The accepted shapes are 14 digits grouped 2.3.3/4-2 and 11 digits grouped 3.3.3-2. Each
    // separator may be left out on its own, but another character in its place is refused, as the
    // rows with a space and a slash show.
    QTest::newRow("CNPJ formatted") << "12.345.678/0001-95" << true;
    QTest::newRow("CNPJ digits") << "12345678000195" << true;
    QTest::newRow("CNPJ some separators") << "12.345678/000195" << true;
    QTest::newRow("CPF formatted") << "123.456.789-09" << true;
    QTest::newRow("CPF digits") << "12345678909" << true;
    QTest::newRow("CPF some separators") << "123456.789-09" << true;
    QTest::newRow("13 digits") << "1234567800019" << false;
    QTest::newRow("CNPJ last group short") << "12.345.678/0001-9" << false;
    QTest::newRow("CNPJ with space") << "12.345.678 0001-95" << false;
    QTest::newRow("CPF with slash") << "123.456.789/09" << false;
    QTest::newRow("empty") << "" << false;
    // This row and the next hold a complete number with one extra letter, so a pattern that is not
    // tied to both ends of the text would wrongly accept them.
    QTest::newRow("trailing text") << "12345678000195x" << false;
    QTest::newRow("leading text") << "x12345678909" << false;
}

void TestUtil::isCnpjOrCpf()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(::isCnpjOrCpf(text), valid);
}

void TestUtil::isIpAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "192.168.0.10" << true;
    QTest::newRow("short groups") << "1.2.3.4" << true;
    // The check looks at shape alone: four groups of one to three digits. So 999 passes, while
    // 1000 fails for having four digits and not for its value.
    QTest::newRow("out of range accepted") << "999.999.999.999" << true;
    QTest::newRow("three groups") << "10.0.1" << false;
    QTest::newRow("five groups") << "10.0.0.1.5" << false;
    QTest::newRow("four digits") << "10.0.0.1000" << false;
    QTest::newRow("trailing space") << "10.0.0.1 " << false;
    QTest::newRow("IPv6") << "::1" << false;
    QTest::newRow("empty") << "" << false;
}

void TestUtil::isIpAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(::isIpAddress(text), valid);
}

void TestUtil::isReceiptKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("valid");
    // Exactly 44 digits, the length a key needs after its prefix; the next rows step to 43 and 45
    // around it.
    const QString digits = "35170108723218000186599000040190000241114257";
    QTest::newRow("key") << "CFe" + digits << true;
    QTest::newRow("43 digits") << "CFe" + digits.left(43) << false;
    QTest::newRow("45 digits") << "CFe" + digits + "1" << false;
    QTest::newRow("lower prefix") << "cfe" + digits << false;
    // Forty digits and four other characters keep the total at 44, so a length check alone would
    // let this path fragment through.
    QTest::newRow("path") << "CFe" + digits.left(40) + "/../" << false;
    // In a regular expression `$` also matches just before a final newline, so a pattern anchored
    // that way would accept this text.
    QTest::newRow("trailing newline") << "CFe" + digits + "\n" << false;
    // U+0663 is the Arabic-Indic digit three. QChar::isDigit() and Unicode-aware patterns count it
    // as a digit, but a key may hold ASCII digits only.
    QTest::newRow("a digit of another script") << "CFe" + digits.left(43) + QChar(0x0663) << false;
    QTest::newRow("empty") << "" << false;
}

void TestUtil::isReceiptKey()
{
    QFETCH(QString, key);
    QFETCH(bool, valid);
    QCOMPARE(::isReceiptKey(key), valid);
}

void TestUtil::compactJson_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("indented") << "{\n    \"A\": 1,\n    \"B\": [\n        2,\n        3\n    ]\n}\n"
                              << "{\"A\":1,\"B\":[2,3]}";
    QTest::newRow("space in value kept") << "{ \"MSG\": \"Em operação normal\" }"
                                         << "{\"MSG\":\"Em operação normal\"}";
    // Being inside a string protects the plain space of the row above, but not a raw tab.
    QTest::newRow("tab in value removed") << "{\"A\": \"x\ty\"}"
                                          << "{\"A\":\"xy\"}";
    // The escaped quotes must not end the string. If they did, the space between a and b would
    // count as outside and be lost.
    QTest::newRow("escaped quote keeps string") << "{\"MSG\": \"Erro \\\"a b\\\" c\", \"B\": 1}"
                                                << "{\"MSG\":\"Erro \\\"a b\\\" c\",\"B\":1}";
    // Here the backslash before the quote is itself escaped, so the quote does close the string
    // and the space before the comma goes. A scanner that looks just one character back would take
    // the string as still open.
    QTest::newRow("escaped backslash ends string") << "{\"P\": \"C:\\\\\" , \"Q\": \"d e\"}"
                                                   << "{\"P\":\"C:\\\\\",\"Q\":\"d e\"}";
    // U+00A0 and U+2003 are not white space to the JSON grammar, yet outside strings they are
    // removed like ordinary spaces.
    QTest::newRow("unicode spaces outside") << QString("{\"A\":") + QChar(0x00A0) + QChar(0x2003) + "1}"
                                            << "{\"A\":1}";
    QTest::newRow("empty") << ""
                           << "";
}

void TestUtil::compactJson()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(::compactJson(input), expected);
}

void TestUtil::xmlAttributeValue_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const QString key = "CFe35170108723218000186599000040190000241114257";
    QTest::newRow("receipt id") << "Id"
                                << "<CFe><infCFe Id=\"" + key + "\" versao=\"0.07\"><ide>" << key;
    // No space follows the value here, so the `>` of the tag has to end it.
    QTest::newRow("last attribute") << "chCanc"
                                    << "<infCFe chCanc=\"" + key + "\"><ide>" << key;
    QTest::newRow("cut at space") << "Id"
                                  << "<a Id=\"x y\">"
                                  << "x";
    QTest::newRow("cut at bar") << "Id"
                                << "<a Id=x|y>"
                                << "x";
    // A quote does not end the value: reading goes on to the `>` and the quotes are dropped, which
    // turns \"a\"b\" into ab.
    QTest::newRow("quotes removed inside") << "Id"
                                           << "<a Id=\"a\"b\">"
                                           << "ab";
    // The name must be followed directly by the equals sign, so the search passes over IdX and
    // goes on to the real attribute.
    QTest::newRow("longer name not taken") << "Id"
                                           << "<a IdX=\"no\" Id=\"yes\">"
                                           << "yes";
    QTest::newRow("absent") << "Id"
                            << "<a versao=\"0.07\">"
                            << "";
    // The text stops right after the equals sign; the result is empty and nothing past the end may
    // be read.
    QTest::newRow("empty value at end") << "Id"
                                        << "<a Id="
                                        << "";
}

void TestUtil::xmlAttributeValue()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(::xmlAttributeValue(name, text), expected);
}

void TestUtil::writeDataFileReplacesContent()
{
    ::initFilePaths();
    writeDataFile("xml-err-20260101120000.xml", "<primeiro conteúdo mais longo/>");
    // The second text is shorter than the first on purpose: if the file were not cut to the new
    // length, the tail of the old text would remain behind it.
    writeDataFile("xml-err-20260101120000.xml", "<novo/>");
    QFile file(dataFolder + "xml-err-20260101120000.xml");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("<novo/>"));
}

void TestUtil::atomicFileBatch_data()
{
    QTest::addColumn<bool>("flushFails");
    QTest::newRow("flushed once, all in place") << false;
    // A failing disk: nothing takes its name, every earlier content stays.
    QTest::newRow("the flush fails") << true;
}

void TestUtil::atomicFileBatch()
{
    QFETCH(bool, flushFails);
    ::initFilePaths();
    const QString folder = dataFolder + "batch";
    QVERIFY(QDir().mkpath(folder));
    // The three targets start out differently: a has content, b does not exist, and c is a folder
    // with something in it, which a file cannot be renamed over.
    QVERIFY(writeFileAtomic(folder + "/a", "old a"));
    // A folder in its place: this one cannot be put in place, the others can.
    QVERIFY(QDir().mkpath(folder + "/c/inside"));
    // Another file of the same disk with data waiting: not the batch's to flush.
    QFile other(dataFolder + "other");
    QVERIFY(other.open(QIODevice::WriteOnly));
    QVERIFY(other.write("not the batch's") > 0);
    QVERIFY(other.flush());
    QStringList syncedFiles;
    QStringList syncedFolders;
    // The observer holds references to the two lists, so it must be removed before they go. The
    // guard below is declared after them and is therefore destroyed first, also when a failed
    // check returns early.
    observeSyncsForTesting([&](SyncKind kind, const QString& path) {
        (kind == SyncKind::FileData ? syncedFiles : syncedFolders) << path;
    });
    failSyncsForTesting(SyncKind::FileData, flushFails ? EIO : 0);
    const auto restore = qScopeGuard([] {
        failSyncsForTesting(SyncKind::FileData, 0);
        observeSyncsForTesting({});
    });
    QVector<QPair<QString, QString>> failed;
    {
        // The inner block ends the batch's life before the folder is examined, so the check for
        // leftovers covers its destructor too.
        AtomicFileBatch batch;
        QString reason;
        QVERIFY(batch.add(folder + "/a", "new a", QFileDevice::ReadOwner | QFileDevice::WriteOwner, &reason));
        QVERIFY(batch.add(folder + "/b", "new b", kReadableByAll, &reason));
        QVERIFY(batch.add(folder + "/c", "new c", kReadableByAll, &reason));
        // The parent folder is missing, so this entry is refused at once with a reason. The batch
        // stays usable, and d does not turn up among the failures of the commit.
        QVERIFY(!batch.add(dataFolder + "missing/d", "new d", kReadableByAll, &reason));
        QVERIFY(!reason.isEmpty());
        // Nothing in place before the commit.
        QCOMPARE(testkit::readFile(folder + "/a"), QByteArray("old a"));
        QVERIFY(!QFile::exists(folder + "/b"));
        failed = batch.commit();
    }
    QStringList failedPaths;
    for (const auto& file : failed)
        failedPaths << file.first;
    // Failures come in the order of adding. A failed flush stops all three files; otherwise just c
    // fails, at its rename, and does not hold back the others.
    const QStringList expectedFailures =
        flushFails ? QStringList{folder + "/a", folder + "/b", folder + "/c"} : QStringList{folder + "/c"};
    QCOMPARE(failedPaths, expectedFailures);
    QCOMPARE(testkit::readFile(folder + "/a"), QByteArray(flushFails ? "old a" : "new a"));
    QCOMPARE(QFile::exists(folder + "/b"), !flushFails);
    if (!flushFails) {
        QCOMPARE(testkit::readFile(folder + "/b"), QByteArray("new b"));
        QCOMPARE(testkit::fileMode(folder + "/a"), 0600);
        QCOMPARE(testkit::fileMode(folder + "/b"), 0644);
    }
    // No temporary file left behind either way.
    const QStringList left = flushFails ? QStringList{"a", "c"} : QStringList{"a", "b", "c"};
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), left);
    // Only what the batch wrote was flushed: each of its three files once
    // (its temporary file beside its target), then its folder once.
    QCOMPARE(syncedFiles.size(), 3);
    QCOMPARE(QSet<QString>(syncedFiles.begin(), syncedFiles.end()).size(), 3);
    // The hook reports the files by canonical path, so a plain comparison would fail where the
    // data folder lies behind a symbolic link.
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    for (const QString& path : qAsConst(syncedFiles)) {
        QCOMPARE(QFileInfo(path).path(), canonicalFolder);
        // The data must be flushed under the temporary name, that is before the rename, or a crash
        // could leave the final name on incomplete content.
        QVERIFY2(!QStringList({"a", "b", "c"}).contains(QFileInfo(path).fileName()), qPrintable(path));
    }
    // The folder is synced to make the renames last; when no file was renamed there is nothing to
    // sync.
    QCOMPARE(syncedFolders, flushFails ? QStringList() : QStringList{folder});
}

void TestUtil::writeFileAtomicKeepsOldFileOnFailure()
{
    ::initFilePaths();
    const QString path = dataFolder + "kept.ini";
    QVERIFY(writeFileAtomic(path, "old"));

    // A file-size limit makes the write fail as a full disk would, whatever the rights.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the code under test can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Lowers the soft limit alone, to 1 MiB against 2 MiB of data. The hard limit stays, so the
    // old value can be restored without special rights.
    small.rlim_cur = 1 << 20;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Kept in a variable and checked later, because a failing QVERIFY returns at once and would
    // leave the limit in force for the tests that follow.
    const bool written = bool(writeFileAtomic(path, QByteArray(2 << 20, 'n')));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!written);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("old"));
    // Lists every file in the folder, so a temporary file left by the failed write would show up
    // here.
    QCOMPARE(QDir(dataFolder).entryList(QDir::Files), (QStringList{"kept.ini", "service_log.txt"}));
    QVERIFY(LogReader(logFilePath).messages("[ERR]").value(0).startsWith("Could not write " + path));
}

// A file renamed into place is in force even when its folder cannot be synced;
// only a failure before the rename leaves the previous content.
void TestUtil::writeFileAtomicTellsWhatIsInForce_data()
{
    QTest::addColumn<int>("failingKind");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    // The value -1 stands for no failing sync; the other rows carry the enum value as an int.
    QTest::newRow("all synced") << -1 << int(WriteOutcome::Written) << QByteArray("new") << QString();
    QTest::newRow("data sync fails") << int(SyncKind::FileData) << int(WriteOutcome::NotWritten)
                                     << QByteArray("old") << QString("Could not write ");
    QTest::newRow("folder sync fails") << int(SyncKind::Folder) << int(WriteOutcome::WrittenFolderNotSynced)
                                       << QByteArray("new") << QString("%1 was written, but its folder could not be synced");
}

void TestUtil::writeFileAtomicTellsWhatIsInForce()
{
    QFETCH(int, failingKind);
    QFETCH(int, outcome);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    ::initFilePaths();
    const QString path = dataFolder + "inforce.ini";
    QVERIFY(writeFileAtomic(path, "old"));

    if (failingKind >= 0)
        failSyncsForTesting(SyncKind(failingKind), EIO);
    const auto restore = qScopeGuard([failingKind] {
        if (failingKind >= 0)
            failSyncsForTesting(SyncKind(failingKind), 0);
    });
    const WriteResult result = writeFileAtomic(path, "new");

    QCOMPARE(int(result.outcome), outcome);
    // The result converts to true even when the folder sync failed, because the new content is in
    // force. Callers that care about the difference must look at outcome.
    QCOMPARE(bool(result), outcome != int(WriteOutcome::NotWritten));
    QCOMPARE(testkit::readFile(path), content);
    QCOMPARE(QDir(dataFolder).entryList(QDir::Files), (QStringList{"inforce.ini", "service_log.txt"}));
    const QStringList errors = LogReader(logFilePath).messages("[ERR]");
    if (error.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    } else {
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(error.contains("%1") ? error.arg(path) : error),
                 qPrintable(errors.first()));
    }
}

void TestUtil::writeFileAtomicSetsPermissions()
{
    ::initFilePaths();
    const QString path = dataFolder + "secret.ini";
    const auto othersMayRead = QFileDevice::ReadGroup | QFileDevice::ReadOther;
    QVERIFY(writeFileAtomic(path, "x", kOwnerOnly));
    QVERIFY(!(QFile::permissions(path) & othersMayRead));
    // The second write replaces an existing file. Since a new file takes the name, the permissions
    // have to be set again and cannot be assumed to carry over.
    QVERIFY(writeFileAtomic(path, "y", kOwnerOnly));
    QVERIFY(!(QFile::permissions(path) & othersMayRead));
}

void TestUtil::writeFileUnderFreeNameReplacesNone()
{
    ::initFilePaths();
    const auto nameFor = [](int n) { return newFolder + QStringLiteral("/answer-%1.sat").arg(n); };
    testkit::writeFile(nameFor(0), "first");
    testkit::writeFile(nameFor(1), "second");

    QString path;
    QString error;
    // Three tries mean the numbers 0, 1 and 2. The first two names are taken, so the text lands in
    // answer-2.sat.
    QVERIFY(writeFileUnderFreeName(nameFor, 3, "third", kReadableByAll, &path, &error));
    QCOMPARE(path, nameFor(2));
    QCOMPARE(testkit::readFile(nameFor(0)), QByteArray("first"));
    QCOMPARE(testkit::readFile(nameFor(1)), QByteArray("second"));
    QCOMPARE(testkit::readFile(nameFor(2)), QByteArray("third"));
    QCOMPARE(testkit::fileMode(nameFor(2)), 0644);

    // Every name taken: nothing is written, nothing left behind.
    QVERIFY(!writeFileUnderFreeName(nameFor, 3, "fourth", kReadableByAll, &path, &error));
    // The path still held answer-2.sat from the call before, so a failure has to clear it.
    QCOMPARE(path, QString());
    QCOMPARE(error, QStringLiteral("no free name"));
    // Hidden files are listed as well, so that a temporary file whose name starts with a dot would
    // be noticed.
    QCOMPARE(QDir(newFolder).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"answer-0.sat", "answer-1.sat", "answer-2.sat"}));
}

// Runs without a GUI application, so no display is needed. The moc include below is required
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestUtil)
#include "tst_util.moc"
