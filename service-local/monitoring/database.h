#pragma once
// The event store: "dynamic_event_log.db" in the data folder, SQLite through
// Qt's SQL module, with the table "Events" of alert events still to be uploaded.
// Created by the monitor in its thread and used only there; values are always
// bound as parameters.

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>

class QSqlQuery;

// The table of alert events and its columns, in table order.
extern const QString eventTable;
extern const QString rowSeparator;
extern const QStringList eventColumns;

// Rows read by Database::readRows: one line per row, its values joined by rowSeparator.
struct EventRows {
    int columns = 0; // values in the last row read, 0 when none
    int rows = 0;
    QStringList lines;
};

class Database {
public:
    // Status codes of the operations.
    enum Status : int {
        Failed = 0,   // the statement ran and failed; lastError holds why
        Done = 1,     // insert or delete done
        NoRows = 2,   // readRows found no row
        NotRun = 3,   // no connection, or an unknown stamp mode: nothing was run
        Selected = 5, // select done; its rows can be read
        RowsRead = 6, // readRows read at least one row
    };

    // Opens the file and, with `createIfNew`, creates the table "Events" when the
    // file lacks it. `stampMode` 1 adds the insertion time to every insert, 0 not.
    Database(int stampMode, bool createIfNew);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool insert(const QString& table, const QVariantList& values, int& status);
    bool selectAll(const QString& table, int& status);
    // Selects at most `limit` rows whose Id is above `afterId`, in Id order; read
    // them with readRows.
    bool selectAfter(const QString& table, qlonglong afterId, int limit, int& status);
    // The rows of the last select, from the query's present position; the query
    // is then put back before its first row, so a second call reads the same rows.
    EventRows readRows(int& status);
    bool deleteRow(const QString& table, const QString& id, int& status);
    // Deletes the rows of `ids` in one transaction: all of them or, on a failure,
    // none. Nothing to do for an empty list.
    bool deleteRows(const QString& table, const QStringList& ids, int& status);
    // Logs the last failure, if the last operation failed.
    void logLastError() const;
    void close();

    bool failed() const { return m_failed; }
    QString lastError() const { return m_lastError; }
    QString lastQuery() const { return m_lastQuery; }
    QString filePath() const { return m_path; }

    static QString fileName() { return QStringLiteral("dynamic_event_log.db"); }
    // The insertion time's format in column "TME".
    static QString timeFormat() { return QStringLiteral("dd/MM/yyyy-hh:mm:ss"); }

private:
    bool ensureOpen(int& status);
    // SQLite's quick integrity check of the open file.
    bool passesQuickCheck();
    void createTable();
    bool run(QSqlQuery& query, const QString& statement);
    QString quotedTable(const QString& table) const;

    QString m_connectionName;
    QString m_path;
    QSqlDatabase m_db;
    bool m_opened = false;
    bool m_failed = false;
    QString m_lastError;
    QString m_lastQuery;
    std::unique_ptr<QSqlQuery> m_currentQuery;
    int m_stampMode = 1;
};
