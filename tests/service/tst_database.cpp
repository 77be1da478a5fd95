/*
 * Drives a Database on a real SQLite file and checks each outcome from three sides: the status
 * code the call sets, the service log, and the file itself. The file is read back through a second
 * connection, so a result counts only once it has reached the disk. The tests share the globals
 * dataFolder and logFilePath, and the file path follows dataFolder. The cases run from creating
 * the table through inserting, reading, paging and deleting to a file that can't be opened or
 * isn't a database.
 */
#include "database.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <limits>
#include <memory>

using testkit::LogReader;

namespace {

QString dbPath()
{
    // Plain joining: dataFolder has to end with a slash. It is read at each call, so a test that
    // changes dataFolder moves this path too.
    return dataFolder + Database::fileName();
}

// Runs one statement on the file through a connection of the test's own.
QStringList sqlOnFile(const QString& statement)
{
    QStringList result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-side"));
        db.setDatabaseName(dbPath());
        // A file that can't be opened gives an empty list, just like a statement without rows.
        // Only a refused statement gives "error", so comparing with an empty list proves that a
        // create statement was accepted.
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(statement)) {
                while (query.next())
                    result << query.value(0).toString();
            } else {
                result << QStringLiteral("error");
            }
        }
        db.close();
    }
    // Qt wants no QSqlDatabase or QSqlQuery object left on a connection when it is removed, which
    // is why the block above ends first. Removing it frees the fixed name for the next call.
    QSqlDatabase::removeDatabase(QStringLiteral("test-side"));
    return result;
}

QStringList tablesOnFile()
{
    return sqlOnFile(QStringLiteral("select name from sqlite_master where type='table' order by name"));
}

LogReader serviceLog()
{
    return LogReader(logFilePath);
}

} // namespace

class TestDatabase : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestDatabase() : DataFolderTest(EnterFolder | InitFilePaths) {}

private slots:
    void newFileGetsTableOnce();
    void fileWithoutTableIsRepaired();
    void insertBindsValuesAndTime_data();
    void insertBindsValuesAndTime();
    void insertWithoutStamp();
    void readRowsTwiceGivesSameLines();
    void deleteRowRemovesThatRowOnly();
    void selectAfterReadsPagesInIdOrder();
    void deleteRowsAllOrNone();
    void unknownStampModeRefusesInserts();
    void unopenableFileRefusesEveryOperation();
    void unreadableFileIsMovedAside_data();
    void unreadableFileIsMovedAside();
};

void TestDatabase::newFileGetsTableOnce()
{
    {
        // Constructing the store is enough to create file and table; the block closes it before
        // the file is looked at.
        Database store(1, true);
    }
    QCOMPARE(tablesOnFile(), QStringList{"Events"});
    // SQLite keeps the text of the create statement, so a change of quoting, spacing or column
    // order in it fails here.
    QCOMPARE(
        sqlOnFile("select sql from sqlite_master where name='Events'"),
        QStringList{"CREATE TABLE \"Events\"(Id integer primary key, VAL varchar(100), SRE varchar(100), "
                    "TME varchar(100))"});
    {
        Database again(1, true);
        int status = -1;
        QVERIFY(again.insert(eventTable, {"6", "900004019"}, status));
    }
    // Counted over both stores: the second one found the table and did not set it up again.
    QCOMPARE(serviceLog().messages("[INF]").count("Initializing Database"), 1);
    QVERIFY(serviceLog().messages("[WRN]").isEmpty());
    QCOMPARE(sqlOnFile("select count(*) from Events"), QStringList{"1"});
}

void TestDatabase::fileWithoutTableIsRepaired()
{
    // Creating some other table makes SQLite write a valid database file that lacks Events.
    QCOMPARE(sqlOnFile("create table Other(x integer)"), QStringList());
    QVERIFY(QFile::exists(dbPath()));

    Database store(1, true);
    int status = -1;
    QVERIFY(store.insert(eventTable, {"3", "900004019"}, status));
    QCOMPARE(status, int(Database::Done));
    // The repair adds the missing table and leaves the one already there alone.
    QCOMPARE(tablesOnFile(), (QStringList{"Events", "Other"}));
    const LogReader log = serviceLog();
    QVERIFY(!log.messages().contains("Initializing Database"));
    QVERIFY(log.contains("[WRN]", "Database has no table Events, creating it"));
}

