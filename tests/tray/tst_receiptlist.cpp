// The receipt list: the quoted-key scanner, the start-up load over fixture result
// folders (twins across and within folders, broken files that never replace a good
// entry, cancelled 2), results of one second told apart by when they were written,
// whatever the listing order, the entry of a receipt update, the table's three
// lists, and a folder of 10,000 result files.
#include "receiptlist.h"
#include "sefazreturntext.h"
#include "traykit.h"

#include <QtTest>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

using namespace quillmark;

namespace {

// "CFe" and an access key whose receipt number (nCF, digits 32 to 37) is `number`.
QString cupomKey(int number, char tail = '1')
{
    // The fixed part is 34 characters long, so the number fills the six characters from offset 34,
    // padded with zeros: 123 becomes "000123". Ascending numbers therefore give ascending keys,
    // which the ordering checks rely on. Six is only a minimum width, so a number above 999999
    // would lengthen the key and shift what follows.
    return "CFe3518101234567800019059900004019" + QString("%1").arg(number, 6, 10, QChar('0')) + "123" + tail;
}

// A result file's content as the service writes it: compact, keys ascending.
QByteArray result(const QString& key, int state, const QString& timestamp, int cancelled = 0)
{
    // The message holds a comma and braces, and the nested object comes before "STATE" and
    // "TIMESTAMP", so a loader that stopped at the first comma or brace would fail on ordinary
    // content. The chained arg() calls fill the lowest marker first, so their order has to follow
    // the numbers, not the order in the text.
    return QString("{\"CANCELLED\":%1,\"CFE_ID\":\"%2\",\"CNPJ\":\"12345678000190\","
                   "\"CREATION\":\"2018-10-10 09:00:00\",\"FOREIGN\":\"\",\"SAT\":\"900004019\","
                   "\"SEFAZSTATUS\":{\"MESSAGE\":\"Autorizado o uso, CF-e {ok}\",\"VALID\":1},"
                   "\"STATE\":%3,\"TIMESTAMP\":\"%4\"}")
        .arg(cancelled)
        .arg(key)
        .arg(state)
        .arg(timestamp)
        .toUtf8();
}

// The name repeats the state and the cancelled value of the content. Tests that need the two to
// disagree, or the name to be malformed, pass different values here or build the name by hand.
QString fileName(const QString& key, int state, int cancelled = 0)
{
    return QString("%1&%2&%3.json").arg(key).arg(state).arg(cancelled);
}

// One fixture file: "S" (ResultsSent) or "T" (ResultsToSend), its name, its content.
struct Fixture {
    // folderPath() takes "S" for ResultsSent and any other text for ResultsToSend, so a mistyped
    // letter lands in ResultsToSend without an error.
    QString folder;
    QString name;
    QByteArray content;
};

// One expected entry: "key state timestamp path cancelled" joined by tabs.
QString entryText(const CupomStatus& entry)
{
    return QStringList{entry.key, QString::number(entry.state), entry.timestamp, entry.path,
                       QString::number(entry.cancelled)}
        .join('\t');
}

// The fields must stay in the order used by entryText(), because the tests compare the two joined
// strings. A tab appears in none of the fixture values, so a difference in one field cannot be
// hidden by its neighbour.
QString expected(const QString& key, int state, const QString& timestamp, const QString& path,
                 int cancelled = 0)
{
    return QStringList{key, QString::number(state), timestamp, path, QString::number(cancelled)}.join('\t');
}

} // namespace

// QTest::addColumn and QFETCH carry the fixture list through the meta-type system, which has to
// know the type. The macro specialises a Qt template and so has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(QVector<Fixture>)

class TestReceiptList : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init() before each data row and cleanup() after it, also when the row failed.
    // Each row therefore starts in a fresh folder and no result file of one row can be loaded by
    // the next.
    void init() { m_folder = std::make_unique<traykit::TrayFolder>(); }
    void cleanup() { m_folder.reset(); }

    void scanner_data();
    void scanner();
    void load_data();
    void load();
    void loadWithoutDataFolder();
    void sameSecondLastWrittenWins_data();
    void sameSecondLastWrittenWins();
    void update_data();
    void update();
    void table_data();
    void table();
    void tenThousandFiles();

private:
    QString folderPath(const QString& which) const
    {
        // The two parts are joined without a separator, so dataFolder() has to end with a slash.
        return m_folder->dataFolder() + (which == "S" ? "Cupons/ResultsSent" : "Cupons/ResultsToSend");
    }

    std::unique_ptr<traykit::TrayFolder> m_folder;
};

