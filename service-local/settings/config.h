#pragma once
// The service configuration: ServiceConfig with its companions AdminData (the
// administrator credential) and SefazConfig (the lot-query endpoint), loaded
// from and saved whole to settingsConfig.ini (0600). The records are process-
// wide; their fields are read and written under configSaveMutex.

#include "configkeys.h"
#include "messageid.h"
#include "settingsfields.h"

#include <QString>

// Field names are the settings' own; integer switches are 0 (off) or 1.
struct ServiceConfigRecord {
    bool cnpjValid = false;  // CNPJ passed isCnpjOrCpf; not in the file
    int UserBound = 0;       // the device is bound (activation code given)
    int socketPort = 0;      // the local link's port; not in the file
    int SearchTimeout = 0;   // status poll interval, minutes
    int TransTimeout = 0;    // receipt transmission alert threshold, minutes
    int BatteryLevel = 0;    // battery alert threshold, level code 0 to 2
    int MinCertTimeout = 0;  // certificate expiry alert threshold, days
    int MaxIntern = 0;       // receipts held in the device before the alert
    int AllowForcedSend = 0; // force transmission when receipts are stuck
    int AllowPopups = 0;     // the tray program shows popups
    int PopupTimeout = 0;    // the tray program's popup interval
    int CommTimeout = 0;     // SEFAZ communication alert threshold, minutes
    int ConnDownTimeout = 0; // network-down alert threshold, minutes
    int AlertBatteryLevelActive = 0;
    int AlertSEFAZTransActive = 0;
    int AlertCuponActive = 0;
    int AlertConnectionActive = 0;
    int AlertSEFAZCommActive = 0;
    int AlertSEFAZMessageActive = 0;
    int AlertCertActive = 0;
    QString CNPJ;                   // the shop's CNPJ or CPF; "-1" means none
    QString SAT;                    // device serial recorded at the first good read
    int WatsonTrans = 0;            // periodic status publication interval, minutes
    QString CodigoAtivacao;         // the device's activation code (secret)
    int CodigoAtivacaoRecusado = 0; // the device refused the last code, which was forgotten
    QString refusedCodeSalt;        // "CodigoAtivacaoRecusadoSalt": hex digits
    QString refusedCodeHash;        // "CodigoAtivacaoRecusadoHash": the refused code's digest, hex
    QString CNPJInformado;          // CNPJ typed with a code, kept (digits) until it is registered
    int LogAnalyzeTimeout = 0;      // device log analysis interval, minutes
    int LogAnalyzeCuponTimeout = 0; // receipt folder scan interval, minutes
    QString securityKey;            // SEFAZ security key from the registration (secret); not in the file
    QString Version;                // data version of the SEFAZ lot query ("Sefaz" "Version")
    int ufCode = 0;                 // IBGE code of the shop's state; not in the file
    int TransmitListStatus = 0;     // the status message carries the receipt-list values
};

struct AdminDataRecord {
    QString salt;  // "CryptoSalt": decimal digits
    QString hash;  // "CryptoHash": lower-case hex digits
    int level = 0; // "CryptoLevel": SHA-256 rounds
};

struct SefazConfigRecord {
    QString endpoint;   // "Sefaz" "Endpoint"
    QString activeUrl;  // the address the lot query uses (configureGateway)
    QString soapAction; // "Sefaz" "SOAPAction"
};

// Guarded by configSaveMutex; AdminData is written only while adminMutex is held too.
extern ServiceConfigRecord ServiceConfig;
extern AdminDataRecord AdminData;
extern SefazConfigRecord SefazConfig;

