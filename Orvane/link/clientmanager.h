#pragma once
// The tray program's message layer over the link client: turns what the tray sends
// into link texts ("<id>|<payload>") and each received text into one of its signals,
// reports the link's state and asks for the configuration flags until it has them.
// Lives in the GUI thread; owns the client thread and the Client in it. Created by
// the program entry, which connects its signals to the QML bridge.

#include <QHash>
#include <QObject>
#include <QString>

class QThread;

namespace quillmark {

class Client;

// The display names of the message ids that are logged on receipt.
const QHash<int, QString>& messageNames();

class ClientManager : public QObject {
    Q_OBJECT

public:
    // The service link's states in serviceStatusChange: 0 down, 1 up, and this one:
    // the service runs but serves another tray program (of another session).
    static constexpr int kServiceServingAnother = 2;

    explicit ClientManager(QObject* parent = nullptr);
    // Stops the link (stopLink).
    ~ClientManager() override;

    // Creates the client thread and the Client and starts them. Once, after every
    // receiver of this object's signals is connected.
    void startLink();
    // Quits and joins the client thread, the Client ending in it. Called before the
    // application object goes; safe to call twice.
    void stopLink();

public slots:
    void onClientConnected();
    void onClientDisconnected();
    void onServiceServingAnother();
    void processMessage(QString message);
    void write(QString data, int prot_id);

signals:
    void startClient();
    void writeToServer(QString data);
    void received_data(QString data);
    void request_cnpj();
    void end_cred_request();
    void cred_rejected();
    void cred_unnable_test();
    void request_cnpj_sat_code();
    void request_sat_code();
    // Comes right before each request for the activation code: why the code is
    // asked for again (the device refused the last one), empty when it is not;
    // and with the service's notice of a refusal (message 800), before it.
    void code_refusal(QString notice);
    // A message of the service for the user (a change not made, a refused code).
    void service_notice(QString text);
    void password_response(int status);
    void password_changed();
    void update_cupom(QString updateJson);
    void flags_configuration(QString jsonConfig);
    void configuration_update(QString jsonConfig);
    void mfe_selection(QString code);
    void serviceStatusChange(int status);
    void cloudStatusChange(int status);

private:
    void requestFlagsUntilReceived();

    QThread* m_clientThread = nullptr;
    Client* m_client = nullptr;
    bool m_flagsReceived = false;
};

} // namespace quillmark
