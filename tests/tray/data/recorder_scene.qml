// A scene for the tests: the objects, signals and functions the tray program
// expects, each function recording its call; takeCalls() hands the recorded
// calls over ({object, function, args}) and starts a new list.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    id: root
    visible: false
    width: 100
    height: 100

    property var calls: []

    function record(object, name, args) {
        var list = calls
        list.push({ "object": object, "function": name, "args": args })
        calls = list
    }
    function takeCalls() {
        var list = calls
        calls = []
        return list
    }

    signal configureNetwork(var a0, var a1, var a2, var a3)
    signal updateSATRequested()
    signal userSwapPassword(string newPassword)
    signal userRestorePassword()
    signal credentialPopupClosed()
    signal triggerMFEConfigUpdate()
    signal triggerGWConfigUpdate()
    signal cupomUIUpdate()
    signal triggerAlarmWindowUpdate()
    signal reopenCredentialPopup()

    function startup(l) { record("root", "startup", [l]) }
    function requestCNPJ() { record("root", "requestCNPJ", []) }
    function requestUAC() { record("root", "requestUAC", []) }
    function requestUACCNPJ() { record("root", "requestUACCNPJ", []) }
    function closeCNPJRequest() { record("root", "closeCNPJRequest", []) }
    function closeUACRequest() { record("root", "closeUACRequest", []) }
    function closeUACCNPJ() { record("root", "closeUACCNPJ", []) }
    function sleepAndCloseCNPJRequest() { record("root", "sleepAndCloseCNPJRequest", []) }
    function sleepAndCloseUACRequest() { record("root", "sleepAndCloseUACRequest", []) }
    function sleepAndCloseUACCNPJRequest() { record("root", "sleepAndCloseUACCNPJRequest", []) }
    function trigger_icon_status(icon, status) { record("root", "trigger_icon_status", [icon, status]) }
    function setDevice(n) { record("root", "setDevice", [n]) }
    function update_network(l) { record("root", "update_network", [l]) }
    function update_intern(l) { record("root", "update_intern", [l]) }
    function update_fisco(l) { record("root", "update_fisco", [l]) }
    function update_mfe(l) { record("root", "update_mfe", [l]) }
    function update_information(l) { record("root", "update_information", [l]) }
    function update_monitor_unnable_read() { record("root", "update_monitor_unnable_read", []) }
    function hideComponent() { record("root", "hideComponent", []) }
    function showComponent() { record("root", "showComponent", []) }
    function updateTableData(t, s, k, a, c, n) { record("root", "updateTableData", [t, s, k, a, c, n]) }
    function credentialAwaited(kind) { record("root", "credentialAwaited", [kind]) }
    function networkResult(sent, slot, index, reason) { record("root", "networkResult", [sent, slot, index, reason]) }
    function serviceNotice(t) { record("root", "serviceNotice", [t]) }

    Item {
        objectName: "DataManager"
        signal request_config_data()
        signal updateConfig(var config)
        signal updateStdConfig()
        function updateConfigData(l) { root.record(objectName, "updateConfigData", [l]) }
    }
    Item {
        objectName: "HeaderManager"
        function setDevice(n) { root.record(objectName, "setDevice", [n]) }
    }
    Item {
        objectName: "CNPJHandler"
        signal validateCNPJ(string cnpj)
        function setMessage(text) { root.record(objectName, "setMessage", [text]) }
        function cnpjRejected() { root.record(objectName, "cnpjRejected", []) }
        function stopLoading() { root.record(objectName, "stopLoading", []) }
    }
    Item {
        objectName: "UACHandler"
        signal validateUAC(string uac)
        function setMessage(text) { root.record(objectName, "setMessage", [text]) }
        function inputRefused(field) { root.record(objectName, "inputRefused", [field]) }
    }
    Item {
        objectName: "UACCNPJRequester"
        signal requestValidation(string cnpj, string uac, int isMFE, int isGateway, string gatewayIP)
        function setMessage(text) { root.record(objectName, "setMessage", [text]) }
        function cnpjRejected() { root.record(objectName, "cnpjRejected", []) }
        function inputRefused(field) { root.record(objectName, "inputRefused", [field]) }
        function setCnpj(cnpj) { root.record(objectName, "setCnpj", [cnpj]) }
    }
    Item {
        objectName: "PasswordRequester"
        signal validate_password(string password)
        function _response_status(n) { root.record(objectName, "_response_status", [n]) }
        function changeResult(status, text) { root.record(objectName, "changeResult", [status, text]) }
    }
    Item {
        objectName: "MFEHandler"
        signal requestConfiguration(string input, string output, int device)
        function preResponse(sum) { root.record(objectName, "preResponse", [sum]) }
        function response(n) { root.record(objectName, "response", [n]) }
        function setData(l) { root.record(objectName, "setData", [l]) }
    }
    Item {
        objectName: "GatewayHandler"
        signal requestConfiguration(int use, string ip)
        function preResponse(n) { root.record(objectName, "preResponse", [n]) }
        function setData(l) { root.record(objectName, "setData", [l]) }
    }
    Item {
        objectName: "CupomManager"
        function setTableContent(all, processing, processed) {
            root.record(objectName, "setTableContent", [all, processing, processed])
        }
        function setTableEmpty() { root.record(objectName, "setTableEmpty", []) }
    }
}
