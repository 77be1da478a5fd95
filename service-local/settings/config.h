#pragma once
// The service configuration: ServiceConfig with its companions AdminData (the
// administrator credential) and SefazConfig (the lot-query endpoint), loaded
// from and saved whole to settingsConfig.ini (0600). The records are process-
// wide; their fields are read and written under configSaveMutex.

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

// Defaults of settingsConfig.ini (the factory credential and the SEFAZ
// addresses come from the deployment file).
namespace ConfigDefaults {
inline constexpr int SearchTimeout = 1;
inline constexpr int TransTimeout = 2;
inline constexpr int BatteryLevel = 0;
inline constexpr int MinCertTimeout = 1;
inline constexpr int MaxIntern = 100;
inline constexpr int AllowForcedSend = 0;
inline constexpr int AllowPopups = 0;
inline constexpr int PopupTimeout = 10;
inline constexpr int CommTimeout = 2;
inline constexpr int ConnDownTimeout = 1;
inline constexpr int AlertActive = 1; // every alert switch
inline constexpr int WatsonTrans = 1;
inline constexpr int LogAnalyzeTimeout = 2;
inline constexpr int LogAnalyzeCuponTimeout = 1;
inline constexpr int TransmitListStatus = 1;
inline constexpr int UserBound = 0;
inline constexpr int ufCode = 35;
inline const QString CNPJ = QStringLiteral("-1");
inline const QString SAT = QString();
inline const QString CodigoAtivacao = QStringLiteral(" ");
inline const QString Version = QStringLiteral("0.07");
inline const QString securityKey = QStringLiteral("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
} // namespace ConfigDefaults

// Fills the three records from settingsConfig.ini or the defaults (all but
// socketPort and SefazConfig.activeUrl). True when the file could be opened.
bool loadConfig();

// Writes settingsConfig.ini from the records, under configSaveMutex.
void saveConfig();

// Builds the document and replaces settingsConfig.ini. The caller holds
// configSaveMutex. False (and an "[ERR]" line) when the file could not be written.
bool writeConfigFile();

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
