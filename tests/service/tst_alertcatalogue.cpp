/*
 * Checks the table that turns alert texts into numeric codes, and the alert records whose texts it
 * covers. buildAlertIdMap() fills both alertIdMap and the global records, so the tests call it
 * before reading either, except the one that looks at the state before the build. The expected
 * values give texts as codes, and records() translates a record's texts through alertIdMap to
 * compare them. Table and records are process-wide, so the tests rely on the fixture to clear them
 * in between.
 */
#include "alertcatalogue.h"
#include "globals.h"
#include "testkit.h"

#include <QtTest>

#include <memory>

namespace {

// Ties a record to its name, so that a data row can refer to it by text and a failure can print
// it.
struct NamedRecord {
    const char* name;
    const AlertDefinition* record;
};

// Addresses and not copies: the records have no texts yet when this array is set up, and
// buildAlertIdMap() fills them later. A new record must be listed here for
// everyRecordTextIsInTheTable() to cover it.
const NamedRecord kCatalogue[] = {
    {"alertSerialChanged", &alertSerialChanged}, {"alertSatSefazComm", &alertSatSefazComm},
    {"alertSatSefazTrans", &alertSatSefazTrans}, {"alertSatBattery", &alertSatBattery},
    {"alertSatNetwork", &alertSatNetwork},       {"alertSefazMessage", &alertSefazMessage},
    {"alertCertificate", &alertCertificate},     {"alertCuponsHigh", &alertCuponsHigh},
    {"alertCuponsForced", &alertCuponsForced},   {"alertSatUnreadable", &alertSatUnreadable},
    {"alertSatBlocked", &alertSatBlocked},       {"alertMfeBlocked", &alertMfeBlocked},
    {"alertMfeBattery", &alertMfeBattery},       {"alertMfeNetwork", &alertMfeNetwork},
    {"alertMfeSefazTrans", &alertMfeSefazTrans}, {"alertMfeSefazComm", &alertMfeSefazComm},
    {"alertMfeUnreadable", &alertMfeUnreadable},
};

// Returns null for a name that is not listed; records() checks for that before reading, so a
// misspelt row fails instead of crashing.
const AlertDefinition* recordNamed(const QString& name)
{
    for (const NamedRecord& entry : kCatalogue)
        if (name == QLatin1String(entry.name))
            return entry.record;
    return nullptr;
}

} // namespace

class TestAlertCatalogue : public testkit::DataFolderTest {
    Q_OBJECT
private slots:
    void everyCodeOnce();
    void alertIdForText_data();
    void alertIdForText();
    void unknownBeforeTheTableIsBuilt();
    void records_data();
    void records();
    void everyRecordTextIsInTheTable();
    void receiptsRecordsDifferOnlyInTitle();
    void pickByDeviceKind();
};

// The sorted codes must equal 1 to 38, so a gap, a repeated code or an extra entry fails. Sorting
// is needed because the map does not give its values in code order.
void TestAlertCatalogue::everyCodeOnce()
{
    buildAlertIdMap();
    QList<int> codes = alertIdMap.values();
    std::sort(codes.begin(), codes.end());
    QList<int> expected;
    for (int code = 1; code <= 38; ++code)
        expected << code;
    QCOMPARE(codes, expected);
}

void TestAlertCatalogue::alertIdForText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("code");
    QTest::newRow("SAT SEFAZ comm") << QStringLiteral("SAT não comunica com a SEFAZ há muito tempo") << 8;
    QTest::newRow("attention") << QStringLiteral("Atenção") << 11;
    QTest::newRow("connected") << QStringLiteral("Conectado") << 19;
    QTest::newRow("disconnected") << QStringLiteral("Desconectado") << 20;
    QTest::newRow("unblocked") << QStringLiteral("Desbloqueado") << 14;
    QTest::newRow("for deactivation") << QStringLiteral("Bloqueado para Desativação") << 18;
    QTest::newRow("MF-e unreadable") << QStringLiteral("Monitor não consegue ler MFE") << 38;
    QTest::newRow("receipts stable") << QStringLiteral("Número de cupons em memória estabilizado") << 27;
    // From here on the texts are not in the table and get 11, which is also the code of "Atenção":
    // an answer of 11 does not tell a known text from an unknown one. Case and accents have to
    // match exactly.
    QTest::newRow("empty") << QString() << 11;
    QTest::newRow("raw link text") << QStringLiteral("NAO_CONECTADO") << 11;
    QTest::newRow("letter case") << QStringLiteral("conectado") << 11;
    QTest::newRow("without accent") << QStringLiteral("Bloqueado para Desativacao") << 11;
}