void TestReceiptList::scanner_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("found");

    // The value runs from the colon after the key to the next comma or closing brace, so -1 is
    // ended by the brace here.
    QTest::newRow("number after another") << R"({"A":1,"STATE":-1})"
                                          << "STATE"
                                          << "-1" << true;
    // A comma ends the value even between quotes, so "x, y" gives x and the rest is lost. Quotes
    // are dropped from what is returned.
    QTest::newRow("string cut at comma") << R"({"STATE":"x, y"})"
                                         << "STATE"
                                         << "x" << true;
    // Without the key the returned text is a leftover of the input, not an empty string. A caller
    // has to look at the flag before it uses the value.
    QTest::newRow("missing key") << R"({"A":1})"
                                 << "STATE"
                                 << "{A:1" << false;
    QTest::newRow("empty text") << ""
                                << "STATE"
                                << "" << false;
    QTest::newRow("missing key, text ends with colon") << R"({"A":1,"B":)"
                                                       << "STATE"
                                                       << "" << false;
    // The text stops before a comma or brace, so the value counts as not found although all its
    // characters are returned. This is how a half-written file is told from a complete one. The
    // colon within the time does not end the value.
    QTest::newRow("no end") << R"({"STATE":"2018-10-10 10:1)"
                            << "STATE"
                            << "2018-10-10 10:1" << false;
    QTest::newRow("blanks trimmed") << "{ \"STATE\" : 100 ,\n\"X\":1}"
                                    << "STATE"
                                    << "100" << true;
    QTest::newRow("key case matters") << R"({"state":5})"
                                      << "STATE"
                                      << "{state:5" << false;
    // With a repeated key the first value counts: 1 is returned and 2 is not looked at.
    QTest::newRow("first of two") << R"({"STATE":1,"STATE":2})"
                                  << "STATE"
                                  << "1" << true;
    QTest::newRow("quoted key only") << R"({"SEFAZSTATUS":{"VALID":1},"STATE":7})"
                                     << "STATE"
                                     << "7" << true;
}

void TestReceiptList::scanner()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, found);

    // Starting from the opposite of the expected flag makes the test fail if the function leaves
    // the flag untouched in either case.
    bool wasFound = !found;
    QCOMPARE(extractQuotedValue(text, key, wasFound), value);
    QCOMPARE(wasFound, found);
}

