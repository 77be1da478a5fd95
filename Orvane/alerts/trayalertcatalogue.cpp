/*
 * Turns the constant UTF-8 tables into the shared alert definitions and the title map that the
 * lookups read. initAlertCatalogue copies each row into the slot of the same index and passes its
 * advice lines through adviceScratch to fillAdviceMap, which numbers and then empties them. The
 * lookups calculate a slot from the alert type, so row order is part of the contract. They hand
 * out pointers and references into the global array, so a caller's change stays in the catalogue.
 * Until initAlertCatalogue has run, the definitions hold no texts and every title lookup gives the
 * fallback. Nothing here locks.
 */
#include "trayalertcatalogue.h"

#include <QStringList>

namespace quillmark {

// Has static storage and never resizes, so a pointer or reference into it stays valid while the
// program runs.
std::array<ErrMessage, kAlertDefinitionCount> alertCatalogue;
// The keys are a different numbering from the alert types: key 1 is "SAT Bloqueado", while type 1
// is the changed serial number. Do not pass one where the other is expected.
QMap<int, QString> alertTitles;

namespace {

// The advice lines of the definition being built.
QStringList adviceScratch;

// Kept as int because the icon of a definition row is a plain number.
constexpr int kWarning = 2;  // QSystemTrayIcon::Warning
constexpr int kCritical = 3; // QSystemTrayIcon::Critical

// One definition as written in the catalogue: texts as UTF-8, up to four advice lines.
struct DefinitionRow {
    // Copied into the definition only; alertDefinition never searches by it. Changing a type here
    // without moving its row would make the lookup return the wrong alert.
    int type;
    const char* title;
    const char* text;
    const char* tableText;
    const char* shortText;
    const char* paintFunction;
    const char* restoreFunction;
    // Rows with empty function names carry -1 or 0 here, and 0 is also used by rows that do paint.
    // The index alone therefore does not tell whether an alert paints anything; the function names
    // do.
    int paintIndex;
    int icon;
    int balloonMs;
    int level;
    int priority;
    int tableCategory;
    bool flagA;
    // Entries a row does not write are null by aggregate initialisation, which marks the end of
    // its advice. A row with two lines leaves advice[2] and advice[3] null.
    const char* advice[4];
};

// Per row: type, title, text, table text, short text; paint and restore function, paint
// index, icon, balloon ms, level, priority, table category, flagA; the advice lines.
// clang-format off
const DefinitionRow kDefinitions[kAlertDefinitionCount] = {
    {1, "Atenção", "Detectado troca de número de serie", "Troca de número de serie detectada", "Serial alterado",
     "", "", -1, kWarning, 7000, 0, 1, -1, false,
     {"Verifique se o número de serie usado é correto", "Ligue para o suporte"}},
    {2, "Atenção", "SAT não comunica com a SEFAZ há muito tempo", "SAT não comunica com a SEFAZ há muito tempo", "Tempo de comunicação alto",
     "paint_fisco", "restore_fisco", 4, kWarning, 7000, 1, 1, 3, true,
     {"Verifique se os cabos de rede estão conectados", "Verifique se a parametrização de uso está correta", "Verifique se o SAT possui acesso a SEFAZ", "Ligue para o suporte"}},
    {3, "Atenção", "SAT não transmite cupons para a SEFAZ há muito tempo", "SAT não transmite cupons para a SEFAZ há muito tempo", "Tempo de transmissão alto",
     "paint_fisco", "restore_fisco", 3, kWarning, 7000, 1, 1, 3, true,
     {"Verifique se os cabos de rede estão conectados", "Verifique se a parametrização de uso está correta", "Verifique se o SAT possui acesso a SEFAZ", "Ligue para o suporte"}},
    {4, "Atenção", "SAT possui pouca bateria", "SAT possui pouca bateria", "Pouca bateria",
     "paint_header", "restore_header", 5, kWarning, 6000, 1, 1, 1, true,
     {"Verifique a fonte de alimentação", "Ligue para o suporte"}},
    {5, "Atenção", "SAT sem rede há algum tempo", "SAT sem rede há algum tempo", "Sem conexão de rede",
     "paint_net", "restore_net", 0, kWarning, 6000, 0, 1, 2, true,
     {"Verifique se os cabos de rede estão conectados", "Verifique se os LEDs reportam problema", "Ligue para o suporte"}},
    {6, "Atenção", "Detectado nova mensagem da SEFAZ", "Mensagem SEFAZ", "Mensagem da SEFAZ",
     "paint_header", "restore_header", 0, kWarning, 7000, 0, 1, 3, true,
     {"Ligue para o suporte em caso de dúvida"}},
    {7, "Atenção", "Detectado expiração de certificado eminente", "Expiração de certificado", "Expiração de certificado",
     "paint_header", "restore_header", 4, kWarning, 7000, 1, 1, 3, true,
     {"Ligue para o suporte"}},
    {8, "Forçando Envio", "Foi detectado um alto número de cupons em memória", "Número de cupons em memória alto", "Alto número de cupons",
     "paint_header", "restore_header", 4, kCritical, 10000, 2, 2, 0, true,
     {"Verifique se o SAT possui acesso a SEFAZ", "Verifique se os LEDs reportam problema", "Desligue e religue o SAT", "Ligue para o suporte"}},
    {8, "Cuidado", "Foi detectado um alto número de cupons em memória", "Número de cupons em memória alto", "Alto número de cupons",
     "paint_header", "restore_header", 4, kCritical, 10000, 2, 2, 0, true,
     {"Verifique se o SAT possui acesso a SEFAZ", "Verifique se os LEDs reportam problema", "Desligue e religue o SAT", "Ligue para o suporte"}},
    {9, "Atenção", "Quillmark não consegue ler SAT", "Erro de leitura de SAT", "Erro de leitura serial",
     "", "", 0, kWarning, 7, 1, 1, 3, false,
     {"Verifique se o cabo está connectado", "Desligue e religue o SAT", "Verifique o log do monitor para informações detalhadas"}},
    {10, "Atenção", "SAT Bloqueado", "SAT está bloqueado", "SAT bloqueado",
     "", "", 0, kCritical, 10000, 2, 2, 0, true,
     {"Desligue e religue o SAT", "Verifique o log do monitor para informações detalhadas", "Ligue para o suporte"}},
    {11, "Atenção", "MFE Bloqueado", "MFE está bloqueado", "MFE bloqueado",
     "", "", 0, kCritical, 10000, 2, 2, 0, true,
     {"Desligue e religue o MFE", "Verifique o log do monitor para informações detalhadas", "Ligue para o suporte"}},
    {12, "Atenção", "MFE possui pouca bateria", "MFE possui pouca bateria", "Pouca bateria",
     "paint_header", "restore_header", 5, kWarning, 6000, 1, 1, 1, true,
     {"Verifique a fonte de alimentação", "Ligue para o suporte"}},
    {13, "Atenção", "MFE sem rede há algum tempo", "MFE sem rede há algum tempo", "Sem conexão de rede",
     "paint_net", "restore_net", 0, kWarning, 6000, 0, 1, 2, true,
     {"Verifique se os cabos de rede estão conectados", "Verifique se os LEDs reportam problema", "Ligue para o suporte"}},
    {14, "Atenção", "MFE não transmite cupons para a SEFAZ há muito tempo", "MFE não transmite cupons para a SEFAZ há muito tempo", "Tempo de transmissão alto",
     "paint_fisco", "restore_fisco", 3, kWarning, 7000, 1, 1, 3, true,
     {"Verifique se os cabos de rede estão conectados", "Verifique se a parametrização de uso está correta", "Verifique se o MFE possui acesso a SEFAZ", "Ligue para o suporte"}},
    {15, "Atenção", "MFE não comunica com a SEFAZ há muito tempo", "MFE não comunica com a SEFAZ há muito tempo", "Tempo de comunicação alto",
     "paint_fisco", "restore_fisco", 4, kWarning, 7000, 1, 1, 3, true,
     {"Verifique se os cabos de rede estão conectados", "Verifique se a parametrização de uso está correta", "Verifique se o MFE possui acesso a SEFAZ", "Ligue para o suporte"}},
    {16, "Atenção", "Quillmark não consegue ler MFE", "Erro de leitura de MFE", "Erro de leitura serial",
     "", "", 0, kWarning, 7, 1, 1, 3, false,
     {"Verifique se o cabo está connectado", "Desligue e religue o MFE", "Verifique o log do monitor para informações detalhadas"}},
};
// clang-format on

const std::pair<int, const char*> kTitles[] = {
    {0, "SAT não comunica com a SEFAZ há muito tempo"},
    {1, "SAT Bloqueado"},
    {2, "SAT possui pouca bateria"},
    {3, "SAT sem rede há algum tempo"},
    {4, "Detectado troca de número de serie"},
    {5, "Detectado expiração de certificado eminente"},
    {6, "Foi detectado um alto número de cupons em memória"},
    {7, "SAT não transmite cupons para a SEFAZ há muito tempo"},
    {8, "SAT não comunica com a SEFAZ há muito tempo"},
    {9, "Detectado nova mensagem da SEFAZ"},
    {10, "Quillmark não consegue ler SAT"},
    {11, "Atenção"},
    {12, "Forçando Envio"},
    {13, "Cuidado"},
    {14, "Desbloqueado"},
    {15, "Bloqueado pela Sefaz"},
    {16, "Bloqueado pelo Contribuinte"},
    {17, "Bloqueado Autonomamente"},
    {18, "Bloqueado para Desativação"},
    {19, "Conectado"},
    {20, "Desconectado"},
    {28, "MFE Bloqueado"},
    {30, "MFE não comunica com a SEFAZ há muito tempo"},
    {32, "MFE não transmite cupons para a SEFAZ há muito tempo"},
    {34, "MFE possui pouca bateria"},
    {36, "MFE sem rede há algum tempo"},
    {38, "Quillmark não consegue ler MFE"},
};

// Index in alertCatalogue of the "Cuidado" definition of type 8.
constexpr int kCuponsCautionIndex = 8;

} // namespace

// The type must be known to Qt's meta-object system before an ErrMessage can travel through a
// queued connection. The MainWindowHandler constructor calls this before connectQml makes such a
// connection.
void registerErrMessageType()
{
    qRegisterMetaType<ErrMessage>("ErrMessage");
}

// Assigns field by field, so a second run restores the texts and settings listed here but leaves
// other fields of a definition as they are.
void initAlertCatalogue()
{
    // The keys have gaps, for example between 20 and 28, which is why this is a map and not an
    // array.
    for (const auto& [key, title] : kTitles)
        alertTitles.insert(key, QString::fromUtf8(title));

    // Row i must land in slot i because alertDefinition works by position. The array bound of
    // kDefinitions makes a surplus row a compile error, but a missing one would compile as a
    // zeroed row at the end.
    for (int i = 0; i < kAlertDefinitionCount; ++i) {
        const DefinitionRow& row = kDefinitions[i];
        ErrMessage& definition = alertCatalogue[size_t(i)];
        definition.text = QString::fromUtf8(row.text);
        definition.title = QString::fromUtf8(row.title);
        definition.paintFunction = QString::fromUtf8(row.paintFunction);
        definition.restoreFunction = QString::fromUtf8(row.restoreFunction);
        definition.tableText = QString::fromUtf8(row.tableText);
        definition.shortText = QString::fromUtf8(row.shortText);
        definition.paintIndex = row.paintIndex;
        definition.icon = row.icon;
        definition.balloonMs = row.balloonMs;
        definition.level = row.level;
        definition.flagA = row.flagA;
        definition.priority = row.priority;
        // The table has no object to offer, so the pointer starts as null.
        definition.paintTarget = nullptr;
        definition.type = row.type;
        definition.tableCategory = row.tableCategory;
        // The same for every definition, so the rows have no column for it.
        definition.flagB = true;
        adviceScratch.clear();
        for (const char* line : row.advice) {
            // Without this test a null entry would become an empty line and receive a number of
            // its own.
            if (line)
                adviceScratch << QString::fromUtf8(line);
        }
        // Has to follow the loop above, since it takes its lines from adviceScratch and not from
        // an argument.
        fillAdviceMap(definition);
    }
}

// Takes its input from adviceScratch. For two gathered lines it stores "1" and "2"; with none it
// stores nothing. The map is not cleared first, so keys beyond the new list would survive a second
// fill.
void fillAdviceMap(ErrMessage& definition)
{
    int count = 1;
    // qAsConst keeps the range loop from detaching the implicitly shared list.
    for (const QString& line : qAsConst(adviceScratch))
        definition.adviceMap.insert(QString::number(count++), line);
    // Leaves the list empty for the next definition, so advice cannot carry over from one alert to
    // another.
    adviceScratch.clear();
}

// Returns the live list and not a copy, so its contents change as the build goes on.
const QStringList& adviceScratchLines()
{
    return adviceScratch;
}

// Types map to slots in three ranges because type 8 occupies two of them. The result points at the
// shared definition, not at a fresh copy.
ErrMessage* alertDefinition(int type)
{
    // Also protects the index arithmetic: type 0 would otherwise wrap to a huge size_t when 1 is
    // subtracted.
    if (type < 1 || type > 16)
        return nullptr;
    // Types start at 1 and slots at 0, so type 7 is slot 6.
    if (type < 8)
        return &alertCatalogue[size_t(type - 1)];
    // Slot 7 holds the "Forçando Envio" definition and is skipped here.
    if (type == 8)
        return &alertCatalogue[kCuponsCautionIndex];
    // The second row of type 8 shifts the later ones by one, so type and slot agree again: 9 is
    // slot 9 and 16 is slot 16, the last.
    return &alertCatalogue[size_t(type)];
}

// Slot 7, reached as the neighbour of the "Cuidado" row; the two rows of type 8 must stay adjacent
// and in this order.
ErrMessage& alertCuponsForcedDefinition()
{
    return alertCatalogue[kCuponsCautionIndex - 1];
}

QString alertTitle(int key)
{
    // constFind leaves the map unchanged, whereas operator[] on this non-const map would insert an
    // empty title for an unknown key.
    const auto found = alertTitles.constFind(key);
    // Key 11 has the same text as the fallback, so a caller cannot tell from the result whether a
    // key exists.
    return found != alertTitles.constEnd() ? *found : QStringLiteral("Atenção");
}

} // namespace quillmark