void TestDatabase::insertBindsValuesAndTime_data()
{
    QTest::addColumn<QString>("val");
    QTest::addColumn<QString>("sre");

    QTest::newRow("event") << "6"
                           << "900004019";
    // Values are bound, so SQL text in them is stored as it is.
    QTest::newRow("sql text") << "1'); drop table Events; --"
                              << "x\" or 1=1";
    QTest::newRow("empty serial") << "27"
                                  << "";
}

void TestDatabase::insertBindsValuesAndTime()
{
    QFETCH(QString, val);
    QFETCH(QString, sre);

    Database store(1, true);
    // The stamp holds whole seconds, so a row written at 10:00:00.700 reads back as 10:00:00.000,
    // earlier than the moment before the insert. The second taken off here makes room for that.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    int status = -1;
    QVERIFY(store.insert(eventTable, {val, sre}, status));
    QCOMPARE(status, int(Database::Done));
    // Id is not in the column list, so SQLite numbers the row itself, and the third placeholder
    // takes the time that the store adds to the caller's two values.
    QCOMPARE(store.lastQuery(),
             QStringLiteral("insert into \"Events\" (\"VAL\", \"SRE\", \"TME\") VALUES(?,?,?);"));

    QVERIFY(store.selectAll(eventTable, status));
    QCOMPARE(status, int(Database::Selected));
    const EventRows rows = store.readRows(status);
    QCOMPARE(status, int(Database::RowsRead));
    QCOMPARE(rows.rows, 1);
    QCOMPARE(rows.columns, 4);
    // The line holds Id, VAL, SRE and TME in table order. split() keeps empty parts, so the row
    // with the empty serial still has its time at index 3.
    const QStringList parts = rows.lines.first().split(rowSeparator);
    QCOMPARE(parts.mid(0, 3), (QStringList{"1", val, sre}));
    const QDateTime stamped = QDateTime::fromString(parts.at(3), "dd/MM/yyyy-hh:mm:ss");
    QVERIFY2(stamped.isValid(), qPrintable(parts.at(3)));
    QVERIFY(stamped >= before && stamped <= QDateTime::currentDateTime().addSecs(1));
}

void TestDatabase::insertWithoutStamp()
{
    // With mode 0 the store adds no time: the caller has to give the TME value itself.
    Database store(0, true);
    int status = -1;
    QVERIFY(!store.insert(eventTable, {"6", "900004019"}, status)); // three columns, two values
    QCOMPARE(status, int(Database::Failed));
    QVERIFY(!store.lastError().isEmpty());
    QVERIFY(store.insert(eventTable, {"6", "900004019", "01/02/2024-10:00:00"}, status));
    // The exact one-row result also shows that the refused insert above left nothing behind.
    QCOMPARE(sqlOnFile("select VAL || '|' || SRE || '|' || TME from Events"),
             QStringList{"6|900004019|01/02/2024-10:00:00"});
}

void TestDatabase::readRowsTwiceGivesSameLines()
{
    Database store(1, true);
    int status = -1;
    for (const char* code : {"6", "3", "27"})
        QVERIFY(store.insert(eventTable, {code, "900004019"}, status));
    QVERIFY(store.selectAll(eventTable, status));
    const EventRows first = store.readRows(status);
    // Reading again without a new select has to start over at the first row, not go on from the
    // end.
    const EventRows second = store.readRows(status);
    QCOMPARE(first.rows, 3);
    QCOMPARE(second.lines, first.lines);
    QCOMPARE(second.rows, 3);

    QVERIFY(store.deleteRow(eventTable, "1", status));
    store.readRows(status); // the delete replaced the query: nothing to read
    QCOMPARE(status, int(Database::NoRows));
}

void TestDatabase::deleteRowRemovesThatRowOnly()
{
    Database store(1, true);
    int status = -1;
    for (const char* code : {"6", "3", "27"})
        QVERIFY(store.insert(eventTable, {code, "900004019"}, status));
    // Matching no row still counts as Done, as the later delete with a text Id shows; only the
    // file tells whether a row went.
    QVERIFY(store.deleteRow(eventTable, "2", status));
    QCOMPARE(status, int(Database::Done));
    QCOMPARE(sqlOnFile("select Id from Events order by Id"), (QStringList{"1", "3"}));
    // An Id that is no number is bound as text and matches nothing.
    QVERIFY(store.deleteRow(eventTable, "1 or 1=1", status));
    QCOMPARE(sqlOnFile("select Id from Events order by Id"), (QStringList{"1", "3"}));

    QVERIFY(store.selectAll(eventTable, status));
    store.readRows(status);
    QCOMPARE(status, int(Database::RowsRead));
    QVERIFY(store.deleteRow(eventTable, "1", status));
    QVERIFY(store.deleteRow(eventTable, "3", status));
    QVERIFY(store.selectAll(eventTable, status));
    const EventRows none = store.readRows(status);
    QCOMPARE(status, int(Database::NoRows));
    QCOMPARE(none.rows, 0);
    // An empty result reports no columns either, although the table has four.
    QCOMPARE(none.columns, 0);
}

