#pragma once
// Reads each file the folder watcher reports as added and hands its content on
// as a signal. The communicator creates it (no parent); its handlers run in the
// watcher's thread, called directly by the watch loop.

#include "genericiosynced.h"

#include <QObject>
#include <QString>

class NotifierReceiver : public QObject {
    Q_OBJECT
public:
    explicit NotifierReceiver(QObject* parent = nullptr);

    // `path` is the file's full path, `index` the reporting watch's.
    void fileAdded(const QString& path, int index);
    void fileRemoved(const QString& path, int index);
    void fileRenamed(const QString& path, int index);

signals:
    void contentDetected(QString xmlvalue, int direction, QString filepath);

private:
    GenericIOSynced m_reader;
};
