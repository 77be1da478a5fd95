#pragma once
// Private data of the service host framework, shared by its platform-neutral half (qtservice.cpp) and its
// service-manager half (qtservice_scm.cpp).

#include "qtservice.h"

#include <QObject>
#include <QStringList>
#include <QVector>

struct WindowsServiceState;

// A C argument vector over texts in the local code page. It must outlive the
// application made from it, which keeps pointers into it.
struct ArgumentVector {
    explicit ArgumentVector(const QStringList& arguments);
    QVector<QByteArray> bytes;
    QVector<char*> argv; // ends with a null pointer
    int argc = 0;
};

class QtServiceControllerPrivate {
public:
    QString serviceName;
    QtServiceController* q_ptr = nullptr;
};

class QtServiceBasePrivate {
public:
    QtServiceBasePrivate(QtServiceBase* service, const QString& name);

    QtServiceBase* q_ptr = nullptr;
    QString serviceDescription;
    int startupType = QtServiceBase::ManualStartup;
    int serviceFlags = 0;
    QStringList args;
    QtServiceController controller;
    WindowsServiceState* sysd = nullptr;

    static QtServiceBase* instance;

    // The service without the service manager, in the calling (main) thread.
    int runAsApplication(const QStringList& arguments);

    // Service-manager half.
    bool install(const QString& account, const QString& password);
    bool startAsService();
    void reportAcceptedControls();
};

// Calls the service's start once the event loop of a console run has begun.
class QtServiceStarter : public QObject {
    Q_OBJECT
public:
    explicit QtServiceStarter(QtServiceBasePrivate* service) : m_service(service) {}

public slots:
    void slotStart();

private:
    QtServiceBasePrivate* m_service = nullptr;
};

// The path of the running program, without a length limit; empty when it cannot be read.
QString executablePath();

// Writes one entry to the event log under the service's name: 0 success, 1 error, 2 warning,
// 3 information. Writes nothing when the event-log functions cannot be loaded.
void logMessage(const QString& message, int type = 0, int id = 0, uint category = 0,
                const QByteArray& data = QByteArray());
