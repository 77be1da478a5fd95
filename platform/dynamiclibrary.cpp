/*
 * Loads a shared library known by its Windows name and hands out its exports. A load first drops
 * what the instance held, builds its candidates from the process-wide override or else the search
 * places, and keeps the first that loads. That success sets the flag on which resolving and
 * unloading depend.
 */
#include "dynamiclibrary.h"

#include <QFileInfo>
#include <QMutex>

namespace {

QMutex overrideMutex;
QString fileOverride; // guarded by overrideMutex

QString programFolder()
{
    // Resolving the link gives the real program's folder, even when it was started through a
    // symbolic link.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

} // namespace

DynamicLibrary::~DynamicLibrary()
{
    unload();
}

QString DynamicLibrary::sharedObjectName(const QString& windowsName)
{
    QString base = windowsName;
    if (base.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        base.chop(4);
    return QStringLiteral("lib") + base + QStringLiteral(".so");
}

void DynamicLibrary::setFileOverride(const QString& path)
{
    QMutexLocker locker(&overrideMutex);
    fileOverride = path;
}

bool DynamicLibrary::load(const QString& windowsName)
{
    unload();
    QString override;
    {
        // The lock covers the copy only, so no load runs while holding it.
        QMutexLocker locker(&overrideMutex);
        override = fileOverride;
    }
    QStringList candidates;
    if (!override.isEmpty()) {
        candidates << override;
    } else {
        const QString name = sharedObjectName(windowsName);
        const QString besideProgram = programFolder() + QLatin1Char('/') + name;
        if (QFileInfo::exists(besideProgram))
            candidates << besideProgram;
        // A bare name: the system loader searches the library path only.
        candidates << name;
    }
    for (const QString& candidate : qAsConst(candidates)) {
        m_library.setFileName(candidate);
        if (m_library.load()) {
            m_loaded = true;
            return true;
        }
    }
    return false;
}

QFunctionPointer DynamicLibrary::resolve(const char* exportName)
{
    // QLibrary's own resolve would try to load the file when it is not loaded; the flag prevents
    // that after a failed load or an unload.
    return m_loaded ? m_library.resolve(exportName) : nullptr;
}

void DynamicLibrary::unload()
{
    if (m_loaded)
        m_library.unload();
    m_loaded = false;
}