void TestReceiptList::load_data()
{
    QTest::addColumn<QVector<Fixture>>("files");
    QTest::addColumn<QStringList>("entries"); // in key order
    QTest::addColumn<int>("errors");          // "[ERR]" lines

    const QString k1 = cupomKey(123);
    const QString k2 = cupomKey(124);
    const QString t1 = "2018-10-10 10:11:12";
    const QString t2 = "2018-10-10 10:11:13";
    // Dropping three bytes removes the last digit of the time, the closing quote and the brace,
    // which leaves "2018-10-10 10:11:1 with no end. The state is still readable and the time would
    // be the later one, so a loader that accepted the file would put 100 in place of the good
    // entry.
    const QByteArray cut = result(k1, 100, t2).left(result(k1, 100, t2).size() - 3);

    QTest::newRow("one file") << QVector<Fixture>{{"T", fileName(k1, -1), result(k1, -1, t1)}}
                              << QStringList{expected(k1, -1, t1, fileName(k1, -1))} << 0;
    QTest::newRow("cancelled 2") << QVector<Fixture>{{"S", fileName(k1, 100, 2), result(k1, 100, t1, 2)}}
                                 << QStringList{expected(k1, 100, t1, fileName(k1, 100, 2), 2)} << 0;
    // The content has no "CANCELLED" at all, so the 1 in the entry can only come from the last
    // part of the file name.
    QTest::newRow("cancelled only in the name")
        << QVector<Fixture>{{"T", fileName(k1, 100, 1), R"({"STATE":100,"TIMESTAMP":"2018-10-10 10:11:12"})"}}
        << QStringList{expected(k1, 100, t1, fileName(k1, 100, 1), 1)} << 0;
    QTest::newRow("later in ToSend wins") << QVector<Fixture>{{"S", fileName(k1, -1), result(k1, -1, t1)},
                                                              {"T", fileName(k1, 100), result(k1, 100, t2)}}
                                          << QStringList{expected(k1, 100, t2, fileName(k1, 100))} << 0;
    // The later time decides against both the folder and the state: an entry of -1 from
    // ResultsSent stays although ResultsToSend holds a 100 that is one second older.
    QTest::newRow("later in Sent wins") << QVector<Fixture>{{"S", fileName(k1, -1), result(k1, -1, t2)},
                                                            {"T", fileName(k1, 100), result(k1, 100, t1)}}
                                        << QStringList{expected(k1, -1, t2, fileName(k1, -1))} << 0;
    // load() writes the fixtures in list order, so the ResultsToSend file is also the one written
    // last, and it holds the verdict. The rules for files of one second are separated in
    // sameSecondLastWrittenWins(), where the writing times are set by hand.
    QTest::newRow("equal times: ToSend wins")
        << QVector<Fixture>{{"S", fileName(k1, -1), result(k1, -1, t1)},
                            {"T", fileName(k1, 100), result(k1, 100, t1)}}
        << QStringList{expected(k1, 100, t1, fileName(k1, 100))} << 0;
    // The listing order is the file system's: both name orders, the later time wins.
    QTest::newRow("one folder, later named higher")
        << QVector<Fixture>{{"T", fileName(k1, -1), result(k1, -1, t1)},
                            {"T", fileName(k1, 100), result(k1, 100, t2)}}
        << QStringList{expected(k1, 100, t2, fileName(k1, 100))} << 0;
    QTest::newRow("one folder, later named lower")
        << QVector<Fixture>{{"T", fileName(k1, -1), result(k1, -1, t2)},
                            {"T", fileName(k1, 100), result(k1, 100, t1)}}
        << QStringList{expected(k1, -1, t2, fileName(k1, -1))} << 0;
    // The higher key is written first and sits in the other folder, yet the entries come out
    // ascending, because the order is that of the map and not of the files.
    QTest::newRow("two receipts in key order")
        << QVector<Fixture>{{"T", fileName(k2, 100), result(k2, 100, t1)},
                            {"S", fileName(k1, 102), result(k1, 102, t2)}}
        << QStringList{expected(k1, 102, t2, fileName(k1, 102)), expected(k2, 100, t1, fileName(k2, 100))}
        << 0;
    QTest::newRow("cut file never replaces a good entry")
        << QVector<Fixture>{{"S", fileName(k1, -1), result(k1, -1, t1)}, {"T", fileName(k1, 100), cut}}
        << QStringList{expected(k1, -1, t1, fileName(k1, -1))} << 1;
    QTest::newRow("cut file, same folder")
        << QVector<Fixture>{{"T", fileName(k1, -1), result(k1, -1, t1)}, {"T", fileName(k1, 100), cut}}
        << QStringList{expected(k1, -1, t1, fileName(k1, -1))} << 1;
    // With no good entry to keep, a broken file leaves the receipt out of the list altogether and
    // costs one log line.
    QTest::newRow("cut file alone") << QVector<Fixture>{{"T", fileName(k1, 100), cut}} << QStringList{} << 1;
    QTest::newRow("empty file") << QVector<Fixture>{{"T", fileName(k1, 100), ""}} << QStringList{} << 1;
    QTest::newRow("not JSON") << QVector<Fixture>{{"S", fileName(k1, 100), "Zm9vYmFy"}} << QStringList{} << 1;
    QTest::newRow("state not a number")
        << QVector<Fixture>{{"T", fileName(k1, 100), R"({"STATE":"cem","TIMESTAMP":"2018-10-10 10:11:12"})"}}
        << QStringList{} << 1;
    QTest::newRow("time in another form")
        << QVector<Fixture>{{"T", fileName(k1, 100), R"({"STATE":100,"TIMESTAMP":"10/10/2018 10:11:12"})"}}
        << QStringList{} << 1;
    // The text has the right form but names 30 February, so checking the digits and separators
    // alone would let it through.
    QTest::newRow("no such day") << QVector<Fixture>{{"T", fileName(k1, 100),
                                                      R"({"STATE":100,"TIMESTAMP":"2018-02-30 10:11:12"})"}}
                                 << QStringList{} << 1;
    QTest::newRow("name without &") << QVector<Fixture>{{"T", k1 + ".json", result(k1, 100, t1)}}
                                    << QStringList{} << 1;
    // The NUL is added as a byte array of its own because a "\0" inside a literal would end the
    // string there. The second "STATE" behind it must not reach the entry, which keeps 100.
    QTest::newRow("bytes after a NUL ignored")
        << QVector<Fixture>{{"T", fileName(k1, 100),
                             result(k1, 100, t1) + QByteArray(1, '\0') + "garbage\"STATE\":5"}}
        << QStringList{expected(k1, 100, t1, fileName(k1, 100))} << 0;
    // Fractions are cut toward zero, 100.9 to 100, and a number beyond the range of int takes the
    // nearest limit, so -9e99 becomes the smallest int. Neither counts as an error.
    QTest::newRow("state truncated and saturated")
        << QVector<Fixture>{{"S", fileName(k1, 100), R"({"STATE":100.9,"TIMESTAMP":"2018-10-10 10:11:12"})"},
                            {"T", fileName(k2, 100), R"({"STATE":-9e99,"TIMESTAMP":"2018-10-10 10:11:12"})"}}
        << QStringList{expected(k1, 100, t1, fileName(k1, 100)),
                       expected(k2, std::numeric_limits<int>::min(), t1, fileName(k2, 100))}
        << 0;
    // The ending is matched whatever its case, and the path keeps the spelling found on disk. The
    // hidden, ".tmp" and ".txt" files are passed over silently: zero error lines are expected,
    // unlike for a ".json" file that cannot be read.
    QTest::newRow("names: case, hidden, other endings")
        << QVector<Fixture>{{"T", k1 + "&100&0.JSON", result(k1, 100, t1)},
                            {"T", "." + fileName(k2, 100), result(k2, 100, t1)},
                            {"T", fileName(k2, 101) + ".tmp", result(k2, 101, t1)},
                            {"S", fileName(k2, 102).replace(".json", ".txt"), result(k2, 102, t1)}}
        << QStringList{expected(k1, 100, t1, k1 + "&100&0.JSON")} << 0;
    const QByteArray good = result(k1, 100, t1);
    // Padding with blanks brings the valid content to exactly 1048576 bytes, which is still
    // accepted. The next row adds one byte, and the same content is skipped with an error, so the
    // limit is inclusive.
    QTest::newRow("1 MiB file") << QVector<Fixture>{{"T", fileName(k1, 100),
                                                     good.leftJustified(1024 * 1024, ' ')}}
                                << QStringList{expected(k1, 100, t1, fileName(k1, 100))} << 0;
    QTest::newRow("larger than 1 MiB")
        << QVector<Fixture>{{"T", fileName(k1, 100), good.leftJustified(1024 * 1024 + 1, ' ')}}
        << QStringList{} << 1;
    QTest::newRow("no files") << QVector<Fixture>{} << QStringList{} << 0;
}

