#pragma once
// The ids of the local link's messages, shared by the service and the tray
// program, and the message text around them: the id in decimal, "|", the payload.

#include <QString>

enum class MessageId : int {
    // Tray program to service.
    RegisterCnpj = 1,
    ConfigurationSettings = 2,
    SatNetworkConfiguration = 3,
    SatUpdate = 4,
    ValidatePassword = 5,
    ChangePassword = 6,
    RestorePassword = 7,
    GetLatestCupomMap = 8, // named by both programs, sent by neither
    GetLatestPopupFlags = 9,
    ApplyUac = 10,
    UpdateMfeSatSelection = 20,
    GatewayConfiguration = 21,
    ApplyUacAndCnpj = 1001,

    // Service to tray program.
    RequestCnpjFromUser = 11,
    ReadSatData = 12,
    FailedToReadSat = 13,
    RequestUacFromUser = 14,
    RequestUacAndCnpjFromUser = 15,
    CupomStatusUpdate = 89,
    AllowUiDisplay = 99,
    CnpjNotValid = 101,
    CnpjValidatedSuccessfully = 102,
    UnableToValidateCnpj = 103,
    PasswordIsCorrect = 200,
    PasswordIsNotCorrect = 201,
    ChangedPasswordWithSuccess = 300,
    FailedToChangePassword = 301, // named by the tray program, never sent
    LatestConfigurationFlags = 400,
    ConfigurationUpdate = 500,
    MfeConfiguration = 600,
    CloudConnectionStatus = 700,
    InterruptPopupAndTriggerMessage = 800,
};

constexpr int toInt(MessageId id)
{
    return static_cast<int>(id);
}

// The payload of a message without content.
inline QString emptyPayload()
{
    return QStringLiteral(" ");
}

// The service's notice that the device refused the activation code: the payload
// of message 800 sent before the service starts again, and of the next request
// for the code (14 or 15). The tray then drops its copy of the refused code.
inline const QString kActivationRefusedNotice =
    QStringLiteral("O equipamento recusou o código de ativação. Confira o código e informe-o de novo.");

// The message text: `id` in decimal, "|", `payload`.
QString composeMessage(int id, const QString& payload);
inline QString composeMessage(MessageId id, const QString& payload)
{
    return composeMessage(toInt(id), payload);
}

enum class MessageParse {
    Ok,
    NoSeparator, // no "|" in the text
    BadId,       // the text before the first "|" is not a decimal integer
};

// Splits a message text at its first "|". `id` and `payload` are set only on Ok;
// the payload may itself hold "|".
MessageParse parseMessage(const QString& text, int& id, QString& payload);
