#pragma once
// One row per stored field of a settings record: its key (inside which object of
// the file), its type (number or text), its default, and the JSON forms and
// configuration commands that carry it. The loaders, writers, forms and commands
// iterate each record's table (config.h, cloudconfig.h, mfesettings.h) instead of
// listing its fields. Tables are constant; the records keep their own locks.

#include "deployment.h"
#include "settingsfile.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstddef>

// The configuration commands that may set a field.
enum SettingsCommand : unsigned {
    TrayCommand = 1u << 0,  // the tray program's configuration message (JSON values)
    CloudCommand = 1u << 1, // the cloud's configuration command (numbers as JSON texts)
};

template <typename Record> struct SettingsField {
    const QString* key = nullptr;    // a ConfigKeys constant
    const QString* object = nullptr; // the member of the file holding the key; null: the top level
    int Record::*number = nullptr;   // set for a number field...
    QString Record::*text = nullptr; // ...or for a text field
    int numberDefault = 0;
    const char* textDefault = nullptr;                        // null: the null text
    QString DeploymentSettings::*deploymentDefault = nullptr; // set: the installation's value is the default
    const char* shortKey = nullptr; // set: in the configuration forms, under this key in the short one
    unsigned commands = 0;          // SettingsCommand bits
    bool inFlagsForm = false;       // in the flags form (link message 400)

    constexpr SettingsField inside(const QString& objectKey) const
    {
        SettingsField f = *this;
        f.object = &objectKey;
        return f;
    }
    constexpr SettingsField shownAs(const char* key) const
    {
        SettingsField f = *this;
        f.shortKey = key;
        return f;
    }
    constexpr SettingsField setBy(unsigned bits) const
    {
        SettingsField f = *this;
        f.commands = bits;
        return f;
    }
    constexpr SettingsField flag() const
    {
        SettingsField f = *this;
        f.inFlagsForm = true;
        return f;
    }
};

template <typename Record>
constexpr SettingsField<Record> numberField(const QString& key, int Record::*field, int defaultValue)
{
    return {&key, nullptr, field, nullptr, defaultValue};
}

template <typename Record>
constexpr SettingsField<Record> textField(const QString& key, QString Record::*field,
                                          const char* defaultValue = nullptr)
{
    return {&key, nullptr, nullptr, field, 0, defaultValue};
}

template <typename Record>
constexpr SettingsField<Record> textField(const QString& key, QString Record::*field,
                                          QString DeploymentSettings::*deploymentDefault)
{
    return {&key, nullptr, nullptr, field, 0, nullptr, deploymentDefault};
}

// The field's value as it stands in the record.
template <typename Record> QJsonValue fieldValue(const Record& record, const SettingsField<Record>& field)
{
    return field.number ? QJsonValue(record.*field.number) : QJsonValue(record.*field.text);
}

// Every field into the file's object, each inside its enclosing member.
template <typename Record, std::size_t N>
void writeFields(const Record& record, const SettingsField<Record> (&fields)[N], QJsonObject& file)
{
    for (const SettingsField<Record>& field : fields) {
        if (!field.object) {
            file.insert(*field.key, fieldValue(record, field));
            continue;
        }
        QJsonObject inner = file.value(*field.object).toObject();
        inner.insert(*field.key, fieldValue(record, field));
        file.insert(*field.object, inner);
    }
}

// Every field from the file's object with jsonInt or jsonString: the default for
// an absent key (or an absent or non-object enclosing member).
template <typename Record, std::size_t N>
void readFields(Record& record, const SettingsField<Record> (&fields)[N], const QJsonObject& file,
                const DeploymentSettings& deployment = DeploymentSettings())
{
    for (const SettingsField<Record>& field : fields) {
        const QJsonObject from = field.object ? file.value(*field.object).toObject() : file;
        if (field.number) {
            record.*field.number = jsonInt(*field.key, field.numberDefault, from);
            continue;
        }
        const QString defaultValue = field.deploymentDefault ? deployment.*field.deploymentDefault
                                     : field.textDefault     ? QString::fromLatin1(field.textDefault)
                                                             : QString();
        record.*field.text = jsonString(*field.key, defaultValue, from);
    }
}
