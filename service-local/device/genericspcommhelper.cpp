/*
 * Runs each device command as one call into the maker's library. The five operations only choose
 * the export name, the kind of result and the optional configuration, while runCommand loads the
 * library, makes the call, repeats it once when the session number is refused, and unloads. The
 * activation test sees the final answer, and a rejection is raised as panic(1).
 */
#include "genericspcommhelper.h"

#include "activation.h"
#include "dynamiclibrary.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "util.h"

#include <QStringList>

namespace {

using TwoArgumentCall = const char* (*)(int, const char*);
using ThreeArgumentCall = const char* (*)(int, const char*, const char*);

// The answer is the library's: it is copied here, before the library goes away.
QString callExport(QFunctionPointer function, int session, const QByteArray& code,
                   const QByteArray* configuration)
{
    // The pointer, not the text, chooses the signature: null means two arguments, while an empty
    // configuration still makes a three-argument call.
    const char* answer = configuration
                             ? reinterpret_cast<ThreeArgumentCall>(function)(session, code.constData(),
                                                                             configuration->constData())
                             : reinterpret_cast<TwoArgumentCall>(function)(session, code.constData());
    return answer ? fromDeviceBytes(QByteArray(answer)) : QString();
}

} // namespace

GenericSPCommHelper::GenericSPCommHelper(QObject* parent) : Communicator(parent) {}

QString GenericSPCommHelper::ConsultarStatusOperacional(int numeroSessao, const char* codigoDeAtivacao)
{
    return runCommand("ConsultarStatusOperacional", Kind::Command, numeroSessao, codigoDeAtivacao, nullptr);
}

QString GenericSPCommHelper::BloquearSAT(int numeroSessao, const char* codigoDeAtivacao)
{
    return runCommand("BloquearSAT", Kind::Command, numeroSessao, codigoDeAtivacao, nullptr);
}

QString GenericSPCommHelper::ExtrairLogs(int numeroSessao, const char* codigoDeAtivacao)
{
    return runCommand("ExtrairLogs", Kind::Log, numeroSessao, codigoDeAtivacao, nullptr);
}

QString GenericSPCommHelper::AtualizarSoftwareSAT(int numeroSessao, const char* codigoDeAtivacao)
{
    return runCommand("AtualizarSoftwareSAT", Kind::Command, numeroSessao, codigoDeAtivacao, nullptr);
}

QString GenericSPCommHelper::ConfigurarInterfaceDeRede(int numeroSessao, const char* codigoDeAtivacao,
                                                       const char* dadosConfiguracao)
{
    // Null becomes empty text here, because a null configuration would make runCommand call this
    // export with one argument too few.
    return runCommand("ConfigurarInterfaceDeRede", Kind::Command, numeroSessao, codigoDeAtivacao,
                      dadosConfiguracao ? dadosConfiguracao : "");
}

QString GenericSPCommHelper::runCommand(const char* exportName, Kind kind, int numeroSessao,
                                        const char* codigoDeAtivacao, const char* configuration)
{
    // Private copies, released with this frame whatever the outcome.
    const QByteArray code(codigoDeAtivacao ? codigoDeAtivacao : "");
    const QByteArray configurationCopy(configuration ? configuration : "");
    // Stays null when no configuration was given, which is how callExport knows which signature to
    // use.
    const QByteArray* configurationArgument = configuration ? &configurationCopy : nullptr;

    DynamicLibrary library;
    if (!library.load(QString::fromLatin1(kLibraryName))) {
        LOG_ERR("Unnable to load library");
        return QString();
    }
    const QFunctionPointer function = library.resolve(exportName);
    if (!function) {
        LOG_ERR("Unnable to load <funcptr> for %s", exportName);
        library.unload();
        return QString();
    }

    QString answer = callExport(function, numeroSessao, code, configurationArgument);
    QStringList fields = answer.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    // The search is for "0099" anywhere in part 1, not for an exact match. An empty answer splits
    // into a single empty part, so the size test keeps at(1) in range.
    if (fields.size() >= 2 && fields.at(1).contains(QLatin1String("0099"))) {
        // The device took the session number as already used: draw afresh from a new seed, once.
        LOG_INF("Re-initing PRNG for safety");
        reseedFromClock();
        int retrySession = nextSessionNumber();
        // A re-seed within the same second of an earlier clock seeding replays
        // its numbers: never offer the device the number it has just refused.
        while (retrySession == numeroSessao)
            retrySession = nextSessionNumber();
        // The second answer replaces the first in everything that follows. If it is refused as
        // well, it is returned as it stands, with no third call.
        answer = callExport(function, retrySession, code, configurationArgument);
        fields = answer.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    }

    // A log counts only with code 15000 and at least six parts, and the last part is the log. In
    // "7|15000|a|b|c|LOG" that is "LOG"; with five parts the result is empty.
    const bool hasLog = fields.size() >= 6 && fields.at(1) == QLatin1String("15000");
    const QString result = kind == Kind::Log ? (hasLog ? fields.last() : QString()) : answer;

    if (!isActivationAccepted(answer))
        emit panic(1);
    if (kind == Kind::Log && !hasLog)
        LOG_WRN("Could not extract log from SAT");

    // The function pointer is dead from here on. The answer survives because callExport made its
    // own copy.
    library.unload();
    return result;
}
