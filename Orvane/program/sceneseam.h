#pragma once
// A test seam of the tray program: when QUILLMARK_TEST_SEAM names a local socket
// path, the program listens there and takes one JSON request per line from a test,
// answering each with one JSON line: call a function or emit a signal of a named
// scene object ("invoke"), read or set a property ("get", "set"), list the texts
// the scene shows ("texts"), press a shown button by its text or name ("click") and save a
// window's picture ("grab"). Without the setting nothing listens. Lives in the GUI
// thread; created by the program entry after the scene is loaded.

#include <QJsonObject>
#include <QObject>
#include <QPointer>

class QLocalServer;
class QLocalSocket;

namespace quillmark {

class SceneSeam : public QObject {
    Q_OBJECT

public:
    // Null when the setting is not there or its socket cannot be opened.
    static SceneSeam* createFromEnvironment(QObject* root);

    QJsonObject handle(const QJsonObject& request);

private:
    SceneSeam(QObject* root, QLocalServer* server);
    void onConnection();
    void onReadable(QLocalSocket* socket);

    QPointer<QObject> m_root;
    QLocalServer* m_server;
};

// When QUILLMARK_TEST_AUTOCLOSE is set: the next modal dialog is accepted as soon as
// it shows, and its title and texts are written to standard error.
void autoCloseNextDialogWhenTesting();

} // namespace quillmark
