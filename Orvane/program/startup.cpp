/*
 * Helpers for the program's start, sharing no state: the debug option test, a blocking error box
 * and a connect that logs its failure.
 */
#include "startup.h"

#include "monitorlog.h"
#include "sceneseam.h"

#include <QMessageBox>

#include <cstring>

namespace quillmark {

bool debugOptionGiven(int argc, const char* const* argv)
{
    if (argc < 2 || !argv[1])
        return false;
    return std::strcmp(argv[1], "--debug") == 0 || std::strcmp(argv[1], "-d") == 0;
}

void showSceneFailureBox()
{
    QMessageBox box;
    box.setText(QStringLiteral("Falha na Inicialização"));
    box.setInformativeText(QStringLiteral("O Monitor não conseguiu carregar arquivos de execução."));
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QStringLiteral("Quillmark - 00.01.13"));
    // Armed before exec(), which does not return until the box is closed.
    autoCloseNextDialogWhenTesting();
    box.exec();
}

bool connectChecked(const QObject* sender, const char* signal, const QObject* receiver, const char* slot,
                    Qt::ConnectionType type)
{
    // A signature that matches no member fails only here, at run time. SIGNAL(request_cnpj()) is
    // the text "2request_cnpj()", logged without the 2.
    if (QObject::connect(sender, signal, receiver, slot, type))
        return true;
    // The SIGNAL/SLOT texts start with a code digit.
    LOG_ERR("Could not connect %s to %s", signal + 1, slot + 1);
    return false;
}

} // namespace quillmark
