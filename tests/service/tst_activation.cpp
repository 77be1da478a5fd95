/*
 * Checks isActivationAccepted() on sample device answers, their parts split by bars: each table
 * row gives activationTest() one answer and whether the activation code counts as accepted.
 */
#include "activation.h"

#include <QtTest>

// The activation-code test applied to every device answer.
class TestActivation : public QObject {
    Q_OBJECT

private slots:
    void activationTest_data();
    void activationTest();
};

void TestActivation::activationTest_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("accepted");
    // A refusal takes 10001, 12001, 14001, 15001 or 16001 in second place and a third part after
    // it; 1|10001 on its own still counts as accepted.
    QTest::newRow("status rejected") << "1|10001|Código de ativação inválido|0000|" << false;
    QTest::newRow("network rejected") << "1|12001|x" << false;
    QTest::newRow("update rejected") << "1|14001|x" << false;
    QTest::newRow("log rejected") << "1|15001|x" << false;
    QTest::newRow("block rejected") << "1|16001|x" << false;
    QTest::newRow("success") << "1|10000|x" << true;
    QTest::newRow("other code") << "1|10002|x" << true;
    QTest::newRow("two parts only") << "1|10001" << true;
    QTest::newRow("not a number") << "1|abc|x" << true;
    QTest::newRow("empty") << "" << true;
}

void TestActivation::activationTest()
{
    QFETCH(QString, answer);
    QFETCH(bool, accepted);
    QCOMPARE(isActivationAccepted(answer), accepted);
}

QTEST_GUILESS_MAIN(TestActivation)
#include "tst_activation.moc"