void TestReceiptList::load()
{
    QFETCH(QVector<Fixture>, files);
    QFETCH(QStringList, entries);
    QFETCH(int, errors);

    for (const Fixture& file : files) {
        QVERIFY(QDir().mkpath(folderPath(file.folder)));
        testkit::writeFile(folderPath(file.folder) + "/" + file.name, file.content);
    }
    // A folder with a result file's name is not read.
    QVERIFY(QDir().mkpath(folderPath("S") + "/" + fileName(cupomKey(1), 100)));

    // The map starts empty, so what it holds afterwards comes from the files alone.
    CupomMap map;
    loadCupons(map);
    QStringList loaded;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QCOMPARE(it.key(), it.value().key);
        // The fixtures written by result() carry "VALID":1 and a message, but the start-up load
        // leaves both fields at their defaults. They are filled from a receipt update, as update()
        // checks.
        QVERIFY(!it.value().sefazValid);
        QVERIFY(it.value().sefazMessage.isEmpty());
        loaded << entryText(it.value());
    }
    // Iterating the map gives ascending keys, so the lists are compared in order and an extra or
    // missing entry shows as well.
    QCOMPARE(loaded, entries);

    const QStringList logged = traykit::logMessages("[ERR]");
    QCOMPARE(logged.size(), errors);
    // Counting the lines is not enough: each must also name a path below this row's own data
    // folder, which ties the message to the skipped fixture.
    for (const QString& line : logged)
        QVERIFY2(line.startsWith("Skipped receipt result " + m_folder->dataFolder() + "Cupons/"),
                 qPrintable(line));
}