void TestDatabase::selectAfterReadsPagesInIdOrder()
{
    Database store(0, true);
    int status = -1;
    for (int i = 1; i <= 7; ++i)
        QVERIFY(store.insert(eventTable, {QString::number(i), "900004019", "t"}, status));
    // The gap tells paging by Id from paging by row count: the first page must be 1, 2, 4, and the
    // page after 2 must begin with 4.
    QVERIFY(store.deleteRow(eventTable, "3", status));

    // Returns the Ids of up to three rows that follow the given one. A refused select gives
    // "failed", so it can't be taken for an empty page.
    const auto page = [&store, &status](qlonglong after) {
        QStringList ids;
        if (!store.selectAfter(eventTable, after, 3, status))
            return QStringList{"failed"};
        for (const QString& line : store.readRows(status).lines)
            ids << line.section(rowSeparator, 0, 0);
        return ids;
    };
    // The smallest possible number lies before every Id, so paging starts at the first row.
    QCOMPARE(page(std::numeric_limits<qlonglong>::min()), (QStringList{"1", "2", "4"}));
    QCOMPARE(page(2), (QStringList{"4", "5", "6"}));
    // A short last page still counts as RowsRead; NoRows comes only with the page after it.
    QCOMPARE(page(6), QStringList{"7"});
    QCOMPARE(status, int(Database::RowsRead));
    QCOMPARE(page(7), QStringList());
    QCOMPARE(status, int(Database::NoRows));
}

void TestDatabase::deleteRowsAllOrNone()
{
    Database store(1, true);
    int status = -1;
    for (int i = 1; i <= 5; ++i)
        QVERIFY(store.insert(eventTable, {QString::number(i), "900004019"}, status));

    // An empty batch is a success that changes nothing.
    QVERIFY(store.deleteRows(eventTable, {}, status));
    QCOMPARE(status, int(Database::Done));
    // Ids that match nothing (or are no number) are no failure.
    QVERIFY(store.deleteRows(eventTable, {"1", "3", "9", "1 or 1=1"}, status));
    QCOMPARE(status, int(Database::Done));
    QCOMPARE(sqlOnFile("select Id from Events order by Id"), (QStringList{"2", "4", "5"}));

    // A delete refused half-way leaves every row of the batch in place.
    QVERIFY(sqlOnFile("create trigger keep4 before delete on Events when old.Id = 4 "
                      "begin select raise(abort, 'row 4 kept'); end")
                .isEmpty());
    // In SQLite raise(abort) undoes only the statement it fires in. Row 2 stands before row 4 in
    // the batch, so separate deletes without a common rollback would lose it.
    QVERIFY(!store.deleteRows(eventTable, {"2", "4", "5"}, status));
    QCOMPARE(status, int(Database::Failed));
    QVERIFY2(store.lastError().contains("row 4 kept"), qPrintable(store.lastError()));
    QCOMPARE(sqlOnFile("select Id from Events order by Id"), (QStringList{"2", "4", "5"}));
    // The store goes on working after the rollback.
    QVERIFY(store.deleteRows(eventTable, {"2", "5"}, status));
    QCOMPARE(sqlOnFile("select Id from Events order by Id"), QStringList{"4"});
}

void TestDatabase::unknownStampModeRefusesInserts()
{
    // Mode 2 is neither of the two the other tests use. The store still creates its table, as the
    // count at the end shows, but refuses the insert before there is a query, hence NotRun and not
    // Failed.
    Database store(2, true);
    int status = -1;
    QVERIFY(!store.insert(eventTable, {"6", "900004019"}, status));
    QCOMPARE(status, int(Database::NotRun));
    QCOMPARE(store.lastError(), QStringLiteral("Unknown configuration"));
    QCOMPARE(store.lastQuery(), QStringLiteral("No Query"));
    store.logLastError();
    const LogReader log = serviceLog();
    QVERIFY(log.contains("[ERR]", "Unknown configuration"));
    QVERIFY(log.contains("[WRN]", "Query 'No Query' failed with message: Unknown configuration"));
    QCOMPARE(sqlOnFile("select count(*) from Events"), QStringList{"0"});
}

