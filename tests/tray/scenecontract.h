#pragma once
// The tray scene's contract: the named objects the program finds, the signals
// it connects and the functions it calls, with their normalized signatures.
// One list for the recorder scene of the tests and for the product scene.

#include <QMetaMethod>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace scenecontract {

enum class Kind { Signal, Function };

struct Entry {
    const char* object; // "root" for the root window itself
    Kind kind;
    const char* signature; // normalized, as QMetaObject::normalizedSignature gives it
};

inline const char* const kRoot = "root";

// The nine objects below the root, found by object name at any depth.
inline QStringList namedObjects()
{
    return {QStringLiteral("DataManager"),       QStringLiteral("CNPJHandler"),
            QStringLiteral("UACHandler"),        QStringLiteral("UACCNPJRequester"),
            QStringLiteral("PasswordRequester"), QStringLiteral("MFEHandler"),
            QStringLiteral("GatewayHandler"),    QStringLiteral("HeaderManager"),
            QStringLiteral("CupomManager")};
}

inline const QVector<Entry>& entries()
{
    static const QVector<Entry> list = {
        // Signals the scene emits.
        {"DataManager", Kind::Signal, "request_config_data()"},
        {"DataManager", Kind::Signal, "updateConfig(QVariant)"},
        {"DataManager", Kind::Signal, "updateStdConfig()"},
        {"CNPJHandler", Kind::Signal, "validateCNPJ(QString)"},
        {"UACHandler", Kind::Signal, "validateUAC(QString)"},
        {"UACCNPJRequester", Kind::Signal, "requestValidation(QString,QString,int,int,QString)"},
        {"PasswordRequester", Kind::Signal, "validate_password(QString)"},
        {"MFEHandler", Kind::Signal, "requestConfiguration(QString,QString,int)"},
        {"GatewayHandler", Kind::Signal, "requestConfiguration(int,QString)"},
        {kRoot, Kind::Signal, "configureNetwork(QVariant,QVariant,QVariant,QVariant)"},
        {kRoot, Kind::Signal, "updateSATRequested()"},
        {kRoot, Kind::Signal, "userSwapPassword(QString)"},
        {kRoot, Kind::Signal, "userRestorePassword()"},
        {kRoot, Kind::Signal, "credentialPopupClosed()"},
        {kRoot, Kind::Signal, "triggerMFEConfigUpdate()"},
        {kRoot, Kind::Signal, "triggerGWConfigUpdate()"},
        {kRoot, Kind::Signal, "cupomUIUpdate()"},
        {kRoot, Kind::Signal, "triggerAlarmWindowUpdate()"},
        {kRoot, Kind::Signal, "reopenCredentialPopup()"},
        // Functions the program calls; every parameter untyped.
        {kRoot, Kind::Function, "startup(QVariant)"},
        {kRoot, Kind::Function, "requestCNPJ()"},
        {kRoot, Kind::Function, "requestUAC()"},
        {kRoot, Kind::Function, "requestUACCNPJ()"},
        {kRoot, Kind::Function, "closeCNPJRequest()"},
        {kRoot, Kind::Function, "closeUACRequest()"},
        {kRoot, Kind::Function, "closeUACCNPJ()"},
        {kRoot, Kind::Function, "sleepAndCloseCNPJRequest()"},
        {kRoot, Kind::Function, "sleepAndCloseUACRequest()"},
        {kRoot, Kind::Function, "sleepAndCloseUACCNPJRequest()"},
        {kRoot, Kind::Function, "trigger_icon_status(QVariant,QVariant)"},
        {kRoot, Kind::Function, "setDevice(QVariant)"},
        {kRoot, Kind::Function, "update_network(QVariant)"},
        {kRoot, Kind::Function, "update_intern(QVariant)"},
        {kRoot, Kind::Function, "update_fisco(QVariant)"},
        {kRoot, Kind::Function, "update_mfe(QVariant)"},
        {kRoot, Kind::Function, "update_information(QVariant)"},
        {kRoot, Kind::Function, "update_monitor_unnable_read()"},
        {kRoot, Kind::Function, "hideComponent()"},
        {kRoot, Kind::Function, "showComponent()"},
        {kRoot, Kind::Function, "updateTableData(QVariant,QVariant,QVariant,QVariant,QVariant,QVariant)"},
        {kRoot, Kind::Function, "credentialAwaited(QVariant)"},
        {kRoot, Kind::Function, "networkResult(QVariant,QVariant,QVariant,QVariant)"},
        {kRoot, Kind::Function, "serviceNotice(QVariant)"},
        {"HeaderManager", Kind::Function, "setDevice(QVariant)"},
        {"DataManager", Kind::Function, "updateConfigData(QVariant)"},
        {"CNPJHandler", Kind::Function, "setMessage(QVariant)"},
        {"CNPJHandler", Kind::Function, "cnpjRejected()"},
        {"CNPJHandler", Kind::Function, "stopLoading()"},
        {"UACCNPJRequester", Kind::Function, "setMessage(QVariant)"},
        {"UACCNPJRequester", Kind::Function, "cnpjRejected()"},
        {"UACCNPJRequester", Kind::Function, "setCnpj(QVariant)"},
        {"UACCNPJRequester", Kind::Function, "inputRefused(QVariant)"},
        {"UACHandler", Kind::Function, "setMessage(QVariant)"},
        {"UACHandler", Kind::Function, "inputRefused(QVariant)"},
        {"PasswordRequester", Kind::Function, "_response_status(QVariant)"},
        {"PasswordRequester", Kind::Function, "changeResult(QVariant,QVariant)"},
        {"MFEHandler", Kind::Function, "preResponse(QVariant)"},
        {"MFEHandler", Kind::Function, "response(QVariant)"},
        {"MFEHandler", Kind::Function, "setData(QVariant)"},
        {"GatewayHandler", Kind::Function, "preResponse(QVariant)"},
        {"GatewayHandler", Kind::Function, "setData(QVariant)"},
        {"CupomManager", Kind::Function, "setTableContent(QVariant,QVariant,QVariant)"},
        {"CupomManager", Kind::Function, "setTableEmpty()"},
    };
    return list;
}