void TestReceiptList::loadWithoutDataFolder()
{
    const QByteArray previous = qgetenv("ORVANE_COMMON_APPDATA");
    qputenv("ORVANE_COMMON_APPDATA", m_folder->appData().toUtf8() + "/missing");
    CupomMap map;
    loadCupons(map);
    // The variable is restored before the checks because a failing QVERIFY or QCOMPARE returns
    // from the function at once, which would leave the wrong folder set for the tests that follow.
    qputenv("ORVANE_COMMON_APPDATA", previous);
    QVERIFY(map.isEmpty());
    QCOMPARE(traykit::logMessages("[ERR]"), QStringList{"Critical Error: Could not locate writtable folder"});
}

void TestReceiptList::sameSecondLastWrittenWins_data()
{
    // Each file "<folder> <state> <cancelled>": "S" ResultsSent, "T" ResultsToSend.
    QTest::addColumn<QString>("earlier");
    // Both files carry the same "TIMESTAMP", so the content cannot order them. With a gap above
    // zero the writing time decides. With a gap of zero the state and the cancelled value do.
    QTest::addColumn<QString>("later");
    QTest::addColumn<qint64>("gapNs"); // how long after the earlier one the later one was written
    QTest::addColumn<QString>("wins"); // the file that gives the entry

    struct Pair {
        const char* name;
        const char* first;
        const char* second;
    };
    // Sales of a SAT run (in process, then authorised or rejected), an MF-e sale
    // cancelled while in process, and the mark of a cancellation.
    const Pair pairs[] = {
        {"SAT in process, authorised", "T -1 0", "T 100 0"},
        {"SAT in process, rejected", "T -1 0", "T 204 0"},
        {"MF-e cancelled sale, authorised", "T -1 2", "T 100 2"},
        {"cancellation mark", "T 100 0", "T 100 2"},
        {"delivered, then the next result", "S -1 0", "T 100 0"},
        {"waiting, then the next result delivered", "T -1 0", "S 100 0"},
    };
    for (const Pair& pair : pairs) {
        // Each pair is run in its natural order and reversed, and the file written last is
        // expected both times. For the first pair that means 100 wins once and -1 wins once, so a
        // rule that simply preferred the verdict would fail half of the rows.
        for (const bool reversed : {false, true}) {
            const QString earlier = QString::fromLatin1(reversed ? pair.second : pair.first);
            const QString later = QString::fromLatin1(reversed ? pair.first : pair.second);
            // The gap is 0.3 seconds, small enough to keep both writing times within one second.
            QTest::addRow("%s, %s written last", pair.name, qPrintable(later))
                << earlier << later << qint64(300'000'000) << later;
        }
    }
    // Times cut to milliseconds would look equal here, and the rule for one instant would then
    // pick the 100. Expecting -1 proves that the comparison uses full nanoseconds.
    QTest::newRow("one nanosecond apart") << "T 100 0"
                                          << "T -1 0" << qint64(1) << "T -1 0";
    QTest::newRow("one nanosecond apart, other folder") << "T 100 0"
                                                        << "S -1 0" << qint64(1) << "S -1 0";
    // Written at one instant (a coarse file clock): the receipt only moves on.
    QTest::newRow("same instant: a verdict after in process") << "T 204 0"
                                                              << "T -1 0" << qint64(0) << "T 204 0";
    QTest::newRow("same instant: a verdict after in process, other folder")
        << "S 100 2"
        << "T -1 2" << qint64(0) << "S 100 2";
    // Both states are 100, so only the cancelled value differs, and the marked file has to win
    // although it is named as the earlier one.
    QTest::newRow("same instant: the cancellation mark") << "T 100 2"
                                                         << "T 100 0" << qint64(0) << "T 100 2";
}