void TestAlertCatalogue::alertIdForText()
{
    QFETCH(QString, text);
    QFETCH(int, code);
    buildAlertIdMap();
    QCOMPARE(::alertIdForText(text), code);
    QCOMPARE(alertIdMap.size(), 38); // a lookup never adds an entry
}

// "Conectado" has code 19 once the table is built, but falls back to 11 before. The lookup neither
// builds the table nor adds to it. Earlier tests have built it in the same process, so this one
// depends on the reset between tests.
void TestAlertCatalogue::unknownBeforeTheTableIsBuilt()
{
    QCOMPARE(::alertIdForText(QStringLiteral("Conectado")), 11);
    QVERIFY(alertIdMap.isEmpty());
    QVERIFY(alertSatNetwork.message.isEmpty());
}

void TestAlertCatalogue::records_data()
{
    // Texts as their codes: the tray program turns the codes back into texts.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("code");
    // Kind groups the SAT and MF-e variants of one condition: battery is code 4 or 12 but kind 4
    // in both. The unreadable alerts differ, with kinds 9 and 16.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("priority");
    QTest::addColumn<bool>("hasParameters");
    QTest::addColumn<int>("title");
    QTest::addColumn<int>("message");
    QTest::addColumn<int>("recovery"); // 0: no recovery text

    QTest::newRow("1") << "alertSerialChanged" << 1 << 1 << 0 << false << 11 << 4 << 0;
    QTest::newRow("2") << "alertSatSefazComm" << 2 << 2 << 1 << true << 11 << 8 << 22;
    QTest::newRow("3") << "alertSatSefazTrans" << 3 << 3 << 1 << true << 11 << 7 << 23;
    QTest::newRow("4") << "alertSatBattery" << 4 << 4 << 1 << true << 11 << 2 << 24;
    QTest::newRow("5") << "alertSatNetwork" << 5 << 5 << 0 << true << 11 << 3 << 25;
    QTest::newRow("6") << "alertSefazMessage" << 6 << 6 << 0 << true << 11 << 9 << 0;
    QTest::newRow("7") << "alertCertificate" << 7 << 7 << 1 << true << 11 << 5 << 26;
    // Two records share code 8, so rows are looked up by record name and not by code.
    QTest::newRow("8 high") << "alertCuponsHigh" << 8 << 8 << 2 << true << 13 << 6 << 27;
    QTest::newRow("8 forced") << "alertCuponsForced" << 8 << 8 << 2 << true << 12 << 6 << 27;
    QTest::newRow("9") << "alertSatUnreadable" << 9 << 9 << 1 << false << 11 << 10 << 0;
    QTest::newRow("10") << "alertSatBlocked" << 10 << 10 << 1 << true << 11 << 1 << 21;
    QTest::newRow("11") << "alertMfeBlocked" << 11 << 10 << 1 << true << 11 << 28 << 29;
    QTest::newRow("12") << "alertMfeBattery" << 12 << 4 << 1 << true << 11 << 34 << 35;
    QTest::newRow("13") << "alertMfeNetwork" << 13 << 5 << 0 << true << 11 << 36 << 37;
    QTest::newRow("14") << "alertMfeSefazTrans" << 14 << 3 << 1 << true << 11 << 32 << 33;
    QTest::newRow("15") << "alertMfeSefazComm" << 15 << 2 << 1 << true << 11 << 30 << 31;
    QTest::newRow("16") << "alertMfeUnreadable" << 16 << 16 << 1 << false << 11 << 38 << 0;
}

