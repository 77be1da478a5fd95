/*
 * Holds the texts and numbers of the alerts about SAT and MFE devices as global records, along
 * with a map from each text to a numeric id. buildAlertIdMap() fills both and has to run before
 * they are of use: until then the records are default values and every lookup gives
 * kUnknownAlertTextId. Callers choose between the SAT and MFE forms of an alert with
 * pickByDeviceKind() and turn texts into ids with alertIdForText(). resetAlertCatalogue() returns
 * everything to the unfilled state.
 */
#include "alertcatalogue.h"

#include "globals.h"

#include <utility>

AlertDefinition alertSerialChanged;
AlertDefinition alertSatSefazComm;
AlertDefinition alertSatSefazTrans;
AlertDefinition alertSatBattery;
AlertDefinition alertSatNetwork;
AlertDefinition alertSefazMessage;
AlertDefinition alertCertificate;
AlertDefinition alertCuponsHigh;
AlertDefinition alertCuponsForced;
AlertDefinition alertSatUnreadable;
AlertDefinition alertSatBlocked;
AlertDefinition alertMfeBlocked;
AlertDefinition alertMfeBattery;
AlertDefinition alertMfeNetwork;
AlertDefinition alertMfeSefazTrans;
AlertDefinition alertMfeSefazComm;
AlertDefinition alertMfeUnreadable;

// Keyed by the full text, accents included. The ids here are a different numbering from
// AlertDefinition::code: the message of alertSatBlocked has id 1, while its record has code 10.
QHash<QString, int> alertIdMap;

namespace {

// Used by resetAlertCatalogue(). A new record must be added here too, or it would keep its old
// contents through a reset.
AlertDefinition* const kRecords[] = {
    &alertSerialChanged, &alertSatSefazComm,  &alertSatSefazTrans, &alertSatBattery,   &alertSatNetwork,
    &alertSefazMessage,  &alertCertificate,   &alertCuponsHigh,    &alertCuponsForced, &alertSatUnreadable,
    &alertSatBlocked,    &alertMfeBlocked,    &alertMfeBattery,    &alertMfeNetwork,   &alertMfeSefazTrans,
    &alertMfeSefazComm,  &alertMfeUnreadable,
};

// Starts from a default record, so a field not set here cannot keep a value from an earlier build.
// Priority, kind and code are neighbouring ints, so the compiler will not notice if two are
// swapped in a call.
void define(AlertDefinition& record, const QString& title, const QString& message, const QString& recovery,
            int priority, int kind, int code, bool hasParameters)
{
    record = AlertDefinition();
    record.title = title;
    record.message = message;
    record.recoveryMessage = recovery;
    record.priority = priority;
    record.kind = kind;
    record.code = code;
    record.hasParameters = hasParameters;
}

} // namespace

