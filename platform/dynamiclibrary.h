#pragma once
// Stands in for LoadLibraryW, GetProcAddress and FreeLibrary, as the service
// uses them on the SAT maker's library. Differences: a Windows name "Name.dll"
// is looked up as "libName.so" in the program's own folder first, then by the
// system loader's rules (library path, never the working directory); a test
// may name the exact file instead. Used from one thread per instance.

#include <QLibrary>
#include <QString>

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // Unloads what is still loaded, as FreeLibrary would.
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // LoadLibraryW: true when the library is loaded.
    bool load(const QString& windowsName);
    // GetProcAddress: null when the export is missing or nothing is loaded.
    QFunctionPointer resolve(const char* exportName);
    // FreeLibrary.
    void unload();
    bool isLoaded() const { return m_loaded; }
    // The file that was tried last, and why loading it failed.
    QString fileName() const { return m_library.fileName(); }
    QString errorString() const { return m_library.errorString(); }

    // "Zorvex.dll" -> "libZorvex.so".
    static QString sharedObjectName(const QString& windowsName);
    // Tests: every load takes this exact file instead ("" goes back to the search).
    static void setFileOverride(const QString& path);

private:
    QLibrary m_library;
    bool m_loaded = false;
};
