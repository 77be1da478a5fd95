/*
 * Answers start-up questions about elevation, OpenGL and the screen. One environment setting, read
 * afresh on each call, drives both elevation functions, so they agree as long as it stays
 * unchanged. The graphics and screen functions keep no state and report what Qt offers at that
 * moment.
 */
#include "desktop.h"

#include <QByteArray>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>

namespace {

const char kElevationSetting[] = "QUILLMARK_TEST_ELEVATION";

QByteArray scriptedElevation()
{
    const QByteArray value = qgetenv(kElevationSetting);
    if (value == "started" || value == "declined" || value == "failed")
        return value;
    // Other values count as unset, so a misspelt one leaves the process elevated.
    return QByteArray();
}

QString glText(QOpenGLFunctions* functions, GLenum name)
{
    const GLubyte* text = functions->glGetString(name);
    return text ? QString::fromLatin1(reinterpret_cast<const char*>(text)) : QString();
}

} // namespace

namespace desktop {

bool isElevated()
{
    return scriptedElevation().isEmpty();
}

Relaunch relaunchElevated()
{
    const QByteArray outcome = scriptedElevation();
    if (outcome == "declined")
        return Relaunch::Declined;
    // Covers "failed" and also a call made while the process counts as elevated.
    if (outcome != "started")
        return Relaunch::Failed;
    // The program's own file, started again with no options, as the elevated copy
    // would be; it must not be told to relaunch once more.
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (program.isEmpty())
        return Relaunch::Failed;
    QProcess copy;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(kElevationSetting));
    copy.setProcessEnvironment(environment);
    copy.setProgram(program);
    copy.setArguments({});
    // Detached, so the copy outlives this process and the local QProcess.
    return copy.startDetached() ? Relaunch::Started : Relaunch::Failed;
}

GraphicsStrings probeGraphics()
{
    GraphicsStrings strings;
    QOpenGLContext context;
    if (!context.create()) {
        strings.setupFailed = true;
        return strings;
    }
    QOffscreenSurface surface;
    // The surface takes the format the context actually got, since makeCurrent needs the two to be
    // compatible.
    surface.setFormat(context.format());
    surface.create();
    // If either step fails, the texts stay empty but setupFailed stays false, unlike after a
    // failed context.
    if (surface.isValid() && context.makeCurrent(&surface)) {
        QOpenGLFunctions* functions = context.functions();
        strings.version = glText(functions, GL_VERSION);
        strings.vendor = glText(functions, GL_VENDOR);
        strings.renderer = glText(functions, GL_RENDERER);
        context.doneCurrent();
    }
    return strings;
}

QSize primaryScreenSize()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->size() : QSize();
}

} // namespace desktop
