/*
 * Lets a client on a local socket inspect and drive the running QML scene. Each complete line is
 * parsed as JSON, passed to handle() and answered on the same socket before the next line is read.
 * Requests for texts, clicks and pictures work on the visible windows, while get, set and invoke
 * find one object by name and go through Qt's property and meta-method calls. The auto-close
 * function at the end shares nothing with the socket: it closes a message box from a timer.
 */
#include "sceneseam.h"

#include <QApplication>
#include <QDialog>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace quillmark {

namespace {

QJsonObject failure(const QString& reason)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), reason}};
}

// The default value is a JSON null, so an answer without a result still carries the "result" key.
QJsonObject success(const QJsonValue& result = QJsonValue())
{
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}};
}

QList<QQuickWindow*> visibleWindows()
{
    QList<QQuickWindow*> windows;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (quick && quick->isVisible())
            windows << quick;
    }
    return windows;
}

// opacity() is the item's own value, not multiplied by its parents'; collectShown makes up for
// that by not descending into a transparent item.
bool shown(const QQuickItem* item)
{
    return item->isVisible() && item->opacity() > 0.0;
}

// Parents come before their children, which fixes the order of the listed texts and which of
// several matching buttons a click takes.
void collectShown(QQuickItem* item, QList<QQuickItem*>& items)
{
    if (!shown(item))
        return;
    items << item;
    for (QQuickItem* child : item->childItems())
        collectShown(child, items);
}

QList<QQuickItem*> shownItems()
{
    QList<QQuickItem*> items;
    for (QQuickWindow* window : visibleWindows())
        collectShown(window->contentItem(), items);
    return items;
}

// An object by name: below the root object, or else anywhere in the item trees of
// the windows (a popup's content lives in its window's overlay).
QObject* findNamed(QObject* root, const QString& name)
{
    // findChild looks at descendants, not at the root itself; handle() takes the root when the
    // name is empty.
    if (QObject* found = root->findChild<QObject*>(name))
        return found;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (!quick)
            continue;
        if (QObject* found = quick->contentItem()->findChild<QObject*>(name))
            return found;
    }
    return nullptr;
}

// An item without a text property yields an invalid variant and so an empty string, as does a text
// of another type.
QString shownText(const QQuickItem* item)
{
    const QVariant text = item->property("text");
    return text.type() == QVariant::String ? text.toString() : QString();
}

// The method `name` of `object` taking `count` arguments.
QMetaMethod findMethod(const QObject* object, const QString& name, int count)
{
    const QMetaObject* meta = object->metaObject();
    // Inherited methods have the lower indexes, so counting down finds a method of the most
    // derived type before one of the same name in a base.
    for (int i = meta->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod method = meta->method(i);
        if (method.parameterCount() == count && QString::fromLatin1(method.name()) == name)
            return method;
    }
    return QMetaMethod();
}

QJsonValue toJson(const QVariant& value)
{
    QVariant plain = value;
    // Values from QML may come wrapped in a QJSValue, which is unwrapped first so that lists and
    // objects turn into JSON arrays and objects.
    if (plain.userType() == qMetaTypeId<QJSValue>())
        plain = plain.value<QJSValue>().toVariant();
    return QJsonValue::fromVariant(plain);
}

} // namespace

SceneSeam* SceneSeam::createFromEnvironment(QObject* root)
{
    const QString path = QString::fromLocal8Bit(qgetenv("QUILLMARK_TEST_SEAM"));
    if (path.isEmpty())
        return nullptr;
    auto* server = new QLocalServer;
    // On Unix a socket file left behind by a crashed run would make listen() fail.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        std::fprintf(stderr, "test seam: cannot listen on %s\n", qPrintable(path));
        delete server;
        return nullptr;
    }
    return new SceneSeam(root, server);
}