// Two result files of one receipt with the same "TIMESTAMP", their writing times set,
// read in both listing orders: the entry is always the one the service wrote last.
void TestReceiptList::sameSecondLastWrittenWins()
{
    QFETCH(QString, earlier);
    QFETCH(QString, later);
    QFETCH(qint64, gapNs);
    QFETCH(QString, wins);

    const QString key = cupomKey(123);
    const QString time = "2026-12-17 09:41:07";
    struct File {
        QString folder;
        QString name;
        int state;
        int cancelled;
    };
    // Turns a specification into folder, name and values: "T 100 2" becomes ResultsToSend, a name
    // ending in "&100&2.json", state 100 and cancelled 2. The winner goes through the same
    // function, so its expected name cannot drift from the file written.
    const auto file = [&](const QString& spec) {
        const QStringList parts = spec.split(' ');
        const int state = parts.at(1).toInt();
        const int cancelled = parts.at(2).toInt();
        return File{folderPath(parts.at(0)), fileName(key, state, cancelled), state, cancelled};
    };
    const File files[] = {file(earlier), file(later)};
    // The start has a fraction of 123456789 nanoseconds. The largest gap brings it to 423456789,
    // so the seconds stay equal. The rows with a gap of one need a file system that stores
    // nanoseconds.
    const qint64 writtenNs[] = {1'797'500'000'123'456'789, 1'797'500'000'123'456'789 + gapNs};
    for (int i = 0; i < 2; ++i) {
        QVERIFY(QDir().mkpath(files[i].folder));
        const QString path = files[i].folder + "/" + files[i].name;
        testkit::writeFile(path, result(key, files[i].state, time, files[i].cancelled));
        // The first element is the access time, left as it is, and the second the writing time,
        // split into seconds and nanoseconds. It has to be set after writeFile(), since writing
        // the content would renew it.
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {writtenNs[i] / 1'000'000'000, writtenNs[i] % 1'000'000'000}};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
    }
    const File expectedFile = file(wins);
    const QString entry = expected(key, expectedFile.state, time, expectedFile.name, expectedFile.cancelled);

    for (const bool laterFirst : {false, true}) {
        CupomMap map;
        // One object goes through both calls together with the map, because the entry itself only
        // knows its time to the second. Both are new for each order, so the second round cannot
        // profit from what the first one learned.
        LoadedTimes loadedTimes;
        for (int i = 0; i < 2; ++i) {
            const File& next = files[laterFirst ? 1 - i : i];
            loadCuponFiles(next.folder, {next.name}, map, loadedTimes);
        }
        QCOMPARE(map.size(), 1);
        QCOMPARE(entryText(map.first()), entry);
    }
    // And as the start-up load lists the two folders.
    CupomMap map;
    loadCupons(map);
    QCOMPARE(map.size(), 1);
    QCOMPARE(entryText(map.first()), entry);
    QVERIFY(traykit::logMessages("[ERR]").isEmpty());
}

void TestReceiptList::update_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("entry"); // key, state, timestamp, path
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("message");

    const QString k1 = cupomKey(123);
    QTest::newRow("as the service sends it")
        << QString(
               R"({"CUPOM_KEY":"%1","CUPOM_PATH":"/d/ResultsToSend/%1&100&0.json","CUPOM_SEFAZ_MSG":"Autorizado",)"
               R"("CUPOM_SEFAZ_VALID":1,"CUPOM_STATE":100,"CUPOM_TIMESTAMP":"2018-10-10 10:11:12"})")
               .arg(k1)
        << expected(k1, 100, "2018-10-10 10:11:12", "/d/ResultsToSend/" + k1 + "&100&0.json") << true
        << "Autorizado";
    // The update has no field for the cancellation: the 1 in the entry comes from the end of the
    // file name in "CUPOM_PATH". A single arg() call replaces both places of the key.
    QTest::newRow("cancelled sale")
        << QString(R"({"CUPOM_KEY":"%1","CUPOM_PATH":"/d/ResultsToSend/%1&100&1.json","CUPOM_SEFAZ_VALID":1,)"
                   R"("CUPOM_STATE":100,"CUPOM_TIMESTAMP":"2018-10-10 10:11:12"})")
               .arg(k1)
        << expected(k1, 100, "2018-10-10 10:11:12", "/d/ResultsToSend/" + k1 + "&100&1.json", 1) << true
        << "";
    // Fields that are absent give empty texts, and without a path the cancelled value stays 0.
    QTest::newRow("in processing")
        << QString(R"({"CUPOM_KEY":"%1","CUPOM_SEFAZ_VALID":0,"CUPOM_STATE":-1})").arg(k1)
        << expected(k1, -1, "", "") << false << "";
    QTest::newRow("not an object") << "[1,2]" << expected("", 0, "", "") << false << "";
    QTest::newRow("not JSON") << "CUPOM_STATE" << expected("", 0, "", "") << false << "";
    // Values of another JSON type are not converted: the texts "1" and "100" count neither as a
    // set flag nor as a state, and each field keeps its default.
    QTest::newRow("wrong types")
        << R"({"CUPOM_KEY":5,"CUPOM_PATH":true,"CUPOM_SEFAZ_MSG":[],"CUPOM_SEFAZ_VALID":"1","CUPOM_STATE":"100"})"
        << expected("", 0, "", "") << false << "";
    // Any number other than zero would be a poor guess from one row, but 2 does count as valid
    // here. The state is cut toward zero, so -2.7 gives -2, not -3.
    QTest::newRow("fraction, other valid flag")
        << R"({"CUPOM_KEY":"k","CUPOM_SEFAZ_VALID":2,"CUPOM_STATE":-2.7})" << expected("k", -2, "", "")
        << true << "";
    QTest::newRow("state beyond int")
        << R"({"CUPOM_KEY":"k","CUPOM_STATE":3e10})" << expected("k", std::numeric_limits<int>::max(), "", "")
        << false << "";
}