// The object an entry names: the root itself, or a child found by name at any depth.
inline QObject* findObject(QObject* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (name == QLatin1String(kRoot))
        return root;
    return root->findChild<QObject*>(name);
}

// The function's or signal's name without its parameter list.
inline QString nameOf(const Entry& entry)
{
    const QString signature = QString::fromLatin1(entry.signature);
    return signature.left(signature.indexOf(QLatin1Char('(')));
}

// The number of parameters in an entry's signature.
inline int arityOf(const Entry& entry)
{
    const QString signature = QString::fromLatin1(entry.signature);
    const QString inner = signature.mid(signature.indexOf(QLatin1Char('(')) + 1).chopped(1);
    return inner.isEmpty() ? 0 : inner.count(QLatin1Char(',')) + 1;
}

// What the scene under `root` lacks of the contract, one line per fault; empty
// when the scene holds every object, signal and function.
inline QStringList missingFromScene(QObject* root)
{
    QStringList missing;
    if (!root)
        return {QStringLiteral("no root object")};
    for (const QString& name : namedObjects()) {
        if (!findObject(root, name))
            missing << QStringLiteral("object %1").arg(name);
    }
    for (const Entry& entry : entries()) {
        const QObject* object = findObject(root, QString::fromLatin1(entry.object));
        if (!object)
            continue;
        const QMetaObject* meta = object->metaObject();
        const int index = meta->indexOfMethod(entry.signature);
        // The scene's functions are callable methods (Qt lists them as slots).
        const bool isSignal = index >= 0 && meta->method(index).methodType() == QMetaMethod::Signal;
        if (index < 0 || isSignal != (entry.kind == Kind::Signal)) {
            missing << QStringLiteral("%1 %2.%3")
                           .arg(entry.kind == Kind::Signal ? QStringLiteral("signal")
                                                           : QStringLiteral("function"),
                                QString::fromLatin1(entry.object), QString::fromLatin1(entry.signature));
        }
    }
    return missing;
}

} // namespace scenecontract
