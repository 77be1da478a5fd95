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

    // For a folder whose files are taken away by their reader (the Integrador's
    // input folder, where it takes and deletes each request): a file gone before
    // it could be read is then no fault, only noted. Set before the watch starts.
    void setFilesTakenAway(bool takenAway) { m_filesTakenAway = takenAway; }

    // `path` is the file's full path, `index` the reporting watch's.
    void fileAdded(const QString& path, int index);
    void fileRemoved(const QString& path, int index);
    void fileRenamed(const QString& path, int index);

signals:
    void contentDetected(QString xmlvalue, int direction, QString filepath);

private:
    GenericIOSynced m_reader;
    bool m_filesTakenAway = false;
};
