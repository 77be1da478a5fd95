#pragma once
// The communicator for a SAT-CF-e unit, through the maker's library
// "Zorvex.dll". Every operation loads the library, calls one export, copies the
// answer and unloads it again, so a library replaced while the service runs is
// used from the next command. Lives in the device thread; keeps no state.

#include "communicator.h"

class GenericSPCommHelper : public Communicator {
    Q_OBJECT
public:
    explicit GenericSPCommHelper(QObject* parent = nullptr);

    QString ConsultarStatusOperacional(int numeroSessao, const char* codigoDeAtivacao) override;
    QString BloquearSAT(int numeroSessao, const char* codigoDeAtivacao) override;
    QString ExtrairLogs(int numeroSessao, const char* codigoDeAtivacao) override;
    QString AtualizarSoftwareSAT(int numeroSessao, const char* codigoDeAtivacao) override;
    QString ConfigurarInterfaceDeRede(int numeroSessao, const char* codigoDeAtivacao,
                                      const char* dadosConfiguracao) override;

    // The maker's library as the original platform names it.
    static constexpr char kLibraryName[] = "Zorvex.dll";

private:
    enum class Kind { Command, Log };
    // One load-call-unload cycle for the export `exportName`; `configuration` is
    // passed as third argument when not null.
    QString runCommand(const char* exportName, Kind kind, int numeroSessao, const char* codigoDeAtivacao,
                       const char* configuration);
};
