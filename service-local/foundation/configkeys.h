/*
 * Holds the key texts as shared constants, so that a misspelt key fails to compile instead of
 * silently missing its entry. Being inline, each constant is one object for the whole program,
 * however many sources include the header. Identifier and text are the same except where a prefix,
 * Cupon or Post, separates a role whose text is already taken or belongs to the queued posts.
 * Changing a text changes the stored format: entries written under the old spelling are no longer
 * found.
 */
#pragma once
// The keys through which every source file of the service spells settings keys,
// receipt-file keys and receipt-post keys. A text used in two roles ("CNPJ",
// "SAT", "CONTENT") has one constant per role. Declared in their fixed order.

#include <QString>

namespace ConfigKeys {

// settingsConfig.ini (with its "AdminData" and "Sefaz" objects) and settingsMQTT.ini
inline const QString SocketPort = QStringLiteral("SocketPort");
inline const QString TransmitListStatus = QStringLiteral("TransmitListStatus");
inline const QString SearchTimeout = QStringLiteral("SearchTimeout");
inline const QString BatteryLevel = QStringLiteral("BatteryLevel");
inline const QString TransTimeout = QStringLiteral("TransTimeout");
inline const QString CommTimeout = QStringLiteral("CommTimeout");
inline const QString MaxIntern = QStringLiteral("MaxIntern");
inline const QString MinCertTimeout = QStringLiteral("MinCertTimeout");
inline const QString AllowForcedSend = QStringLiteral("AllowForcedSend");
inline const QString ConnDownTimeout = QStringLiteral("ConnDownTimeout");
inline const QString AlertCuponActive = QStringLiteral("AlertCuponActive");
inline const QString AlertConnectionActive = QStringLiteral("AlertConnectionActive");
inline const QString AlertSEFAZTransActive = QStringLiteral("AlertSEFAZTransActive");
inline const QString AlertBatteryLevelActive = QStringLiteral("AlertBatteryLevelActive");
inline const QString AlertSEFAZCommActive = QStringLiteral("AlertSEFAZCommActive");
inline const QString AlertSEFAZMessageActive = QStringLiteral("AlertSEFAZMessageActive");
inline const QString AlertCertActive = QStringLiteral("AlertCertActive");
// The same text as CuponCNPJ and PostCNPJ; the three stay separate so that the key of one format
// can change without touching the others.
inline const QString CNPJ = QStringLiteral("CNPJ");
inline const QString SAT = QStringLiteral("SAT");
inline const QString CodigoAtivacao = QStringLiteral("CodigoAtivacao");
// This key and the next two share a beginning but are separate entries; a lookup needs the whole
// text.
inline const QString CodigoAtivacaoRecusado = QStringLiteral("CodigoAtivacaoRecusado");
inline const QString CodigoAtivacaoRecusadoSalt = QStringLiteral("CodigoAtivacaoRecusadoSalt");
inline const QString CodigoAtivacaoRecusadoHash = QStringLiteral("CodigoAtivacaoRecusadoHash");
inline const QString CNPJInformado = QStringLiteral("CNPJInformado");
inline const QString LogAnalyzeTimeout = QStringLiteral("LogAnalyzeTimeout");
inline const QString LogAnalyzeCuponTimeout = QStringLiteral("LogAnalyzeCuponTimeout");
// Names a nested object rather than a plain value, as Sefaz does below; keys inside it have to be
// looked up in that object, not at the top level.
inline const QString AdminData = QStringLiteral("AdminData");
inline const QString AllowPopups = QStringLiteral("AllowPopups");
inline const QString PopupTimeout = QStringLiteral("PopupTimeout");
inline const QString CryptoHash = QStringLiteral("CryptoHash");
inline const QString CryptoLevel = QStringLiteral("CryptoLevel");
inline const QString CryptoSalt = QStringLiteral("CryptoSalt");
inline const QString UserBound = QStringLiteral("UserBound");
inline const QString Sefaz = QStringLiteral("Sefaz");
inline const QString AccessKey = QStringLiteral("AccessKey");
inline const QString UF = QStringLiteral("UF");
inline const QString Version = QStringLiteral("Version");
// Differs from EndPoint below only in the case of one letter. QString compares case-sensitively,
// so the two are different keys, and swapping them compiles without a warning.
inline const QString Endpoint = QStringLiteral("Endpoint");
inline const QString SOAPAction = QStringLiteral("SOAPAction");
inline const QString WatsonTrans = QStringLiteral("WatsonTrans");
inline const QString LocalPort = QStringLiteral("LocalPort");
inline const QString EndPoint = QStringLiteral("EndPoint");
// Spelt with a small "p", unlike EndPoint and EndPointLog around it; the text has to keep that
// spelling to match stored settings.
inline const QString EndpointRed = QStringLiteral("EndpointRed");
inline const QString EndPointLog = QStringLiteral("EndPointLog");
inline const QString UseGateway = QStringLiteral("UseGateway");
inline const QString GatewayIP = QStringLiteral("GatewayIP");

// Receipt state and result files, mfe.ini and the flags message
inline const QString CuponCNPJ = QStringLiteral("CNPJ");
// Equal in text to SAT among the settings keys; the prefix only keeps the two identifiers apart
// within the namespace.
inline const QString CuponSAT = QStringLiteral("SAT");
inline const QString STATE = QStringLiteral("STATE");
inline const QString CANCELLED = QStringLiteral("CANCELLED");
inline const QString FOREIGN = QStringLiteral("FOREIGN");
inline const QString CODE = QStringLiteral("CODE");
// Keeps the plain name, while the queued posts' constant with the same text carries the prefix.
inline const QString CONTENT = QStringLiteral("CONTENT");
inline const QString CFE_ID = QStringLiteral("CFE_ID");
inline const QString TIMESTAMP = QStringLiteral("TIMESTAMP");
inline const QString CREATION = QStringLiteral("CREATION");
inline const QString SEFAZSTATUS = QStringLiteral("SEFAZSTATUS");
inline const QString VALID = QStringLiteral("VALID");
inline const QString MESSAGE = QStringLiteral("MESSAGE");
inline const QString INPUT = QStringLiteral("INPUT");
inline const QString OUTPUT = QStringLiteral("OUTPUT");
inline const QString MFE = QStringLiteral("MFE");

// Queued receipt posts in "DataToSend"
inline const QString PostCONTENT = QStringLiteral("CONTENT");
// Mixed case is part of the key: "CFe" matches neither "CFE" nor the receipt files' "CFE_ID".
inline const QString PostCFe = QStringLiteral("CFe");
inline const QString PostCNPJ = QStringLiteral("CNPJ");
inline const QString PostDEVICEID = QStringLiteral("DEVICEID");

} // namespace ConfigKeys