// Can be called again: the map is cleared and each record overwritten. Every title, message and
// non-empty recovery text used in the records below must also stand in this table, spelled exactly
// alike, or its lookup falls back to the unknown id. Ids 14 to 20 are texts that no record uses.
void buildAlertIdMap()
{
    // The tray program keeps the same numbering: a code, once given, never moves.
    const std::pair<const char*, int> entries[] = {
        {"SAT está bloqueado", 1},
        {"SAT possui pouca bateria", 2},
        {"SAT sem rede há algum tempo", 3},
        {"Detectado troca de número de serie", 4},
        {"Detectado expiração de certificado eminente", 5},
        {"Foi detectado um alto número de cupons em memória", 6},
        {"SAT não transmite cupons para a SEFAZ há muito tempo", 7},
        {"SAT não comunica com a SEFAZ há muito tempo", 8},
        {"Detectado nova mensagem da SEFAZ", 9},
        {"Monitor não consegue ler SAT", 10},
        {"Atenção", 11},
        {"Forçando Envio", 12},
        {"Cuidado", 13},
        {"Desbloqueado", 14},
        {"Bloqueado pela Sefaz", 15},
        {"Bloqueado pelo Contribuinte", 16},
        {"Bloqueado Autonomamente", 17},
        {"Bloqueado para Desativação", 18},
        {"Conectado", 19},
        {"Desconectado", 20},
        {"SAT não mais bloqueado", 21},
        {"SAT comunicou com a SEFAZ", 22},
        {"SAT transmitiu cupom para a SEFAZ", 23},
        {"SAT recuperou bateria", 24},
        {"SAT recuperou rede", 25},
        {"Certificado corrigido", 26},
        {"Número de cupons em memória estabilizado", 27},
        {"MFE está bloqueado", 28},
        {"MFE não mais bloqueado", 29},
        {"MFE não comunica com a SEFAZ há muito tempo", 30},
        {"MFE comunicou com a SEFAZ", 31},
        {"MFE não transmite cupons para a SEFAZ há muito tempo", 32},
        {"MFE transmitiu cupom para a SEFAZ", 33},
        {"MFE possui pouca bateria", 34},
        {"MFE recuperou bateria", 35},
        {"MFE sem rede há algum tempo", 36},
        {"MFE recuperou rede", 37},
        {"Monitor não consegue ler MFE", 38},
    };
    alertIdMap.clear();
    // The table holds narrow literals with accented letters, so they are decoded as UTF-8 to equal
    // the QStringLiteral texts of the records.
    for (const auto& entry : entries)
        alertIdMap.insert(QString::fromUtf8(entry.first), entry.second);

    const QString attention = QStringLiteral("Atenção");
    const QString cuponsMessage = QStringLiteral("Foi detectado um alto número de cupons em memória");
    const QString cuponsRecovery = QStringLiteral("Número de cupons em memória estabilizado");

    // The numbers at the end of each call are priority, kind and code, followed by whether the
    // alert has parameters. An empty QString() means the alert has no recovery text.
    define(alertSerialChanged, attention, QStringLiteral("Detectado troca de número de serie"), QString(), 0,
           1, 1, false);
    define(alertSatSefazComm, attention, QStringLiteral("SAT não comunica com a SEFAZ há muito tempo"),
           QStringLiteral("SAT comunicou com a SEFAZ"), 1, 2, 2, true);
    define(alertSatSefazTrans, attention,
           QStringLiteral("SAT não transmite cupons para a SEFAZ há muito tempo"),
           QStringLiteral("SAT transmitiu cupom para a SEFAZ"), 1, 3, 3, true);
    define(alertSatBattery, attention, QStringLiteral("SAT possui pouca bateria"),
           QStringLiteral("SAT recuperou bateria"), 1, 4, 4, true);
    define(alertSatNetwork, attention, QStringLiteral("SAT sem rede há algum tempo"),
           QStringLiteral("SAT recuperou rede"), 0, 5, 5, true);
    define(alertSefazMessage, attention, QStringLiteral("Detectado nova mensagem da SEFAZ"), QString(), 0, 6,
           6, true);
    define(alertCertificate, attention, QStringLiteral("Detectado expiração de certificado eminente"),
           QStringLiteral("Certificado corrigido"), 1, 7, 7, true);
    define(alertCuponsHigh, QStringLiteral("Cuidado"), cuponsMessage, cuponsRecovery, 2, 8, 8, true);
    // Shares message, recovery text, kind and code 8 with alertCuponsHigh; the two differ only in
    // their title.
    define(alertCuponsForced, QStringLiteral("Forçando Envio"), cuponsMessage, cuponsRecovery, 2, 8, 8, true);
    define(alertSatUnreadable, attention, QStringLiteral("Monitor não consegue ler SAT"), QString(), 1, 9, 9,
           false);
    define(alertSatBlocked, attention, QStringLiteral("SAT está bloqueado"),
           QStringLiteral("SAT não mais bloqueado"), 1, 10, 10, true);
    // From here on come the MFE forms. Blocked, battery, network and the two SEFAZ alerts keep the
    // kind of their SAT form but have a code of their own: battery is kind 4 in both, with code 4
    // for SAT and 12 for MFE.
    define(alertMfeBlocked, attention, QStringLiteral("MFE está bloqueado"),
           QStringLiteral("MFE não mais bloqueado"), 1, 10, 11, true);
    define(alertMfeBattery, attention, QStringLiteral("MFE possui pouca bateria"),
           QStringLiteral("MFE recuperou bateria"), 1, 4, 12, true);
    define(alertMfeNetwork, attention, QStringLiteral("MFE sem rede há algum tempo"),
           QStringLiteral("MFE recuperou rede"), 0, 5, 13, true);
    define(alertMfeSefazTrans, attention,
           QStringLiteral("MFE não transmite cupons para a SEFAZ há muito tempo"),
           QStringLiteral("MFE transmitiu cupom para a SEFAZ"), 1, 3, 14, true);
    define(alertMfeSefazComm, attention, QStringLiteral("MFE não comunica com a SEFAZ há muito tempo"),
           QStringLiteral("MFE comunicou com a SEFAZ"), 1, 2, 15, true);
    define(alertMfeUnreadable, attention, QStringLiteral("Monitor não consegue ler MFE"), QString(), 1, 16,
           16, false);
}

// Exact, case-sensitive match. An empty text is not in the table and gives kUnknownAlertTextId, as
// any other unlisted text does.
int alertIdForText(const QString& text)
{
    return alertIdMap.value(text, kUnknownAlertTextId);
}

// The MFE form comes first in the arguments. The mode is read anew at each call, and the result is
// a copy, so a later mode change or reset does not alter a definition already picked. With
// alertMfeBattery and alertSatBattery, the result has code 12 in MFE mode and 4 otherwise.
AlertDefinition pickByDeviceKind(const AlertDefinition& mfeVariant, const AlertDefinition& satVariant)
{
    return mfeMode.load() ? mfeVariant : satVariant;
}

// Nothing here takes a lock, so neither this nor buildAlertIdMap() may run while another thread
// reads the records or the map.
void resetAlertCatalogue()
{
    alertIdMap.clear();
    for (AlertDefinition* record : kRecords)
        *record = AlertDefinition();
}