void TestDatabase::unopenableFileRefusesEveryOperation()
{
    // The file's folder is missing: SQLite can neither open nor create it.
    dataFolder = m_data->appData() + "/missing/";
    Database store(1, true);
    int status = -1;
    QVERIFY(!store.insert(eventTable, {"6", "900004019"}, status));
    QCOMPARE(status, int(Database::NotRun));
    store.logLastError();
    QVERIFY(!store.selectAll(eventTable, status));
    QCOMPARE(status, int(Database::NotRun));
    QVERIFY(!store.deleteRow(eventTable, "1", status));
    QCOMPARE(status, int(Database::NotRun));

    const LogReader log = serviceLog();
    QVERIFY(log.contains("[ERR]", "Unnable to open Database"));
    QVERIFY(log.contains("[WRN]", "Query 'No Query' failed with message: Failed to make connection"));
}

void TestDatabase::unreadableFileIsMovedAside_data()
{
    QTest::addColumn<QByteArray>("content"); // what the file holds
    QTest::addColumn<bool>("folder");        // a folder in its place instead
    QTest::addColumn<bool>("movedAside");

    QByteArray binary(4096, 0);
    // A fixed start value gives the same bytes in every run. Unsigned arithmetic wraps at 32 bits,
    // and the top byte is used because the low bits of such a sequence repeat quickly. The first
    // step gives 3554416254, whose top byte is 0xD3.
    quint32 x = 12345;
    for (char& c : binary) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    // SQLite takes a file of zero length as an empty database, so this one is used in place and
    // merely gets its table.
    QTest::newRow("empty") << QByteArray() << false << false;
    QTest::newRow("text") << QByteArray("not a database\n") << false << true;
    QTest::newRow("NUL bytes") << QByteArray(8192, '\0') << false << true;
    QTest::newRow("binary") << binary << false << true;
    QTest::newRow("2 MiB") << QByteArray(2 * 1024 * 1024, 'x') << false << true;
    // The text has 15 characters; the length 16 takes in the closing NUL, which belongs to the
    // SQLite header. The start therefore looks right and only the bytes after it are wrong.
    QTest::newRow("SQLite header, then garbage")
        << QByteArray("SQLite format 3", 16) + binary << false << true;
    QTest::newRow("a folder") << QByteArray() << true << true;
}

void TestDatabase::unreadableFileIsMovedAside()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, folder);
    QFETCH(bool, movedAside);
    if (folder)
        QVERIFY(QDir().mkpath(dbPath()));
    else
        testkit::writeFile(dbPath(), content);
    {
        Database store(1, true);
        int status = -1;
        // The first insert has to work whatever lay at the path before.
        QVERIFY(store.insert(eventTable, {"6", "900004019"}, status));
    }
    QCOMPARE(sqlOnFile("select count(*) from Events"), QStringList{"1"});
    // Folders are listed as well, because the last data row puts a folder in the file's place.
    const QStringList aside =
        QDir(dataFolder)
            .entryList({Database::fileName() + ".bad-*"}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(aside.size(), movedAside ? 1 : 0);
    if (movedAside) {
        // The suffix is 14 digits up to the very end of the name; \z, unlike $, does not let a
        // line feed follow.
        QVERIFY(QRegularExpression("\\.bad-\\d{14}\\z").match(aside.first()).hasMatch());
        if (!folder)
            QCOMPARE(testkit::readFile(dataFolder + aside.first()), content); // nothing lost
        const QStringList errors = serviceLog().messages("[ERR]");
        // Moving a file aside is logged as one error that names the new file, so that it can be
        // found again.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains(aside.first()), qPrintable(errors.first()));
    } else {
        QVERIFY(serviceLog().messages("[ERR]").isEmpty());
    }
    // Owner may write, others may read. This holds for the empty file kept in place as well as for
    // a newly made one.
    QCOMPARE(testkit::fileMode(dbPath()), 0644);
}

// Runs on a QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
