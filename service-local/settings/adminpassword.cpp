#include "adminpassword.h"

#include "deployment.h"
#include "globals.h"

#include <QCryptographicHash>
#include <QDateTime>

int saltCounter = 1;

QByteArray toWindows1252(const QString& text)
{
    // 0x80 to 0x9F of windows-1252; 0 marks the five unassigned bytes.
    static const char16_t high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    QByteArray bytes;
    bytes.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
            bytes.append(char(unit));
            continue;
        }
        char mapped = '?';
        for (int b = 0; b < 32; ++b) {
            // The five unassigned bytes stand for the control characters of the same number.
            if (high[b] == unit || (high[b] == 0 && unit == 0x80 + b)) {
                mapped = char(0x80 + b);
                break;
            }
        }
        // A character beyond the 16-bit range is one replacement, not two.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        bytes.append(mapped);
    }
    return bytes;
}

bool isAcceptableNewPassword(const QString& password)
{
    if (password.trimmed().isEmpty())
        return false;
    const QByteArray bytes = toWindows1252(password);
    if (bytes.size() != password.size())
        return false; // a character beyond the 16-bit range
    for (int i = 0; i < bytes.size(); ++i) {
        // Every character that has no byte became '?'.
        if (bytes.at(i) == '?' && password.at(i) != QLatin1Char('?'))
            return false;
    }
    return true;
}

QString adminDigest(const QString& password, const QString& salt, int level)
{
    const QString text = salt.size() <= password.size() ? salt + password : password + salt;
    QByteArray bytes = toWindows1252(text);
    for (int round = 0; round < level; ++round)
        bytes = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return QString::fromLatin1(bytes.toHex());
}

QString makeSalt()
{
    // In 64 bits, so the sum cannot overflow; the text is the same.
    const qint64 salt = QDateTime::currentSecsSinceEpoch() + saltCounter;
    ++saltCounter;
    return QString::number(salt);
}

AdminDataRecord makeAdminCredential(const QString& password)
{
    AdminDataRecord record;
    record.salt = makeSalt();
    record.hash = adminDigest(password, record.salt, kFactoryAdminLevel);
    record.level = kFactoryAdminLevel;
    return record;
}

bool checkAdminPassword(const AdminDataRecord& record, const QString& password)
{
    QString hash;
    QString digest;
    {
        QMutexLocker locker(&adminMutex);
        hash = deepCopy(record.hash);
        digest = adminDigest(password, record.salt, record.level);
    }
    if (hash.isEmpty())
        return false; // no credential: nothing may pass
    return digest == hash;
}

namespace {

// The credential in force only once it is on disk: the memory never holds a
// password that a restart would not. The caller holds adminMutex.
bool storeAdminCredential(const AdminDataRecord& credential)
{
    QMutexLocker saveLocker(&configSaveMutex);
    const AdminDataRecord previous = AdminData;
    AdminData = credential;
    if (writeConfigFile())
        return true;
    AdminData = previous;
    return false;
}

} // namespace

bool changeAdminPassword(const QString& newPassword)
{
    QMutexLocker adminLocker(&adminMutex);
    return storeAdminCredential(makeAdminCredential(newPassword));
}

bool restoreAdminPassword()
{
    // Read before the locks: a missing deployment file logs.
    const DeploymentSettings deployment = loadDeploymentSettings();
    QMutexLocker adminLocker(&adminMutex);
    AdminDataRecord credential;
    credential.hash = deployment.adminHash;
    credential.salt = deployment.adminSalt;
    credential.level = kFactoryAdminLevel;
    return storeAdminCredential(credential);
}
