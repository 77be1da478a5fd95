#pragma once
// Drives the simulated SAT device (libZorvex.so) from a test: a temporary state
// folder published through ORVANE_SATSIM_DIR, its files written and its call
// journal read back. Create it before the device thread starts.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

namespace testkit {

class SatSimulator {
public:
    SatSimulator();
    ~SatSimulator();
    SatSimulator(const SatSimulator&) = delete;
    SatSimulator& operator=(const SatSimulator&) = delete;

    QString folder() const { return m_dir.path(); }
    bool isValid() const { return m_dir.isValid(); }

    // The activation code the device expects; others are rejected.
    void setActivationCode(const QByteArray& code);
    // The status answer ({session} and {now} are filled in at each call).
    void setStatus(const QString& answer);
    // The device log that ExtrairLogs hands out in Base64.
    void setLog(const QByteArray& log);
    // Receipts waiting for transmission in the default status answer.
    void setPending(int count);
    // Appends one-shot lines "<export or *> <action>..." to the script.
    void script(const QStringList& lines);
    // Scripts the next answer of `exportName` as these very bytes ({session} and
    // {now} filled in); any byte but NUL travels, escaped on the script line.
    void scriptAnswer(const QString& exportName, const QByteArray& answer);
    // `bytes` in the script's escapes: backslash, control and non-ASCII bytes as \xHH.
    static QByteArray escapeScriptBytes(const QByteArray& bytes);
    // Ends a call held by a script line "<export> hold=<name>".
    void release(const QString& name);
    // What is left of the script.
    QStringList scriptLines() const;

    struct Call {
        QString operation;
        int session = -1;
        QString code; // field 1 of the answer, "null" for a null answer
        QString configuration;
    };
    QVector<Call> journal() const;

    // The simulator without the "BloquearSAT" export.
    static QString noBloquearLibraryPath();
    // True while a libZorvex.so is mapped into this process.
    static bool isLibraryLoaded();

private:
    void writeFile(const QString& name, const QByteArray& content, bool append = false) const;

    QTemporaryDir m_dir;
};

} // namespace testkit
