/*
 * Holds event rows in an SQLite file over a private connection and gives them back as joined text
 * lines. The constructor moves an unusable file aside, opens the path and creates the table if
 * asked; later statements pass ensureOpen first, then are prepared, bound and executed. Their
 * outcome goes to the caller's status and to m_failed, m_lastError and m_lastQuery, which
 * logLastError reports. A select parks its query in m_currentQuery for readRows, so read the rows
 * before an insert or deletion replaces or finishes that query.
 */
#include "database.h"

#include "serviceclock.h"
#include "servicelog.h"
#include "util.h"

#include <QAtomicInt>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

const QString eventTable = QStringLiteral("Events");
const QString rowSeparator = QStringLiteral("|");
// The key must stay first: createTable makes the first entry the integer primary key, and
// EventUploader::postQueued drops it before pairing names with values.
const QStringList eventColumns = {QStringLiteral("Id"), QStringLiteral("VAL"), QStringLiteral("SRE"),
                                  QStringLiteral("TME")};

namespace {

const QString kNoQuery = QStringLiteral("No Query");
const QString kNoConnection = QStringLiteral("Failed to make connection");
const QString kUnknownConfiguration = QStringLiteral("Unknown configuration");

// Each store has a connection of its own, so no other SQL user of the process
// (and no second store in a test) shares or replaces it.
QString newConnectionName()
{
    static QAtomicInt counter;
    return QStringLiteral("orvane-events-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

// An empty file is one SQLite has not written yet; anything else must start
// with SQLite's header, or every statement on it would fail for good.
bool isSqliteFileOrAbsent(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows links, so a dangling link looks absent; the isSymLink test passes it on to
    // the isFile check, which rejects it.
    if (!info.exists() && !info.isSymLink())
        return true;
    if (!info.isFile())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return true; // not ours to move: opening it reports the failure
    const QByteArray header = file.read(16);
    // The literal has 15 characters; length 16 takes in its terminating zero, which belongs to the
    // header. A shorter, non-empty file fails the comparison.
    return header.isEmpty() || header == QByteArray("SQLite format 3", 16);
}

} // namespace

Database::Database(int stampMode, bool createIfNew)
    : m_connectionName(newConnectionName()), m_path(dataFolder + fileName()), m_stampMode(stampMode)
{
    if (!isSqliteFileOrAbsent(m_path))
        moveAsideUnreadable(m_path, QStringLiteral("not an SQLite database"));
    // Looked up after the possible move, so a file moved aside counts as new, and before open(),
    // which may itself create the file.
    const QFileInfo info(m_path);
    bool isNew = !(info.exists() && info.isFile());

    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(m_path);
    // readRows and deleteRows dereference m_currentQuery unchecked, so every path that resets it
    // here or in close() must put a new query in place.
    m_currentQuery = std::make_unique<QSqlQuery>(m_db);

    if (!m_db.open()) {
        LOG_ERR("Unnable to open Database");
    } else if (!passesQuickCheck()) {
        // A damaged file would refuse every event for good: a fresh one takes its place.
        m_currentQuery.reset();
        // Query and connection let go of the file before it is renamed; on Windows an open handle
        // can block the move.
        m_db.close();
        if (!moveAsideUnreadable(m_path, QStringLiteral("a damaged SQLite database")).isEmpty()) {
            m_currentQuery = std::make_unique<QSqlQuery>(m_db);
            isNew = true;
            if (!m_db.open())
                LOG_ERR("Unnable to open Database");
        } else {
            m_currentQuery = std::make_unique<QSqlQuery>(m_db);
        }
    }

    if (!createIfNew)
        return;
    // A new file gets the table and the permissions, an open file without the table gets the table
    // alone, and anything else is left as it is. The isOpen test matters because a closed
    // connection lists no tables.
    if (isNew) {
        LOG_INF("Initializing Database");
    } else if (m_db.isOpen() && !m_db.tables().contains(eventTable)) {
        // A file without the table would refuse every event for good.
        LOG_WRN("Database has no table %s, creating it", toCString(eventTable).constData());
    } else {
        return;
    }
    createTable();
    logLastError();
    if (isNew && !QFile::setPermissions(m_path, kReadableByAll))
        LOG_ERR("Could not set the permissions of %s", toCString(m_path).constData());
}

bool Database::passesQuickCheck()
{
    QSqlQuery check(m_db);
    if (!check.exec(QStringLiteral("PRAGMA quick_check")) || !check.next())
        return false;
    return check.value(0).toString() == QLatin1String("ok");
}

Database::~Database()
{
    // removeDatabase needs the connection free of queries and QSqlDatabase handles, or Qt warns
    // that it is still in use. So the query goes first and m_db is overwritten with an empty
    // handle.
    m_currentQuery.reset();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool Database::ensureOpen(int& status)
{
    // The constructor may have opened m_db already, in which case the first operation just notes
    // it; after close() the next operation opens the file again.
    if (!m_opened)
        m_opened = m_db.isOpen() || m_db.open();
    if (m_opened)
        return true;
    status = NotRun;
    m_failed = true;
    m_lastError = kNoConnection;
    m_lastQuery = kNoQuery;
    return false;
}

QString Database::quotedTable(const QString& table) const
{
    return m_db.driver()->escapeIdentifier(table, QSqlDriver::TableName);
}

bool Database::run(QSqlQuery& query, const QString& statement)
{
    const bool ok = query.exec();
    m_failed = !ok;
    m_lastQuery = statement;
    m_lastError.clear();
    if (!ok)
        m_lastError = query.lastError().text();
    return ok;
}

void Database::createTable()
{
    int status = 0;
    if (!ensureOpen(status))
        return;
    m_currentQuery = std::make_unique<QSqlQuery>(m_db);
    QStringList definitions;
    for (const QString& column : eventColumns)
        definitions << column + (column == eventColumns.first() ? QStringLiteral(" integer primary key")
                                                                : QStringLiteral(" varchar(100)"));
    // With the four event columns the text reads: create table if not exists "Events"(Id integer
    // primary key, VAL varchar(100), SRE varchar(100), TME varchar(100)); SQLite numbers Id itself
    // when an insert leaves it out.
    const QString statement = QStringLiteral("create table if not exists ") + quotedTable(eventTable) +
                              QLatin1Char('(') + definitions.join(QStringLiteral(", ")) +
                              QStringLiteral(");");
    if (!m_currentQuery->prepare(statement)) {
        m_failed = true;
        m_lastQuery = statement;
        m_lastError = m_currentQuery->lastError().text();
        return;
    }
    run(*m_currentQuery, statement);
}

bool Database::insert(const QString& table, const QVariantList& values, int& status)
{
    if (!ensureOpen(status))
        return false;

    auto query = std::make_unique<QSqlQuery>(m_db);
    QStringList columns;
    const QSqlRecord record = m_db.record(table);
    for (int i = 0; i < record.count(); ++i) {
        if (record.fieldName(i) != QLatin1String("Id"))
            columns << m_db.driver()->escapeIdentifier(record.fieldName(i), QSqlDriver::FieldName);
    }
    QString statement = QStringLiteral("insert into ") + quotedTable(table) + QStringLiteral(" (") +
                        columns.join(QStringLiteral(", ")) + QLatin1Char(')');

    if (m_stampMode != 0 && m_stampMode != 1) {
        LOG_ERR("Unknown configuration");
        status = NotRun;
        m_failed = true;
        m_lastError = kUnknownConfiguration;
        m_lastQuery = kNoQuery;
        m_currentQuery = std::move(query);
        return false;
    }
    // The columns come from the table without Id, so values must follow table order and fill it.
    // For Events in mode 1, two values plus the stamp make count 3 and "VALUES(?,?,?);"; a wrong
    // number fails in prepare.
    const int count = values.size() + (m_stampMode == 1 ? 1 : 0);
    statement += QStringLiteral(" VALUES(") + QStringLiteral("?,").repeated(qMax(0, count - 1)) +
                 QStringLiteral("?);");

    if (!query->prepare(statement)) {
        status = Failed;
        m_failed = true;
        m_lastQuery = statement;
        m_lastError = query->lastError().text();
        m_currentQuery = std::move(query);
        return false;
    }
    for (const QVariant& value : values)
        query->addBindValue(value.toString());
    // Bound last, so the stamp lands in the table's last column, which is TME for Events.
    if (m_stampMode == 1)
        query->addBindValue(nowLocal().toString(timeFormat()));

    status = run(*query, statement) ? Done : Failed;
    m_currentQuery = std::move(query);
    return !m_failed;
}

bool Database::selectAll(const QString& table, int& status)
{
    if (!ensureOpen(status))
        return false;
    auto query = std::make_unique<QSqlQuery>(m_db);
    const QString statement = QStringLiteral("select * from ") + quotedTable(table) + QLatin1Char(';');
    // On failure m_currentQuery keeps the earlier query, so readRows would return older rows; call
    // it only after a select returned true.
    if (!query->prepare(statement) || !run(*query, statement)) {
        m_failed = true;
        m_lastQuery = statement;
        m_lastError = query->lastError().text();
        status = Failed;
        return false;
    }
    status = Selected;
    m_currentQuery = std::move(query);
    return true;
}

bool Database::selectAfter(const QString& table, qlonglong afterId, int limit, int& status)
{
    if (!ensureOpen(status))
        return false;
    // The comparison is strict, so the last Id read serves as the next afterId: with Ids 3, 5, 9
    // and limit 2, afterId 0 selects 3 and 5, then afterId 5 selects 9.
    auto query = std::make_unique<QSqlQuery>(m_db);
    const QString statement = QStringLiteral("select * from ") + quotedTable(table) +
                              QStringLiteral(" where Id > ? order by Id limit ?;");
    if (!query->prepare(statement)) {
        m_failed = true;
        m_lastQuery = statement;
        m_lastError = query->lastError().text();
        status = Failed;
        return false;
    }
    query->addBindValue(afterId);
    query->addBindValue(limit);
    if (!run(*query, statement)) {
        status = Failed;
        return false;
    }
    status = Selected;
    m_currentQuery = std::move(query);
    return true;
}

EventRows Database::readRows(int& status)
{
    EventRows rows;
    QSqlQuery& query = *m_currentQuery;
    if (query.isActive() && query.isSelect()) {
        while (query.next()) {
            const QSqlRecord record = query.record();
            QStringList values;
            for (int i = 0; i < record.count(); ++i)
                values << record.value(i).toString();
            // Column order is kept and a null value becomes an empty text, so Id is always the
            // first part: "7|A|B|05/03/2024-14:30:00".
            rows.lines << values.join(rowSeparator);
            rows.columns = values.size();
        }
        query.seek(QSql::BeforeFirstRow);
    }
    rows.rows = rows.lines.size();
    status = rows.rows > 0 ? RowsRead : NoRows;
    return rows;
}

bool Database::deleteRow(const QString& table, const QString& id, int& status)
{
    if (!ensureOpen(status))
        return false;
    auto query = std::make_unique<QSqlQuery>(m_db);
    const QString statement =
        QStringLiteral("delete from ") + quotedTable(table) + QStringLiteral(" where Id=?");
    if (!query->prepare(statement)) {
        status = Failed;
        m_failed = true;
        m_lastQuery = statement;
        m_lastError = query->lastError().text();
        m_currentQuery = std::move(query);
        return false;
    }
    // "12" is bound as the integer 12; text that is no number is bound as it stands. An id that
    // matches no row still ends as Done, since the statement itself succeeded.
    bool isNumber = false;
    const qlonglong number = id.toLongLong(&isNumber);
    query->addBindValue(isNumber ? QVariant(number) : QVariant(id));
    status = run(*query, statement) ? Done : Failed;
    m_currentQuery = std::move(query);
    return !m_failed;
}

bool Database::deleteRows(const QString& table, const QStringList& ids, int& status)
{
    if (!ensureOpen(status))
        return false;
    if (ids.isEmpty()) {
        status = Done;
        return true;
    }
    const QString statement =
        QStringLiteral("delete from ") + quotedTable(table) + QStringLiteral(" where Id=?");
    // A select still open would hold its read while the deletes commit.
    m_currentQuery->finish();
    if (!m_db.transaction()) {
        status = Failed;
        m_failed = true;
        m_lastQuery = QStringLiteral("begin");
        m_lastError = m_db.lastError().text();
        return false;
    }
    bool ok = true;
    {
        // One prepared statement serves all ids: bindValue(0, ...) replaces the placeholder's
        // value each round. The block ends the query before the commit or rollback below.
        QSqlQuery query(m_db);
        if (!query.prepare(statement)) {
            ok = false;
            m_failed = true;
            m_lastQuery = statement;
            m_lastError = query.lastError().text();
        }
        for (int i = 0; ok && i < ids.size(); ++i) {
            bool isNumber = false;
            const qlonglong number = ids.at(i).toLongLong(&isNumber);
            query.bindValue(0, isNumber ? QVariant(number) : QVariant(ids.at(i)));
            ok = run(query, statement);
        }
    }
    if (ok && !m_db.commit()) {
        ok = false;
        m_failed = true;
        m_lastQuery = QStringLiteral("commit");
        m_lastError = m_db.lastError().text();
    }
    // Reached after a failed prepare, delete or commit; the error fields were filled before, so
    // the rollback does not overwrite the cause.
    if (!ok)
        m_db.rollback();
    status = ok ? Done : Failed;
    return ok;
}

void Database::logLastError() const
{
    if (m_failed)
        LOG_WRN("Query '%s' failed with message: %s", toCString(m_lastQuery).constData(),
                toCString(m_lastError).constData());
}

void Database::close()
{
    if (!m_opened)
        return;
    // The query goes before its connection closes, and selected rows not yet read are lost with
    // it.
    m_currentQuery.reset();
    m_db.close();
    m_currentQuery = std::make_unique<QSqlQuery>(m_db);
    m_opened = false;
}
