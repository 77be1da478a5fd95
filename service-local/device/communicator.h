#pragma once
// The abstract device communicator: the five operations of the SAT standard,
// the stop, the slot on which MF-e answers arrive and the panic signals. The
// command front creates one, without parent, in the device thread.

#include <QMutex>
#include <QObject>
#include <QString>

class Communicator : public QObject {
    Q_OBJECT
public:
    explicit Communicator(QObject* parent = nullptr);
    ~Communicator() override = default;

    // Each takes a session number (0 to 999999) and zero-terminated UTF-8 texts
    // and returns the device's "|"-separated answer, or empty text when the
    // device could not be reached. ExtrairLogs returns only the extracted log.
    virtual QString ConsultarStatusOperacional(int numeroSessao, const char* codigoDeAtivacao) = 0;
    virtual QString BloquearSAT(int numeroSessao, const char* codigoDeAtivacao) = 0;
    virtual QString ExtrairLogs(int numeroSessao, const char* codigoDeAtivacao) = 0;
    virtual QString AtualizarSoftwareSAT(int numeroSessao, const char* codigoDeAtivacao) = 0;
    virtual QString ConfigurarInterfaceDeRede(int numeroSessao, const char* codigoDeAtivacao,
                                              const char* dadosConfiguracao) = 0;
    virtual void stop() {}

public slots:
    virtual void crossSignalResponseAcquired(QString xmlvalue, int direction, QString filepath);
    // Nothing invokes it.
    virtual void availableSLOT() {}

signals:
    // The device cannot be used with the present configuration: the service must
    // restart with this code (1: the activation code was rejected).
    void panic(int abort);
    // As panic, with a message first sent to the tray program under ServerCode.
    void panicWithMessage(int Abort, QString Message, int ServerCode);
    // Ends an MF-e wait.
    void finishLoop();

protected:
    // Held by the MF-e communicator for a whole exchange; never taken by this base.
    QMutex m_mutex;
};
