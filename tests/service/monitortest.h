#pragma once
// Shared by the monitor's tests: the settings and process state a monitor starts
// from, and its link, publication and restart outputs as recorded at its signals.

#include "alertcatalogue.h"
#include "cloudconfig.h"
#include "config.h"
#include "database.h"
#include "globals.h"
#include "mfesettings.h"
#include "satinterface.h"
#include "satmanager.h"
#include "serviceclock.h"
#include "statusanswer.h"

#include <QThread>
#include "testkit.h"
#include "timer.h"
#include "util.h"
#include "validator.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

namespace monitortest {

// The device clock of the builder's answers: the service's clock starts there.
inline QDateTime startTime()
{
    return QDateTime(QDate(2024, 1, 15), QTime(10, 30, 0));
}

inline const QString kSerial = QStringLiteral("900004019");
inline const QString kStatusTopic = QStringLiteral("iot-2/evt/evt_status/fmt/json");
inline const QByteArray kActivationCode = "123456789";

// A fresh data folder with the three settings files at their defaults, the
// clock fixed at startTime(), the alert table built and the cloud link down.
inline void prepareProcess()
{
    initFilePaths();
    loadConfig();
    saveConfig();
    loadMqttSettings();
    saveMqttSettings();
    loadMfeSettings();
    saveMfeSettings();
    configureGateway();
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CodigoAtivacao = QString::fromLatin1(kActivationCode);
    }
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.statusTopic = kStatusTopic;
    }
    setTestClock(startTime());
    buildAlertIdMap();
    mqttConnectionState = 1;
}

// Sets one number of the service configuration in memory.
inline void setConfig(int ServiceConfigRecord::*field, int value)
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfig.*field = value;
}

// A healthy SAT unit read at `at` (its clock), last in touch with SEFAZ a minute before.
inline testkit::StatusAnswer healthy(const QDateTime& at = startTime())
{
    testkit::StatusAnswer answer = testkit::StatusAnswer::sat();
    answer.deviceClock(at).lastSefazComm(at.addSecs(-60));
    return answer;
}

// The rows of the event table as "VAL|SRE", in insertion order.
inline QStringList eventRows()
{
    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-side"));
        db.setDatabaseName(dataFolder + Database::fileName());
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("select VAL, SRE from Events order by Id"))) {
                while (query.next())
                    rows << query.value(0).toString() + QLatin1Char('|') + query.value(1).toString();
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-side"));
    return rows;
}

// `count` times `value`.
template <typename T> QList<T> repeated(int count, const T& value)
{
    QList<T> list;
    for (int i = 0; i < count; ++i)
        list << value;
    return list;
}

inline QJsonObject jsonObject(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// What the monitor sent through its signals.
class Outputs {
public:
    explicit Outputs(SatManager& manager)
        : writes(&manager, &SatManager::request_server_write),
          publishes(&manager, &SatManager::request_publish),
          republishes(&manager, &SatManager::request_republish),
          restarts(&manager, &SatManager::requestServiceRestart)
    {
    }

    // The link message ids, in order.
    QList<int> ids() const
    {
        QList<int> list;
        for (const QList<QVariant>& call : writes)
            list << call.at(1).toInt();
        return list;
    }
    // The text of the last link message with this id; null when none.
    QString text(int id) const
    {
        for (int i = writes.size() - 1; i >= 0; --i) {
            if (writes.at(i).at(1).toInt() == id)
                return writes.at(i).at(0).toString();
        }
        return QString();
    }
    QString lastPayload() const
    {
        return publishes.isEmpty() ? QString() : publishes.last().at(1).toString();
    }
    void clear()
    {
        writes.clear();
        publishes.clear();
        restarts.clear();
    }

    QSignalSpy writes;
    QSignalSpy publishes;
    QSignalSpy republishes; // on a new connection
    QSignalSpy restarts;
};

// Delivers the answers the device thread has queued for the monitor.
inline void deliverAnswers(SatManager& manager)
{
    // Device commands run in the device thread in the order asked: a call queued
    // behind them there ends after them.
    if (manager.deviceThread() && manager.deviceThread()->isRunning())
        QMetaObject::invokeMethod(manager.satInterface(), [] {}, Qt::BlockingQueuedConnection);
    // The monitor takes its queued receipt updates one a turn.
    for (int turn = 0; turn < 100000; ++turn) {
        QCoreApplication::sendPostedEvents(&manager, QEvent::MetaCall);
        if (manager.queuedUpdateCount() == 0)
            break;
    }
}

// Starts the monitor with its device thread, waits until the front serves
// commands, and stops the poll timer so that only the test drives the poll.
inline bool startAndHoldPoll(SatManager& manager)
{
    manager.startManager();
    manager.statusTimer()->stop();
    return QTest::qWaitFor([&manager] { return manager.satInterface()->isStarted(); },
                           testkit::scaledTimeout(5000));
}

} // namespace monitortest
