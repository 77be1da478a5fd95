#pragma once
// Test kit for the QML bridge: a fresh tray folder as working directory, the
// recorder scene loaded headless with every warning caught, the bridge built
// over it with the default configuration, and what it sends to the service.

#include "mainwindowhandler.h"
#include "scenekit.h"
#include "traykit.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace bridgekit {

// The default geometry handed to connectQml in the tests.
inline quillmark::ResolutionChoice testResolution()
{
    quillmark::ResolutionChoice choice;
    choice.screenWidth = 1366;
    choice.screenHeight = 768;
    choice.windowWidth = 1276;
    choice.windowHeight = 695;
    choice.sizeClass = 12;
    return choice;
}

inline quillmark::GuiConfig defaultConfig()
{
    quillmark::GuiConfig config;
    quillmark::initConfigDefaults(config);
    return config;
}

class Bridge {
public:
    // `scenePath` defaults to the recorder scene; `connect` runs connectQml and
    // drops the startup call from the recorded calls.
    explicit Bridge(const quillmark::GuiConfig& config = defaultConfig(),
                    const QString& scenePath = QStringLiteral(RECORDER_SCENE), bool connect = true)
        : m_catcher(std::make_unique<scenekit::WarningCatcher>())
    {
        QFile::copy(QStringLiteral(ORVANE_TRAY_ICON), quillmark::MessageManager::iconPath());
        m_scene = std::make_unique<scenekit::Scene>(scenePath);
        m_handler = std::make_unique<quillmark::MainWindowHandler>(nullptr, m_scene->root(), config);
        m_writes = std::make_unique<QSignalSpy>(m_handler.get(),
                                                &quillmark::MainWindowHandler::request_client_write);
        if (connect) {
            m_handler->connectQml(testResolution());
            if (isRecorder())
                scenekit::takeCalls(m_scene->root());
        }
    }
    ~Bridge()
    {
        m_handler.reset();
        m_scene.reset();
    }

    quillmark::MainWindowHandler& handler() { return *m_handler; }
    // The scene logs its calls (the recorder scene, not the product scene).
    bool isRecorder() const
    {
        return m_scene->root() && m_scene->root()->metaObject()->indexOfMethod("takeCalls()") >= 0;
    }
    QObject* root() const { return m_scene->root(); }
    const traykit::TrayFolder& folder() const { return m_folder; }
    QObject* object(const QString& name) const { return m_scene->object(name); }
    QStringList warnings() const { return m_catcher->warnings(); }

    // Runs what is queued, also what the queued calls queue in turn (a queued
    // scene signal whose slot makes a queued call into the scene).
    static void runQueued()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendPostedEvents();
    }

    // The calls the scene received so far, queued ones included.
    QStringList calls()
    {
        runQueued();
        return scenekit::takeCalls(root());
    }
    // The messages sent to the service since the last take, as "id|data".
    QStringList writes()
    {
        runQueued();
        QStringList sent;
        for (const QList<QVariant>& write : *m_writes)
            sent << QStringLiteral("%1|%2").arg(write.at(1).toInt()).arg(write.at(0).toString());
        m_writes->clear();
        return sent;
    }

private:
    traykit::TrayFolder m_folder;
    std::unique_ptr<scenekit::WarningCatcher> m_catcher;
    std::unique_ptr<scenekit::Scene> m_scene;
    std::unique_ptr<quillmark::MainWindowHandler> m_handler;
    std::unique_ptr<QSignalSpy> m_writes;
};

} // namespace bridgekit
