// The recorder scene of the tests against the scene contract: it holds every
// object, signal and function of the list, each function records its own call,
// and the check reports what a scene lacks.
#include "scenekit.h"

#include <QQmlComponent>
#include <QtTest>

using namespace scenecontract;

class TestSceneContract : public QObject {
    Q_OBJECT
private slots:
    void recorderHoldsTheContract();
    void everyFunctionRecordsItsCall();
    void checkReportsWhatASceneLacks_data();
    void checkReportsWhatASceneLacks();
};

void TestSceneContract::recorderHoldsTheContract()
{
    // The catcher has to exist before the scene, so that warnings given while the QML loads are
    // counted too.
    scenekit::WarningCatcher catcher;
    scenekit::Scene scene(QStringLiteral(RECORDER_SCENE));
    QVERIFY(scene.root());
    const QStringList missing = missingFromScene(scene.root());
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
    QCOMPARE(catcher.warnings(), QStringList());
}

void TestSceneContract::everyFunctionRecordsItsCall()
{
    scenekit::WarningCatcher catcher;
    scenekit::Scene scene(QStringLiteral(RECORDER_SCENE));
    QVERIFY(scene.root());
    for (const Entry& entry : entries()) {
        if (entry.kind != Kind::Function)
            continue;
        QObject* object = scene.object(QString::fromLatin1(entry.object));
        QVERIFY(object);
        const int arity = arityOf(entry);
        // Six is the capacity of both arrays, so a contract function may take at most six
        // parameters.
        QVariant args[6];
        QStringList expected;
        for (int i = 0; i < arity; ++i) {
            // The arguments are numbered from 1, so a function with three parameters must record
            // "1,2,3", and a swapped or dropped one shows.
            args[i] = QVariant(i + 1);
            expected << QString::number(i + 1);
        }
        // Unused arguments stay empty, so the call carries exactly `arity` values.
        QGenericArgument a[6];
        // Q_ARG keeps only a pointer to the value, so the variants live in an array that outlasts
        // the call.
        for (int i = 0; i < arity; ++i)
            a[i] = Q_ARG(QVariant, args[i]);
        const QMetaObject* meta = object->metaObject();
        // An unknown signature gives index -1 and an invalid method, whose invoke() returns false
        // and so fails the check below with the signature as its message.
        const QMetaMethod method = meta->method(meta->indexOfMethod(entry.signature));
        QVERIFY2(method.invoke(object, Qt::DirectConnection, a[0], a[1], a[2], a[3], a[4], a[5]),
                 entry.signature);
        const QString call =
            QStringLiteral("%1.%2(%3)")
                .arg(QString::fromLatin1(entry.object), nameOf(entry), expected.join(QLatin1Char(',')));
        // Exactly one call is expected per function, so a recorder that also triggers another one
        // fails here.
        QCOMPARE(scenekit::takeCalls(scene.root()), QStringList{call});
    }
    QCOMPARE(catcher.warnings(), QStringList());
}

void TestSceneContract::checkReportsWhatASceneLacks_data()
{
    QTest::addColumn<QByteArray>("qml");
    QTest::addColumn<QString>("fault");
    // The header leaves the root item open, and each row adds its own content and the closing
    // brace.
    const QByteArray header = "import QtQuick 2.15\nItem {\n";
    QTest::newRow("object missing") << header + "}" << QStringLiteral("object DataManager");
    QTest::newRow("signal missing") << header + "}" << QStringLiteral("signal root.cupomUIUpdate()");
    // A typed parameter changes the signature, so the function no longer matches the one that
    // takes a QVariant.
    QTest::newRow("typed parameter") << header + "function startup(l: int) {}\n}"
                                     << QStringLiteral("function root.startup(QVariant)");
    QTest::newRow("typed string parameter") << header + "function setDevice(n: string) {}\n}"
                                            << QStringLiteral("function root.setDevice(QVariant)");
    QTest::newRow("signal as function")
        << header + "function cupomUIUpdate() {}\n}" << QStringLiteral("signal root.cupomUIUpdate()");
    QTest::newRow("function as signal")
        << header + "signal hideComponent()\n}" << QStringLiteral("function root.hideComponent()");
    // The child exists, so the report has to be about its function: the one of the same name on
    // the root does not count.
    QTest::newRow("function of the wrong object")
        << header + "function setTableEmpty() {}\n Item { objectName: \"CupomManager\" }\n}"
        << QStringLiteral("function CupomManager.setTableEmpty()");
}

void TestSceneContract::checkReportsWhatASceneLacks()
{
    QFETCH(QByteArray, qml);
    QFETCH(QString, fault);
    // Declared before the root object, the engine is destroyed after it.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    QScopedPointer<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    // These tiny scenes lack nearly the whole contract, so the expected fault only has to be among
    // those reported.
    QVERIFY2(missingFromScene(root.data()).contains(fault),
             qPrintable(missingFromScene(root.data()).join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestSceneContract)
#include "tst_scenecontract.moc"
