// A service manager library for the host tests whose dispatcher runs the service's main function but
// whose control-handler registration always fails (ERROR_SERVICE_DOES_NOT_EXIST). Event-log entries go
// to the file named by FAKE_SCM_EVENTLOG, one text per line.
#include "scmapi.h"

#include <QFile>
#include <QString>

#include <string>
#include <thread>
#include <unistd.h>

namespace {
thread_local ScmDword lastError = 0;
}

extern "C" {

ScmHandle OpenSCManagerW(const char16_t*, const char16_t*, ScmDword)
{
    lastError = ERROR_ACCESS_DENIED;
    return nullptr;
}

ScmBool StartServiceCtrlDispatcherW(const ScmServiceTableEntry* table)
{
    std::thread([proc = table[0].serviceProc, name = std::u16string(table[0].serviceName)]() mutable {
        char16_t* argv[] = {name.data(), nullptr};
        proc(1, argv);
    }).detach();
    // A dispatcher returns only once its service has reported itself stopped, which never happens here.
    for (;;)
        ::pause();
}

ScmStatusHandle RegisterServiceCtrlHandlerW(const char16_t*, ScmHandlerFunction)
{
    lastError = ERROR_SERVICE_DOES_NOT_EXIST;
    return nullptr;
}

ScmBool SetServiceStatus(ScmStatusHandle, ScmServiceStatus*)
{
    return 1;
}

ScmEventSource RegisterEventSourceW(const char16_t*, const char16_t*)
{
    static char source;
    return reinterpret_cast<ScmEventSource>(&source);
}

ScmBool ReportEventW(ScmEventSource, ScmWord, ScmWord, ScmDword, void*, ScmWord numStrings, ScmDword,
                     const char16_t** strings, void*)
{
    QFile file(qEnvironmentVariable("FAKE_SCM_EVENTLOG"));
    if (numStrings != 1 || !file.open(QIODevice::WriteOnly | QIODevice::Append))
        return 0;
    file.write(QString::fromUtf16(strings[0]).toUtf8() + '\n');
    return 1;
}

ScmBool DeregisterEventSource(ScmEventSource)
{
    return 1;
}

ScmDword ScmGetLastError()
{
    return lastError;
}

const char16_t* ScmErrorText(ScmDword code)
{
    thread_local std::u16string text;
    text = u"fake error " + QString::number(code).toStdU16String();
    return text.c_str();
}
}
