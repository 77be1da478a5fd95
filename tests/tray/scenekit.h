#pragma once
// Test kit for the tray's QML scenes: loads a scene headless, catches every
// warning printed meanwhile (a test fails on any), and reads back the calls the
// recorder scene logged, as compact texts like `root.setDevice([1])`.

#include "scenecontract.h"

#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace scenekit {

// Collects warnings and criticals printed while it lives (from any thread) and
// passes every message on to the handler before it.
class WarningCatcher {
public:
    WarningCatcher()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&WarningCatcher::handle);
    }
    ~WarningCatcher()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList warnings() const
    {
        QMutexLocker lock(&m_mutex);
        return m_warnings;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        WarningCatcher* self = s_current;
        if (!self)
            return;
        if ((type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) && !isPlatformNoise(text)) {
            QMutexLocker lock(&self->m_mutex);
            self->m_warnings << text;
        }
        if (self->m_previous)
            self->m_previous(type, context, text);
    }

    // The offscreen platform has no system tray; the tray icon's set-up says so
    // once per icon. Nothing of ours.
    static bool isPlatformNoise(const QString& text)
    {
        return text.startsWith(QLatin1String(
            "QObject::connect: No such signal QPlatformNativeInterface::systemTrayWindowChanged"));
    }

    static inline WarningCatcher* s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_warnings;
};

// One scene loaded from a file into its own engine.
class Scene {
public:
    explicit Scene(const QString& path)
    {
        m_engine.load(QUrl::fromLocalFile(path));
        if (!m_engine.rootObjects().isEmpty())
            m_root = m_engine.rootObjects().constFirst();
    }
    QObject* root() const { return m_root; }
    QObject* object(const QString& name) const { return scenecontract::findObject(m_root, name); }
    QQmlApplicationEngine& engine() { return m_engine; }

private:
    QQmlApplicationEngine m_engine;
    QObject* m_root = nullptr;
};

// A value from the scene as plain variants (arrays and objects unwrapped).
inline QVariant plain(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QJSValue>())
        return value.value<QJSValue>().toVariant();
    return value;
}

// Compact JSON text of a value, numbers as JSON writes them (1.0 -> 1).
inline QString jsonText(const QVariant& value)
{
    const QJsonArray wrapped = QJsonArray::fromVariantList({plain(value)});
    const QByteArray text = QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// The calls the recorder scene logged since the last take, as
// "object.function(args as JSON)", and starts a new log.
inline QStringList takeCalls(QObject* root)
{
    QVariant result;
    if (!root || !QMetaObject::invokeMethod(root, "takeCalls", Q_RETURN_ARG(QVariant, result)))
        return {QStringLiteral("<takeCalls failed>")};
    QStringList calls;
    for (const QVariant& item : plain(result).toList()) {
        const QVariantMap call = plain(item).toMap();
        QString args = jsonText(call.value(QStringLiteral("args")));
        args = args.mid(1, args.size() - 2); // the list's brackets
        calls << QStringLiteral("%1.%2(%3)")
                     .arg(call.value(QStringLiteral("object")).toString(),
                          call.value(QStringLiteral("function")).toString(), args);
    }
    return calls;
}

// Only the calls of one function ("object.function").
inline QStringList callsOf(const QStringList& calls, const QString& prefix)
{
    QStringList matching;
    for (const QString& call : calls) {
        if (call.startsWith(prefix + QLatin1Char('(')))
            matching << call;
    }
    return matching;
}

} // namespace scenekit
