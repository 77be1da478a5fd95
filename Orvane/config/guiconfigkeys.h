/*
 * Gives each configuration key one shared QString, so that a misspelt name fails to compile
 * instead of quietly missing in a lookup. The constants are inline: all source files that include
 * them share one object for each, and the list at the end can hold plain addresses instead of
 * copies. A changed text therefore shows through the list too. JSON objects in Qt match keys whole
 * and by exact case, so the spelling and capitals of each text matter as much as its letters.
 */
#pragma once
// The key texts through which every source file of the tray program spells
// configuration keys. The keys the service also uses are spelled alike.

#include <QString>

#include <array>

namespace quillmark::GuiConfigKeys {

// From here to Address the constants stand in the same order as their entries in the list, which
// makes the two easy to compare when a key is added.
inline const QString TransmitListStatus = QStringLiteral("TransmitListStatus");
inline const QString SearchTimeout = QStringLiteral("SearchTimeout");
inline const QString BatteryLevel = QStringLiteral("BatteryLevel");
inline const QString TransTimeout = QStringLiteral("TransTimeout");
inline const QString CommTimeout = QStringLiteral("CommTimeout");
inline const QString MaxIntern = QStringLiteral("MaxIntern");
inline const QString MinCertTimeout = QStringLiteral("MinCertTimeout");
inline const QString WatsonPort = QStringLiteral("WatsonPort");
inline const QString WatsonUsername = QStringLiteral("WatsonUsername");
inline const QString WatsonAuthToken = QStringLiteral("WatsonAuthToken");
inline const QString WatsonOrgId = QStringLiteral("WatsonOrgId");
inline const QString WatsonTrans = QStringLiteral("WatsonTrans");
// GuiConfig has no field of this name, nor one named after CNPJ, SAT or Address, so the keys do
// not map one to one onto the record.
inline const QString AllowForcedSend = QStringLiteral("AllowForcedSend");
inline const QString ConnDownTimeout = QStringLiteral("ConnDownTimeout");
inline const QString AllowPopups = QStringLiteral("AllowPopups");
inline const QString PopupTimeout = QStringLiteral("PopupTimeout");
inline const QString CodigoAtivacao = QStringLiteral("CodigoAtivacao");
// Only the C and A are capitals here, while the record's field is caFile; a lookup of "CaFile"
// would not find this key.
inline const QString CAfile = QStringLiteral("CAfile");
// Where jsonBool reads one of the seven alert keys, the value has to be a number: 1 gives true,
// but a JSON true gives false.
inline const QString AlertCuponActive = QStringLiteral("AlertCuponActive");
inline const QString AlertConnectionActive = QStringLiteral("AlertConnectionActive");
inline const QString AlertSEFAZTransActive = QStringLiteral("AlertSEFAZTransActive");
// GuiConfig declares the battery alert after the SEFAZ ones, so a position in the key list cannot
// serve as a position in the record.
inline const QString AlertBatteryLevelActive = QStringLiteral("AlertBatteryLevelActive");
inline const QString AlertSEFAZCommActive = QStringLiteral("AlertSEFAZCommActive");
inline const QString AlertSEFAZMessageActive = QStringLiteral("AlertSEFAZMessageActive");
inline const QString AlertCertActive = QStringLiteral("AlertCertActive");
// Not to be mixed up with CNPJInformado below: since keys match whole, a lookup of this one never
// returns the number that was only typed.
inline const QString CNPJ = QStringLiteral("CNPJ");
inline const QString SAT = QStringLiteral("SAT");
// In the record 0 already means SAT, so an absent value needs -1. With a default of -1, jsonInt
// gives -1 for a missing key but 0 for a text such as "1".
inline const QString MFE = QStringLiteral("MFE");
inline const QString INPUT = QStringLiteral("INPUT");
inline const QString OUTPUT = QStringLiteral("OUTPUT");
// The record keeps this one as an int, unlike AllowPopups and the alert flags, which are bool
// there.
inline const QString UseGateway = QStringLiteral("UseGateway");
inline const QString GatewayIP = QStringLiteral("GatewayIP");
inline const QString WatsonDeviceType = QStringLiteral("WatsonDeviceType");
inline const QString ClientId = QStringLiteral("ClientId");
// The last listed key, at index 34. A key added to the list needs the array size raised with it:
// an entry too many does not compile, and a size too large leaves a null pointer at the end.
inline const QString Address = QStringLiteral("Address");
// In the service's configuration (500) only: the CNPJ typed with a refused code,
// not yet registered; the first start's popup fills it in.
inline const QString CNPJInformado = QStringLiteral("CNPJInformado");

// All 35 in their fixed order.
inline const std::array<const QString*, 35> all = {&TransmitListStatus,
                                                   &SearchTimeout,
                                                   &BatteryLevel,
                                                   &TransTimeout,
                                                   &CommTimeout,
                                                   &MaxIntern,
                                                   &MinCertTimeout,
                                                   &WatsonPort,
                                                   &WatsonUsername,
                                                   &WatsonAuthToken,
                                                   &WatsonOrgId,
                                                   &WatsonTrans,
                                                   &AllowForcedSend,
                                                   &ConnDownTimeout,
                                                   &AllowPopups,
                                                   &PopupTimeout,
                                                   &CodigoAtivacao,
                                                   &CAfile,
                                                   &AlertCuponActive,
                                                   &AlertConnectionActive,
                                                   &AlertSEFAZTransActive,
                                                   &AlertBatteryLevelActive,
                                                   &AlertSEFAZCommActive,
                                                   &AlertSEFAZMessageActive,
                                                   &AlertCertActive,
                                                   &CNPJ,
                                                   &SAT,
                                                   &MFE,
                                                   &INPUT,
                                                   &OUTPUT,
                                                   &UseGateway,
                                                   &GatewayIP,
                                                   &WatsonDeviceType,
                                                   &ClientId,
                                                   &Address};

} // namespace quillmark::GuiConfigKeys
