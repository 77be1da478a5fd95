#pragma once
// The service's end of the local link: listens on 127.0.0.1, serves one tray
// program at a time, greets it, cuts its byte stream into messages, answers the
// password and flags requests itself and relays every other request as a signal.
// Lives in serverThread; created and fed only by ServerManager.

#include "framecodec.h"
#include "lograte.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpServer;
class QTcpSocket;

class Server : public QObject {
    Q_OBJECT

public:
    explicit Server(QObject* parent = nullptr);
    // Writes the counts of connection and request lines still held back.
    ~Server() override;

    // Bytes taken from the socket per read, so a flooding peer is caught at the
    // codec's cap without the socket buffering more.
    static constexpr int kReadChunk = 64 * 1024;
    // The longest wait for a slow reader to take the last messages before a stop.
    static constexpr int kFlushWaitMs = 1000;

    // What a peer may do before it is slowed down or closed.
    struct Limits {
        // A frame begun and not completed within this time closes the connection.
        int frameTimeoutMs = 30000;
        // Wrong passwords are counted for the service, across connections. The
        // answer to the first one waits this long, each further one in a row
        // twice as long as the one before (at most passwordDelayMaxMs), and no
        // password is checked, on any connection, before that wait has passed
        // since the last wrong one.
        int passwordDelayMs = 500;
        int passwordDelayMaxMs = 60000;
        // The count starts again after a right password, or after this long
        // without a wrong one.
        int passwordQuietMs = 15 * 60 * 1000;
        // This many wrong passwords in a row on one connection close it.
        int maxFailedChecks = 5;
        // Answers waiting to be sent beyond this close the connection.
        qint64 maxPendingWriteBytes = 4 * 1024 * 1024;
        // A port file that could not be written is tried again at this interval;
        // 0: one minute of the service clock (minuteLengthMs).
        int portRetryMs = 0;
        // Connections accepted, lost and rejected are each logged at most once
        // in this interval, so a process connecting in a loop cannot wash the
        // log; the ones left out are counted and their number ends the next line
        // of the kind. 0: every one is logged.
        int connectionLogIntervalMs = 1000;
        // The clock of the log intervals (these and the refusals'); none: the steady clock.
        LogRate::Clock logClock = nullptr;
    };
    // Set before the link starts (tests shorten the times).
    static void setLimits(const Limits& limits);
    static Limits limits();

public slots:
    void start();
    void newConnection();
    void disconnected();
    void readyToRead();
    void writeToClient(QString text);
    // Hands what is written to the client to the system, waiting a little for a
    // slow reader: the last messages before a stop (a notice before a restart).
    void flushClient();

signals:
    // flushClient() is done.
    void clientFlushed();
    void cnpjConfigure(QString cnpj);
    void jsonConfigure(QString json, bool fromLink);
    void networkConfigure(QString xml);
    void onNewConnection(bool halt);
    void updateSAT();
    void updateGW(QString gateway);
    void releaseManager();
    void onUACReceived(QString code);
    void onUACCNPJReceived(QString fields);
    void onMFESATSelection(QString fields);

private:
    // The credential the service last asked this connection for (11, 14 or 15,
    // in the greeting or later), until a 102.
    enum class AskedCredential { None, Cnpj, Uac, UacAndCnpj };

    // `logged`: the connection's line was logged, and so is the greeting's.
    void greet(bool logged);
    void closeConnection();
    void frameTimedOut();
    void passwordDelayEnded();
    // Checks the password now, or holds it (and the input behind it) until the
    // wait after the service's last wrong password has passed.
    // `logged`: the request's line was logged, and so is the check's outcome.
    void checkPassword(const QString& password, bool logged);
    void checkPasswordNow(const QString& password, bool logged);
    // The wait still due before the next password check, in ms (0: none).
    qint64 passwordWaitLeftMs();
    void changePassword(const QString& password);
    void restorePassword();
    // Writes the port file; while it cannot be written, tries again on a timer.
    void publishPort();
    // The connection lines, each kind limited by its own LogRate.
    enum class LinkLine { Accepted, Lost, Rejected };
    // Whether a line of `kind` is logged now; `note` then ends it with the number
    // of those left out since the last one (" (N more were not logged)"), or is empty.
    bool logLinkLineNow(LinkLine kind, QByteArray* note);
    // The count of those still left out, as a line of its own (at the server's end).
    void logSkippedLinkLines(LinkLine kind);
    // The lines of requests that are refused or cannot be read, of the status
    // flags answered without a password check, of password checks asked for and
    // held back, and of connections closed for a message without an end or for
    // answers not taken: each kind limited by its own LogRate for the server's
    // life (across connections, so neither a flood of requests nor of
    // connections making them can wash the log), at most one a second; the
    // number of those left out ends the next line of the kind, as for the
    // connection lines, or is logged at the server's end.
    enum class RequestLine {
        Unparsed,
        NoMessageId,
        UnknownId,
        Refused,
        Unchecked,
        PasswordCheck,
        HeldCheck,
        Unframed,
        Unread,
        Count
    };
    bool logRequestLineNow(RequestLine kind, QByteArray* note);
    void logSkippedRequestLines(RequestLine kind);
    void dispatch(const QString& text);
    // Whether request `id` may be carried out on this connection.
    bool authorised(int id, bool needsPassword) const;
    void logRefusal(int id, bool needsPassword, const QByteArray& note);
    void writeFramed(const QString& text);
    void writeMessage(int id, const QString& payload);

    QTcpServer* m_listener = nullptr;
    QTcpSocket* m_client = nullptr;
    int m_port = -1;
    bool m_portPublished = false;
    FrameCodec m_receiveBuffer;
    bool m_connected = false;
    bool m_haltAfterGreeting = false;
    bool m_passwordVerified = false;
    AskedCredential m_asked = AskedCredential::None;
    // Wrong passwords in a row for the service (kept across connections) and
    // the time of the last one; wrong passwords in a row on this connection.
    // While the answer to a wrong password, or a password check, is held back,
    // nothing more is read from the connection.
    int m_failedChecks = 0;
    QElapsedTimer m_lastFailedCheck;
    int m_connectionFailedChecks = 0;
    bool m_inputPaused = false;
    bool m_checkHeld = false;
    bool m_heldCheckLogged = false;
    QString m_heldPassword;
    QTimer m_passwordDelay{this};
    QTimer m_portRetry{this};
    QTimer m_frameTimer{this};
    // Request lines: for the server's life, indexed by RequestLine.
    LogRate m_requestLog[int(RequestLine::Count)];
    // Connection lines: for the server's life, indexed by LinkLine.
    LogRate m_linkLog[3];
};