SceneSeam::SceneSeam(QObject* root, QLocalServer* server) : m_root(root), m_server(server)
{
    // The server comes without a parent; from here it is deleted together with this object, and
    // its sockets, being its children, with it.
    m_server->setParent(this);
    connect(m_server, &QLocalServer::newConnection, this, &SceneSeam::onConnection);
}

void SceneSeam::onConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // Deleted later rather than at once, because the signal comes from within the socket's own
        // code.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void SceneSeam::onReadable(QLocalSocket* socket)
{
    // A line that has arrived only in part stays in the socket's buffer until a later readyRead
    // completes it.
    while (socket->canReadLine()) {
        // Input that is not a JSON object becomes an empty request, which handle() answers with an
        // error, so each line gets one answer.
        const QJsonObject request = QJsonDocument::fromJson(socket->readLine()).object();
        const QJsonObject answer = handle(request);
        socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
    }
}

QJsonObject SceneSeam::handle(const QJsonObject& request)
{
    const QString op = request.value(QStringLiteral("op")).toString();
    if (op == QStringLiteral("texts")) {
        QJsonArray texts;
        for (const QQuickItem* item : shownItems()) {
            const QString text = shownText(item);
            if (!text.isEmpty())
                texts << text;
        }
        return success(texts);
    }
    if (op == QStringLiteral("click")) {
        // A press and release of the left button in the middle of the button, as a
        // user's click.
        const QString wanted = request.value(QStringLiteral("text")).toString();
        const QString named = request.value(QStringLiteral("object")).toString();
        for (QQuickItem* item : shownItems()) {
            // A button is known by a clicked member without parameters; a MouseArea, whose clicked
            // carries an event, is passed over.
            const bool clickable = findMethod(item, QStringLiteral("clicked"), 0).isValid();
            // A given object name replaces the match by text; the two are not combined.
            if (!clickable || !item->isEnabled() ||
                !(named.isEmpty() ? shownText(item) == wanted : item->objectName() == named))
                continue;
            // An unscaled 120 x 40 item at (300, 200) in the scene is pressed at (360, 220).
            const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                // The last button argument is the state after the event: the left button is held
                // after the press, none after the release.
                QMouseEvent event(type, at, at, item->window()->mapToGlobal(at.toPoint()), Qt::LeftButton,
                                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                  Qt::NoModifier);
                // Sent to the window, so that Qt Quick itself picks the receiving item; sendEvent
                // returns after delivery, so direct click handlers have run before the answer is
                // written.
                QCoreApplication::sendEvent(item->window(), &event);
            }
            return success();
        }
        return failure(QStringLiteral("no shown and enabled button ") + (named.isEmpty() ? wanted : named));
    }
    if (op == QStringLiteral("grab")) {
        const QString title = request.value(QStringLiteral("window")).toString();
        for (QQuickWindow* window : visibleWindows()) {
            // Without a title the root window is meant; if the root is gone or is not a window,
            // nothing matches.
            if (title.isEmpty() ? window == m_root.data() : window->title() == title) {
                const QImage image = window->grabWindow();
                if (image.save(request.value(QStringLiteral("file")).toString(), "PNG"))
                    return success(QJsonArray{image.width(), image.height()});
                return failure(QStringLiteral("cannot save the picture"));
            }
        }
        return failure(QStringLiteral("no shown window titled ") + title);
    }

    // The requests below need the root; its QPointer turns null once the scene is destroyed.
    if (!m_root)
        return failure(QStringLiteral("no scene"));
    const QString name = request.value(QStringLiteral("object")).toString();
    QObject* object = name.isEmpty() ? m_root.data() : findNamed(m_root.data(), name);
    if (!object)
        return failure(QStringLiteral("no scene object named ") + name);
    const QByteArray property = request.value(QStringLiteral("property")).toString().toUtf8();
    if (op == QStringLiteral("get"))
        return success(toJson(object->property(property.constData())));
    if (op == QStringLiteral("set")) {
        // setProperty returns false for a property the object does not declare and for a value
        // that does not convert.
        const bool done =
            object->setProperty(property.constData(), request.value(QStringLiteral("value")).toVariant());
        return done ? success() : failure(QStringLiteral("property not set"));
    }
    // Checked after the object lookup, so an unknown request naming an unknown object is answered
    // with the object's error.
    if (op != QStringLiteral("invoke"))
        return failure(QStringLiteral("unknown request ") + op);

    const QVariantList given = request.value(QStringLiteral("args")).toArray().toVariantList();
    // Ten is the most that QMetaMethod::invoke takes, and the size of the array below.
    if (given.size() > 10)
        return failure(QStringLiteral("too many arguments"));
    const QMetaMethod method =
        findMethod(object, request.value(QStringLiteral("method")).toString(), given.size());
    if (!method.isValid())
        return failure(QStringLiteral("no such function or signal"));
    // Each argument as the type the method declares: a QML function takes QVariant,
    // a signal declared with types takes those.
    QVariantList arguments;
    for (int i = 0; i < given.size(); ++i) {
        QVariant value = given.at(i);
        const int type = method.parameterType(i);
        // JSON has a single number type, so a 2 meant for an int parameter becomes an int here.
        // QVariant parameters take the value as it came.
        if (type != QMetaType::QVariant && !value.convert(type))
            return failure(QStringLiteral("argument %1 does not convert").arg(i));
        arguments << value;
    }
    const QList<QByteArray> typeNames = method.parameterTypes();
    // These hold bare pointers into the arguments list, which must stay alive and unchanged until
    // the call returns. Entries left at their default count as not given.
    QGenericArgument passed[10];
    for (int i = 0; i < arguments.size(); ++i) {
        QVariant& value = arguments[i];
        // A QVariant parameter needs the address of the variant itself, a typed one the address of
        // the value inside it.
        passed[i] = method.parameterType(i) == QMetaType::QVariant
                        ? QGenericArgument("QVariant", &value)
                        : QGenericArgument(typeNames.at(i).constData(), value.data());
    }
    QVariant returned;
    // A result is collected only from methods that return QVariant, as untyped QML functions do,
    // since invoke fails when the return type named does not match. Other calls answer null. The
    // direct connection runs the call right here, so its result is ready for the answer.
    const bool invoked =
        method.returnType() == QMetaType::QVariant
            ? method.invoke(object, Qt::DirectConnection, Q_RETURN_ARG(QVariant, returned), passed[0],
                            passed[1], passed[2], passed[3], passed[4], passed[5], passed[6], passed[7],
                            passed[8], passed[9])
            : method.invoke(object, Qt::DirectConnection, passed[0], passed[1], passed[2], passed[3],
                            passed[4], passed[5], passed[6], passed[7], passed[8], passed[9]);
    return invoked ? success(toJson(returned)) : failure(QStringLiteral("the call failed"));
}

// To be called just before the dialog's exec(): the zero timer fires once that loop runs, when the
// box is already visible. If none is visible then, only a note is written.
void autoCloseNextDialogWhenTesting()
{
    if (qEnvironmentVariableIsEmpty("QUILLMARK_TEST_AUTOCLOSE"))
        return;
    // Runs inside the dialog's own event loop.
    QTimer::singleShot(0, [] {
        QMessageBox* box = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // With several boxes visible, the last in the list is taken.
            if (widget->isVisible() && qobject_cast<QMessageBox*>(widget))
                box = static_cast<QMessageBox*>(widget);
        }
        if (!box) {
            std::fprintf(stderr, "test seam: no modal dialog shown\n");
            return;
        }
        std::fprintf(stderr, "test seam: closed dialog \"%s\": %s / %s\n",
                     box->windowTitle().toUtf8().constData(), box->text().toUtf8().constData(),
                     box->informativeText().toUtf8().constData());
        std::fflush(stderr);
        box->accept();
    });
}

} // namespace quillmark
