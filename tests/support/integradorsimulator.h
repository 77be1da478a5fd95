#pragma once
// Runs the simulated Integrador application (build/bin/Integrador.exe) as a real
// process for a test: its input, output and control folders in a temporary
// folder, its mode and point-of-sale orders written there, its request journal
// read back. Lives in the test thread; the process ends with the object.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

namespace testkit {

class IntegradorSimulator {
public:
    IntegradorSimulator();
    ~IntegradorSimulator();
    IntegradorSimulator(const IntegradorSimulator&) = delete;
    IntegradorSimulator& operator=(const IntegradorSimulator&) = delete;

    QString inputFolder() const { return m_dir.path() + QStringLiteral("/input"); }
    QString outputFolder() const { return m_dir.path() + QStringLiteral("/output"); }
    QString controlFolder() const { return m_dir.path() + QStringLiteral("/control"); }

    // Starts the program, under `processName` (a link of that name to it) when
    // given; true once it watches its folders.
    bool start(const QString& processName = QString());
    void stop();
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    // "normal", "silent", "delay=<ms>", "wrong-session", "reject", "chunked",
    // "no-retorno"; several separated by blanks.
    void setMode(const QString& mode);
    void setActivationCode(const QByteArray& code);
    void setLog(const QByteArray& log);
    // "sale <count>" or "cancel <count>": unsolicited answers in the output folder.
    void pointOfSale(const QString& order);

    struct Request {
        QString method;
        int session = -1;
        QStringList parameters; // names in written order
        QStringList cdata;      // names whose value came as CDATA
        QString configuration;
        QString fileMode; // octal, "640"
        QString code;     // the answer's code, "none" when silent
    };
    QVector<Request> journal() const;

    static QString programPath();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_orders = 0;
};

} // namespace testkit