void TestReceiptList::update()
{
    QFETCH(QString, json);
    QFETCH(QString, entry);
    QFETCH(bool, valid);
    QFETCH(QString, message);

    const CupomStatus status = cupomStatusFromUpdate(json);
    QCOMPARE(entryText(status), entry);
    QCOMPARE(status.sefazValid, valid);
    QCOMPARE(status.sefazMessage, message);
}

void TestReceiptList::table_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QStringList>("timestamps");
    QTest::addColumn<QList<int>>("cancelled");
    // The date is shown day first, the number loses its leading zeros, and the last column is
    // reduced to 0 or 1.
    QTest::addColumn<QStringList>("all"); // rows as "number|date|text|key|outcome|cancelled"

    const QString k1 = cupomKey(123);
    const QString k2 = cupomKey(7, '2');
    const QString k3 = cupomKey(8, '3');
    const QString k4 = cupomKey(9, '4');
    QTest::newRow("empty") << QStringList{} << QList<int>{} << QStringList{} << QList<int>{} << QStringList{};
    QTest::newRow("newest first, date and time")
        << QStringList{k1, k2} << QList<int>{100, -1}
        << QStringList{"2018-10-10 10:11:12", "2019-01-02 03:04:05"} << QList<int>{0, 0}
        << QStringList{"7|02/01/2019 03:04:05|Em processamento|" + k2 + "|processando|0",
                       "123|10/10/2018 10:11:12|" + sefazReturnText(100) + "|" + k1 + "|autorizado|0"};
    // The times fall in step with the list, so the rows keep their order and only the classes
    // vary: 999 is rejected, 606 and 124 count as still in process, 101 as authorised. A cancelled
    // value of 2 is shown as 1.
    QTest::newRow("outcome classes and the cancelled mark")
        << QStringList{k1, k2, k3, k4} << QList<int>{999, 606, 124, 101}
        << QStringList{"2018-10-10 10:00:04", "2018-10-10 10:00:03", "2018-10-10 10:00:02",
                       "2018-10-10 10:00:01"}
        << QList<int>{0, 0, 0, 2}
        << QStringList{"123|10/10/2018 10:00:04|" + sefazReturnText(999) + "|" + k1 + "|rejeitado|0",
                       "7|10/10/2018 10:00:03|" + sefazReturnText(606) + "|" + k2 + "|processando|0",
                       "8|10/10/2018 10:00:02|" + sefazReturnText(124) + "|" + k3 + "|processando|0",
                       "9|10/10/2018 10:00:01|" + sefazReturnText(101) + "|" + k4 + "|autorizado|1"};
    // Receipt 7 comes before 123 because its key is the smaller one, although it is given second.
    QTest::newRow("equal times in key order")
        << QStringList{k1, k2} << QList<int>{204, 102}
        << QStringList{"2018-10-10 10:00:00", "2018-10-10 10:00:00"} << QList<int>{0, 1}
        << QStringList{"7|10/10/2018 10:00:00|" + sefazReturnText(102) + "|" + k2 + "|autorizado|1",
                       "123|10/10/2018 10:00:00|" + sefazReturnText(204) + "|" + k1 + "|rejeitado|0"};
    // The number begins at offset 34, so a key of 34 characters has none and shows 0. A time in
    // another form is shown unchanged and its row goes to the end.
    QTest::newRow("key of 34, other time form last")
        << QStringList{"CFe1234567890123456789012345678901", k1} << QList<int>{231, 131}
        << QStringList{"10/10/2018 10:11", "2018-10-10 10:11:12"} << QList<int>{0, 0}
        << QStringList{"123|10/10/2018 10:11:12|" + sefazReturnText(131) + "|" + k1 + "|rejeitado|0",
                       "0|10/10/2018 10:11|" + sefazReturnText(231) +
                           "|CFe1234567890123456789012345678901|autorizado|0"};
    QTest::newRow("number not digits, no time")
        << QStringList{"CFe3518101234567800019059900004019ABC1231231"} << QList<int>{0} << QStringList{""}
        << QList<int>{0}
        << QStringList{"0||" + sefazReturnText(0) +
                       "|CFe3518101234567800019059900004019ABC1231231|rejeitado|0"};
    // One character more than the row above leaves a single digit at offset 34, and it is taken as
    // the number 7. Hour 24 is not a valid time, so the text is shown as it came instead of day
    // first.
    QTest::newRow("key of 35")
        << QStringList{"CFe12345678901234567890123456789017"} << QList<int>{-1}
        << QStringList{"2018-10-10 24:00:00"} << QList<int>{0}
        << QStringList{
               "7|2018-10-10 24:00:00|Em processamento|CFe12345678901234567890123456789017|processando|0"};
}