void TestAlertCatalogue::records()
{
    QFETCH(QString, name);
    QFETCH(int, code);
    QFETCH(int, kind);
    QFETCH(int, priority);
    QFETCH(bool, hasParameters);
    QFETCH(int, title);
    QFETCH(int, message);
    QFETCH(int, recovery);

    buildAlertIdMap();
    const AlertDefinition* record = recordNamed(name);
    QVERIFY(record);
    QCOMPARE(record->code, code);
    QCOMPARE(record->kind, kind);
    QCOMPARE(record->priority, priority);
    QCOMPARE(record->hasParameters, hasParameters);
    // value() gives 0 for a text that is not in the table, so a wrong text fails here.
    // alertIdForText() would give 11 instead and pass wherever 11 is the expected title.
    QCOMPARE(alertIdMap.value(record->title), title);
    QCOMPARE(alertIdMap.value(record->message), message);
    if (recovery == 0)
        QVERIFY(record->recoveryMessage.isEmpty());
    else
        QCOMPARE(alertIdMap.value(record->recoveryMessage), recovery);
    // Raised time and parameters belong to a single occurrence, so the catalogue record must have
    // neither.
    QVERIFY(record->raisedTime.isEmpty());
    QVERIFY(record->parameters.isEmpty());
}

void TestAlertCatalogue::everyRecordTextIsInTheTable()
{
    // A typo in an accented text would travel as 11 ("Atenção") without notice.
    buildAlertIdMap();
    for (const NamedRecord& entry : kCatalogue) {
        for (const QString& text :
             {entry.record->title, entry.record->message, entry.record->recoveryMessage}) {
            // Empty is allowed for the recovery text: the serial, SEFAZ message and both
            // unreadable alerts have none.
            if (!text.isEmpty())
                QVERIFY2(alertIdMap.contains(text),
                         qPrintable(QString::fromLatin1(entry.name) + ": " + text));
        }
    }
}

// Both records describe one condition, and only the title tells whether sending is being forced. A
// change to another of the compared fields in just one of them fails here.
void TestAlertCatalogue::receiptsRecordsDifferOnlyInTitle()
{
    buildAlertIdMap();
    AlertDefinition forced = alertCuponsForced;
    QCOMPARE(forced.title, QStringLiteral("Forçando Envio"));
    QCOMPARE(alertCuponsHigh.title, QStringLiteral("Cuidado"));
    forced.title = alertCuponsHigh.title;
    QCOMPARE(forced.message, alertCuponsHigh.message);
    QCOMPARE(forced.recoveryMessage, alertCuponsHigh.recoveryMessage);
    QCOMPARE(forced.priority, alertCuponsHigh.priority);
    QCOMPARE(forced.kind, alertCuponsHigh.kind);
    QCOMPARE(forced.code, alertCuponsHigh.code);
    QCOMPARE(forced.hasParameters, alertCuponsHigh.hasParameters);
}

void TestAlertCatalogue::pickByDeviceKind()
{
    buildAlertIdMap();
    // The MF-e record comes first and the SAT record second. Both have the same type, so swapped
    // arguments would compile and pick the wrong device's alert.
    AlertDefinition sat = ::pickByDeviceKind(alertMfeSefazComm, alertSatSefazComm);
    QCOMPARE(sat.code, 2);
    QCOMPARE(sat.kind, 2);

    // The flag takes effect on the next pick, without building the table again: the same arguments
    // now give code 15 instead of 2, while the kind stays 2.
    mfeMode = true;
    AlertDefinition mfe = ::pickByDeviceKind(alertMfeSefazComm, alertSatSefazComm);
    QCOMPARE(mfe.code, 15);
    QCOMPARE(mfe.kind, 2);

    // A copy: parameters set on it stay off the catalogue record.
    mfe.parameters.insert(QStringLiteral("INT"), QStringLiteral("2024/01/15-10:30:00"));
    QVERIFY(alertMfeSefazComm.parameters.isEmpty());
}

QTEST_GUILESS_MAIN(TestAlertCatalogue)
#include "tst_alertcatalogue.moc"