// The fields of settingsConfig.ini, one row each: key, field, default, and for
// the ServiceConfig rows the forms and commands that carry the field. Rows
// that a configuration command sets come first, in the order the commands
// read them (the order of their "not a valid number" lines); the cloud's
// command sets the first thirteen. Not in the file: cnpjValid (follows the
// CNPJ), socketPort, securityKey and ufCode (ConfigDefaults, at every load).
// The factory credential and the SEFAZ addresses come from the deployment file.
// clang-format off
inline constexpr SettingsField<ServiceConfigRecord> kServiceConfigFields[] = {
    numberField(ConfigKeys::MaxIntern, &ServiceConfigRecord::MaxIntern, 100)
        .shownAs("MXI").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::MinCertTimeout, &ServiceConfigRecord::MinCertTimeout, 1)
        .shownAs("MCT").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::ConnDownTimeout, &ServiceConfigRecord::ConnDownTimeout, 1)
        .shownAs("MDT").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::BatteryLevel, &ServiceConfigRecord::BatteryLevel, 0)
        .shownAs("BLL").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::TransTimeout, &ServiceConfigRecord::TransTimeout, 2)
        .shownAs("TST").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::CommTimeout, &ServiceConfigRecord::CommTimeout, 2)
        .shownAs("CMT").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::AlertCuponActive, &ServiceConfigRecord::AlertCuponActive, 1)
        .shownAs("ACA").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::AlertCertActive, &ServiceConfigRecord::AlertCertActive, 1)
        .shownAs("AEA").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::AlertSEFAZMessageActive, &ServiceConfigRecord::AlertSEFAZMessageActive, 1)
        .shownAs("ASA").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::AlertConnectionActive, &ServiceConfigRecord::AlertConnectionActive, 1)
        .shownAs("ANA").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::AlertBatteryLevelActive, &ServiceConfigRecord::AlertBatteryLevelActive, 1)
        .shownAs("ABA").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::AlertSEFAZTransActive, &ServiceConfigRecord::AlertSEFAZTransActive, 1)
        .shownAs("ATA").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::AlertSEFAZCommActive, &ServiceConfigRecord::AlertSEFAZCommActive, 1)
        .shownAs("ACT").setBy(TrayCommand | CloudCommand),
    numberField(ConfigKeys::AllowPopups, &ServiceConfigRecord::AllowPopups, 0).setBy(TrayCommand).flag(),
    numberField(ConfigKeys::PopupTimeout, &ServiceConfigRecord::PopupTimeout, 10).setBy(TrayCommand).flag(),
    // Set by the tray's message only to a non-empty text.
    textField(ConfigKeys::CodigoAtivacao, &ServiceConfigRecord::CodigoAtivacao, " ")
        .shownAs("CAT").setBy(TrayCommand),
    numberField(ConfigKeys::TransmitListStatus, &ServiceConfigRecord::TransmitListStatus, 1).shownAs("TSL"),
    numberField(ConfigKeys::SearchTimeout, &ServiceConfigRecord::SearchTimeout, 1),
    numberField(ConfigKeys::AllowForcedSend, &ServiceConfigRecord::AllowForcedSend, 0),
    numberField(ConfigKeys::WatsonTrans, &ServiceConfigRecord::WatsonTrans, 1),
    numberField(ConfigKeys::LogAnalyzeTimeout, &ServiceConfigRecord::LogAnalyzeTimeout, 2),
    numberField(ConfigKeys::LogAnalyzeCuponTimeout, &ServiceConfigRecord::LogAnalyzeCuponTimeout, 1),
    numberField(ConfigKeys::UserBound, &ServiceConfigRecord::UserBound, 0),
    numberField(ConfigKeys::CodigoAtivacaoRecusado, &ServiceConfigRecord::CodigoAtivacaoRecusado, 0),
    textField(ConfigKeys::CodigoAtivacaoRecusadoSalt, &ServiceConfigRecord::refusedCodeSalt, ""),
    textField(ConfigKeys::CodigoAtivacaoRecusadoHash, &ServiceConfigRecord::refusedCodeHash, ""),
    textField(ConfigKeys::CNPJInformado, &ServiceConfigRecord::CNPJInformado, ""),
    textField(ConfigKeys::CNPJ, &ServiceConfigRecord::CNPJ, "-1"),
    textField(ConfigKeys::SAT, &ServiceConfigRecord::SAT),
    textField(ConfigKeys::Version, &ServiceConfigRecord::Version, "0.07").inside(ConfigKeys::Sefaz),
};
// clang-format on

inline constexpr SettingsField<AdminDataRecord> kAdminDataFields[] = {
    textField(ConfigKeys::CryptoSalt, &AdminDataRecord::salt, &DeploymentSettings::adminSalt)
        .inside(ConfigKeys::AdminData),
    textField(ConfigKeys::CryptoHash, &AdminDataRecord::hash, &DeploymentSettings::adminHash)
        .inside(ConfigKeys::AdminData),
    numberField(ConfigKeys::CryptoLevel, &AdminDataRecord::level, kFactoryAdminLevel)
        .inside(ConfigKeys::AdminData),
};

inline constexpr SettingsField<SefazConfigRecord> kSefazConfigFields[] = {
    textField(ConfigKeys::Endpoint, &SefazConfigRecord::endpoint, &DeploymentSettings::sefazEndpoint)
        .inside(ConfigKeys::Sefaz),
    textField(ConfigKeys::SOAPAction, &SefazConfigRecord::soapAction, &DeploymentSettings::sefazSoapAction)
        .inside(ConfigKeys::Sefaz),
};

// The two fields that every load resets, whatever the file holds.
namespace ConfigDefaults {
inline constexpr int ufCode = 35;
inline const QString securityKey = QStringLiteral("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
} // namespace ConfigDefaults

// Fills the three records from settingsConfig.ini or the defaults (all but
// socketPort and SefazConfig.activeUrl). True when the file could be opened.
bool loadConfig();

// Writes settingsConfig.ini from the records, under configSaveMutex. False (and
// an "[ERR]" line) when the file could not be written.
bool saveConfig();

// Builds the document and replaces settingsConfig.ini. The caller holds
// configSaveMutex. False (and an "[ERR]" line) when the file could not be written.
bool writeConfigFile();

// The refused activation code is known again by a salted digest, never kept
// in the clear. markRefusedCode forgets the record's code and binding and notes
// the refusal with a new salt and the code's digest; isRefusedCode tells whether
// a code is the one noted (any code while a refusal is noted without a digest,
// as an earlier version wrote it); clearRefusedCode drops the note. The caller
// holds configSaveMutex when the record is ServiceConfig.
QString refusedCodeDigest(const QString& code, const QString& salt);
void markRefusedCode(ServiceConfigRecord& record);
bool isRefusedCode(const ServiceConfigRecord& record, const QString& code);
void clearRefusedCode(ServiceConfigRecord& record);

// Deletes settingsConfig.ini; a missing file is no error.
void eraseConfig();

// Under configSaveMutex: the CNPJ the registration portal accepted becomes the
// configured one (cnpjValid true) and settingsConfig.ini is written.
void saveValidCnpj(const QString& cnpj);

// A copy of ServiceConfig taken under configSaveMutex (for the JSON forms and
// any reader that needs several fields at once).
ServiceConfigRecord copyServiceConfig();

// SefazConfig.activeUrl copied under configSaveMutex.
QString activeSefazUrl();

// Puts the three records back to their process-start state. Tests only.
void resetConfigRecords();