void TestReceiptList::table()
{
    QFETCH(QStringList, keys);
    QFETCH(QList<int>, states);
    QFETCH(QStringList, timestamps);
    QFETCH(QList<int>, cancelled);
    QFETCH(QStringList, all);

    CupomMap map;
    // The four lists are read by the same index, so each row of table_data() has to give them
    // equal lengths.
    for (int i = 0; i < keys.size(); ++i) {
        CupomStatus entry;
        entry.key = keys.at(i);
        entry.state = states.at(i);
        entry.timestamp = timestamps.at(i);
        entry.cancelled = cancelled.at(i);
        map.insert(entry.key, entry);
    }
    const CupomTable table = cupomTable(map);

    auto texts = [](const QVariantList& rows) {
        QStringList out;
        for (const QVariant& row : rows) {
            // On failure QCOMPARE executes a plain return, which does not compile in a function
            // that returns a list. The inner function without a result takes that return, so the
            // failure is recorded and the loop goes on.
            [&] { QCOMPARE(row.toStringList().size(), 6); }();
            out << row.toStringList().join('|');
        }
        return out;
    };
    QCOMPARE(texts(table.all), all);
    // The same order in the two parts: still in process, and the others.
    QStringList inProcess;
    QStringList others;
    // The outcome is the column before the last, so both possible endings are tested. Splitting
    // the expected rows in order also checks that each part keeps the order of the whole list.
    for (const QString& row : all)
        (row.endsWith("|processando|0") || row.endsWith("|processando|1") ? inProcess : others) << row;
    QCOMPARE(texts(table.processing), inProcess);
    QCOMPARE(texts(table.processed), others);
}

void TestReceiptList::tenThousandFiles()
{
    const QString sent = folderPath("S");
    const QString toSend = folderPath("T");
    QVERIFY(QDir().mkpath(sent));
    QVERIFY(QDir().mkpath(toSend));
    for (int i = 0; i < 10000; ++i) {
        const QString key = cupomKey(i);
        // Multiples of three from 0 to 9999 are in process, 3334 of them, which leaves 6666
        // processed. Odd numbers go to ResultsSent and even ones to ResultsToSend, so both folders
        // take part in both groups.
        const bool inProcessing = i % 3 == 0;
        const int state = inProcessing ? -1 : 100;
        testkit::writeFile((i % 2 ? sent : toSend) + "/" + fileName(key, state),
                           result(key, state, QString("2018-10-10 10:%1:00").arg(i % 60, 2, 10, QChar('0'))));
    }
    CupomMap map;
    loadCupons(map);
    QCOMPARE(map.size(), 10000);
    QCOMPARE(map.value(cupomKey(9998)).state, 100);
    // 9998 leaves 38 when divided by 60, hence the minute.
    QCOMPARE(map.value(cupomKey(9998)).timestamp, QString("2018-10-10 10:38:00"));
    QCOMPARE(map.value(cupomKey(0)).state, -1);
    const CupomTable table = cupomTable(map);
    QCOMPARE(table.all.size(), 10000);
    QCOMPARE(table.processing.size(), 3334);
    QCOMPARE(table.processed.size(), 6666);
    // Newest first: the latest minute of the hour leads, keys ascending within it.
    QCOMPARE(table.all.first().toStringList().first(), QString("59"));
    // The oldest minute is 00, shared by the multiples of 60. The largest of them below 10000 is
    // 9960, and ascending keys put it at the very end.
    QCOMPARE(table.all.last().toStringList().first(), QString("9960"));
    QVERIFY(traykit::logMessages("[ERR]").isEmpty());
}

QTEST_GUILESS_MAIN(TestReceiptList)
#include "tst_receiptlist.moc"
