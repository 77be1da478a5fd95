/*
 * Checks how the fields of a device status answer become a StatusSnapshot, then six LED values,
 * then the JSON status message. Small helpers are tested alone, and other tests run longer parts
 * of the chain on built answers. The usual order is fill, mark the read as good, update the LEDs,
 * then build the JSON, because the JSON carries a word packed from the LEDs. Filling needs 28
 * fields, or 58 for the MF-e part, and a shorter answer leaves the old values standing. The golden
 * test passes the CNPJ and the mode through globals.
 */
#include "alertcatalogue.h"
#include "cloudconfig.h"
#include "config.h"
#include "globals.h"
#include "statusanswer.h"
#include "statussnapshot.h"
#include "testkit.h"
#include "util.h"

#include <QJsonDocument>
#include <QtTest>

#include <memory>

using testkit::LogReader;
using testkit::StatusAnswer;

// Test table columns carry their cells in a QVariant, so the answer type must be known to the
// meta-type system. The macro has to stand at global scope, outside the namespace below.
Q_DECLARE_METATYPE(StatusAnswer)

namespace {

const QDateTime kReadTime(QDate(2024, 1, 15), QTime(10, 30, 5));

// Plays the caller's part after a successful read, since fillStatusSnapshot itself leaves
// activeRead false. The fill result is ignored, so pass at least 28 fields; with fewer the
// snapshot would be empty yet marked as good.
StatusSnapshot goodSnapshot(const StatusAnswer& answer, bool mfe = false)
{
    StatusSnapshot snapshot;
    fillStatusSnapshot(snapshot, answer.fields(), kReadTime, mfe);
    snapshot.activeRead = true;
    return snapshot;
}

QVector<int> ledsOf(const StatusSnapshot& snapshot)
{
    return QVector<int>(snapshot.led.begin(), snapshot.led.end());
}

QJsonObject parse(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

// QtTest finds the private slots through the meta-object and runs them in declaration order,
// joining each slot to the one with the same name plus _data. The _data slot runs once, before
// init() and the rows, so tables must not rely on what init() sets up.
class TestStatusSnapshot : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestStatusSnapshot() : DataFolderTest(InitFilePaths) {}

private slots:
    // QtTest calls this before every table row as well as before every plain test. It hides the
    // base version, which is therefore called by hand, and the alert map is rebuilt because
    // operationStateText looks up codes by text.
    void init()
    {
        DataFolderTest::init();
        buildAlertIdMap();
    }

    void connectionStateText_data();
    void connectionStateText();
    void formatSatTimestamp_data();
    void formatSatTimestamp();
    void operationStateText_data();
    void operationStateText();
    void pendingCupons_data();
    void pendingCupons();

    void fillFromGoodSatAnswer();
    void fillKeepsOddValues_data();
    void fillKeepsOddValues();
    void shortAnswerChangesNothing();
    void mfeValues_data();
    void mfeValues();

    void leds_data();
    void leds();
    void bitsSetPair_data();
    void bitsSetPair();

    void statusObjectGroups_data();
    void statusObjectGroups();
    void statusMessageErrors();
    void statusMessageIsCompactAndKeepsTexts();

    void goldenStatusMessage_data();
    void goldenStatusMessage();
    void refillFromShortAnswerKeepsEverything();
};

void TestStatusSnapshot::connectionStateText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // Only the exact text NAO_CONECTADO counts as down. Another case, a trailing blank or an empty
    // text all give Conectado, so adding trimming or case folding would break these rows.
    QTest::newRow("down") << "NAO_CONECTADO"
                          << "Desconectado";
    QTest::newRow("up") << "CONECTADO"
                        << "Conectado";
    QTest::newRow("empty") << ""
                           << "Conectado";
    QTest::newRow("lower case") << "nao_conectado"
                                << "Conectado";
    QTest::newRow("trailing blank") << "NAO_CONECTADO "
                                    << "Conectado";
}

void TestStatusSnapshot::connectionStateText()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The leading :: selects the free function; without it the name would resolve to this test
    // slot, which takes no arguments.
    QCOMPARE(::connectionStateText(text), expected);
}

void TestStatusSnapshot::formatSatTimestamp_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("withTime");
    QTest::addColumn<QString>("expected");
    QTest::newRow("date") << "20280301" << false << "2028/03/01";
    QTest::newRow("date and time") << "20240115103000" << true << "2024/01/15-10:30:00";
    // Pieces are cut by position and short ones are padded with blanks, to four for the year and
    // two for the rest, except the last piece, which is whatever text remains. So an empty date
    // gives four blanks, a slash, two blanks and a slash.
    QTest::newRow("empty date") << "" << false << "    /  /";
    QTest::newRow("empty date and time") << "" << true << "    /  /  -  :  :";
    QTest::newRow("year only") << "2024" << false << "2024/  /";
    QTest::newRow("date given time") << "20240115" << true << "2024/01/15-  :  :";
    // Without time the day is the last piece and takes everything from the seventh character on,
    // so 15103000 stays in one run after the second slash.
    QTest::newRow("time given date only") << "20240115103000" << false << "2024/01/15103000";
}

void TestStatusSnapshot::formatSatTimestamp()
{
    QFETCH(QString, text);
    QFETCH(bool, withTime);
    QFETCH(QString, expected);
    QCOMPARE(::formatSatTimestamp(text, withTime), expected);
}

void TestStatusSnapshot::operationStateText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("code");
    QTest::newRow("0") << "0"
                       << "Desbloqueado" << 14;
    QTest::newRow("1") << "1"
                       << "Bloqueado pela Sefaz" << 15;
    QTest::newRow("2") << "2"
                       << "Bloqueado pelo Contribuinte" << 16;
    QTest::newRow("3") << "3"
                       << "Bloqueado Autonomamente" << 17;
    QTest::newRow("4") << "4"
                       << "Bloqueado para Desativação" << 18;
    QTest::newRow("with words") << "3 BLOQUEIO AUTONOMO"
                                << "Bloqueado Autonomamente" << 17;
    // A number outside 0 to 4 has no text and ends at code 11. The row with -1 shows that the sign
    // is read too.
    QTest::newRow("7") << "7"
                       << "" << 11;
    QTest::newRow("-1") << "-1"
                        << "" << 11;
    // Text that does not start with a number counts as 0 and therefore as Desbloqueado. A leading
    // blank is enough for that, so " 3" is not read as state 3.
    QTest::newRow("empty") << ""
                           << "Desbloqueado" << 14;
    QTest::newRow("not a number") << "BLOQUEADO"
                                  << "Desbloqueado" << 14;
    QTest::newRow("leading blank") << " 3"
                                   << "Desbloqueado" << 14;
}

void TestStatusSnapshot::operationStateText()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(int, code);
    QCOMPARE(::operationStateText(text), expected);
    // The text is also the key into the alert map filled in init(), so changing a wording on one
    // side alone would change the code that is reported.
    QCOMPARE(alertIdForText(::operationStateText(text)), code);
}

void TestStatusSnapshot::pendingCupons_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("expected");
    // The rows follow last minus first, plus one when both numbers are non-zero: 125 - 120 + 1 =
    // 6, but 5 - 0 = 5 without the extra one.
    QTest::newRow("120 to 125") << testkit::accessKey(120) << testkit::accessKey(125) << 6;
    QTest::newRow("one") << testkit::accessKey(7) << testkit::accessKey(7) << 1;
    QTest::newRow("first 0") << testkit::accessKey(0) << testkit::accessKey(5) << 5;
    QTest::newRow("both 0") << testkit::accessKey(0) << testkit::accessKey(0) << 0;
    QTest::newRow("empty") << ""
                           << "" << 0;
    QTest::newRow("first empty") << "" << testkit::accessKey(5) << 5;
    // The number sits at positions 31 to 36 counted from 0, so 36 characters cut off its last
    // digit. Such a key counts as 0 instead of being read from the five digits left.
    QTest::newRow("too short") << testkit::accessKey(120).left(36) << testkit::accessKey(125).left(36) << 0;
    QString letters = testkit::accessKey(125);
    // A letter makes the last number unreadable, so it counts as 0 and the result is 0 - 120 =
    // -120, with no extra one.
    letters.replace(31, 6, QStringLiteral("00A125"));
    QTest::newRow("not a number") << testkit::accessKey(120) << letters << -120;
    // A range that runs past 999999 is not unwrapped: 2 - 999999 + 1 = -999996, and the negative
    // value is returned as it is.
    QTest::newRow("numbers wrap") << testkit::accessKey(999999) << testkit::accessKey(2) << -999996;
}

void TestStatusSnapshot::pendingCupons()
{
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(int, expected);
    QCOMPARE(pendingCuponsFromLists(first, last), expected);
    // The same keys go through a whole answer, which shows that the fill takes the list ends from
    // the right fields and stores the helper's result unchanged.
    const StatusSnapshot snapshot = goodSnapshot(
        StatusAnswer::sat().set(StatusAnswer::ListFirst, first).set(StatusAnswer::ListLast, last));
    QCOMPARE(snapshot.pendingCupons, expected);
}

void TestStatusSnapshot::fillFromGoodSatAnswer()
{
    const StatusAnswer answer = StatusAnswer::sat().pending(120, 125).sefazMessage(QStringLiteral("Aviso"));
    QCOMPARE(answer.fieldCount(), 28);
    StatusSnapshot snapshot;
    QVERIFY(fillStatusSnapshot(snapshot, answer.fields(), kReadTime, false));

    QCOMPARE(snapshot.network, (QStringList{"Conectado", "DHCP", "192.168.0.50", "00:11:22:33:44:55",
                                            "255.255.255.0", "192.168.0.1", "8.8.8.8", "8.8.4.4"}));
    QCOMPARE(snapshot.device,
             (QStringList{"4 GB", "26 MB", "2024/01/15-10:30:00", "01.05.00", "00.07", "ALTO"}));
    QCOMPARE(snapshot.fiscal,
             (QStringList{testkit::accessKey(119), testkit::accessKey(120), testkit::accessKey(125),
                          "2024/01/15-10:20:00", "2024/01/15-10:25:00", "2023/03/01", "2028/03/01"}));
    QCOMPARE(snapshot.sefazMessage, QStringLiteral("Aviso"));
    QCOMPARE(snapshot.readTime, QStringLiteral("2024-01-15 10:30:05"));
    QCOMPARE(snapshot.operationState, QStringLiteral("Desbloqueado"));
    QCOMPARE(snapshot.pendingCupons, 6);
    QVERIFY(!snapshot.activeRead); // set by the caller once the serial is stored
}

void TestStatusSnapshot::fillKeepsOddValues_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("group"); // 0 network, 1 device, 2 fiscal
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("expected");
    QTest::newRow("network type with line feed") << int(StatusAnswer::LanType) << "static\n"
                                                 << 0 << 1 << "static\n";
    QTest::newRow("link down") << int(StatusAnswer::LanStatus) << "NAO_CONECTADO" << 0 << 0 << "Desconectado";
    QTest::newRow("link text unknown")
        << int(StatusAnswer::LanStatus) << "DESCONHECIDO" << 0 << 0 << "Conectado";
    QTest::newRow("memory in GB") << int(StatusAnswer::MemoryTotal) << "4 GB" << 1 << 0 << "4 GB";
    QTest::newRow("memory in bytes") << int(StatusAnswer::MemoryTotal) << "4294967296" << 1 << 0
                                     << "4294967296";
    QTest::newRow("used memory empty") << int(StatusAnswer::MemoryUsed) << "" << 1 << 1 << "";
    QTest::newRow("battery low") << int(StatusAnswer::BatteryLevel) << "BAIXO" << 1 << 5 << "BAIXO";
    QTest::newRow("short device clock")
        << int(StatusAnswer::DeviceClock) << "202401" << 1 << 2 << "2024/01/  -  :  :";
    QTest::newRow("certificate expiry")
        << int(StatusAnswer::CertExpiry) << "20280301" << 2 << 6 << "2028/03/01";
    QTest::newRow("certificate expiry empty") << int(StatusAnswer::CertExpiry) << "" << 2 << 6 << "    /  /";
}

void TestStatusSnapshot::fillKeepsOddValues()
{
    QFETCH(int, field);
    QFETCH(QString, value);
    QFETCH(int, group);
    QFETCH(int, index);
    QFETCH(QString, expected);
    // Only one field differs from the good answer, and the list sizes are checked as well, so an
    // empty or odd value can neither drop an entry nor shift those after it.
    const StatusSnapshot snapshot = goodSnapshot(StatusAnswer::sat().set(field, value));
    const QStringList& list = group == 0 ? snapshot.network : group == 1 ? snapshot.device : snapshot.fiscal;
    QCOMPARE(snapshot.network.size(), 8);
    QCOMPARE(snapshot.device.size(), 6);
    QCOMPARE(snapshot.fiscal.size(), 7);
    QCOMPARE(list.at(index), expected);
}

void TestStatusSnapshot::shortAnswerChangesNothing()
{
    StatusSnapshot snapshot = goodSnapshot(StatusAnswer::sat());
    const StatusSnapshot before = snapshot;
    // The rejected answer differs in link state and read time, so even a partial write before the
    // length check would be seen in the comparisons below.
    QVERIFY(!fillStatusSnapshot(snapshot, StatusAnswer::sat().linkDown().truncate(27).fields(),
                                kReadTime.addSecs(60), false));
    QVERIFY(!fillStatusSnapshot(snapshot, {QString()}, kReadTime.addSecs(60), false));
    QCOMPARE(snapshot.network, before.network);
    QCOMPARE(snapshot.readTime, before.readTime);
}

void TestStatusSnapshot::mfeValues_data()
{
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<int>("secondFieldCount");
    QTest::addColumn<bool>("secondFills");
    QTest::newRow("SAT mode") << false << 58 << false;
    QTest::newRow("MF-e complete") << true << 58 << true;
    QTest::newRow("MF-e longer") << true << 60 << true;
    QTest::newRow("MF-e 40 fields") << true << 40 << false;
    QTest::newRow("MF-e 28 fields") << true << 28 << false;
}

void TestStatusSnapshot::mfeValues()
{
    QFETCH(bool, mfe);
    QFETCH(int, secondFieldCount);
    QFETCH(bool, secondFills);

    StatusSnapshot snapshot;
    QVERIFY(fillStatusSnapshot(snapshot, StatusAnswer::mfe().fields(), kReadTime, mfe));
    // The answer holds MF-e fields, but the mode flag decides: without it they are left alone and
    // the members keep their start values.
    if (!mfe) {
        QCOMPARE(snapshot.btt, 0);
        QCOMPARE(snapshot.chn, QString());
        QCOMPARE(snapshot.cfe, QString());
        return;
    }
    QCOMPARE(snapshot.btt, 100);
    QCOMPARE(snapshot.swp, 1);
    QCOMPARE(snapshot.chn, QStringLiteral("ETHE"));
    QCOMPARE(snapshot.imp, QStringLiteral("1"));
    QCOMPARE(snapshot.gpp, QStringLiteral("2"));
    QCOMPARE(snapshot.gpd, QStringLiteral("20240115093000"));
    QCOMPARE(snapshot.gsn, QStringLiteral("89550000000000000001"));
    QCOMPARE(snapshot.cfe, testkit::accessKey(119));

    // The five named values all differ from the first answer, so a refill can be told from
    // leftovers, and the empty CFE must overwrite the old key. Index 59 is the sixtieth field,
    // which only the row with 60 keeps after the cut.
    StatusAnswer second = StatusAnswer::mfe()
                              .set(StatusAnswer::MfeBattery, QStringLiteral("55"))
                              .set(StatusAnswer::MfePowerSource, QStringLiteral("USB"))
                              .set(StatusAnswer::MfeChannel, QStringLiteral("WIFI"))
                              .set(StatusAnswer::MfeVio, QStringLiteral("1"))
                              .set(StatusAnswer::MfeCfe, QString())
                              .set(59, QStringLiteral("0"))
                              .truncate(secondFieldCount);
    QVERIFY(fillStatusSnapshot(snapshot, second.fields(), kReadTime.addSecs(60), mfe));
    // The read time moves on in both outcomes, because an answer of at least 28 fields is a
    // success even when the MF-e part is skipped. The return value therefore does not tell whether
    // the MF-e values are fresh.
    QCOMPARE(snapshot.readTime, QStringLiteral("2024-01-15 10:31:05"));
    if (secondFills) {
        QCOMPARE(snapshot.btt, 55);
        QCOMPARE(snapshot.swp, 0); // not a number
        QCOMPARE(snapshot.chn, QStringLiteral("WIFI"));
        QCOMPARE(snapshot.vio, QStringLiteral("1"));
        QCOMPARE(snapshot.cfe, QString());
    } else {
        QCOMPARE(snapshot.btt, 100);
        QCOMPARE(snapshot.swp, 1);
        QCOMPARE(snapshot.chn, QStringLiteral("ETHE"));
        QCOMPARE(snapshot.vio, QStringLiteral("0"));
        QCOMPARE(snapshot.cfe, testkit::accessKey(119));
        LogReader log(m_data->dataFolder() + "service_log.txt");
        const QString line =
            QStringLiteral("MFE status response does not match the expected size length [%1]")
                .arg(secondFieldCount);
        QCOMPARE(log.messages("[INF]").count(line), 1);
    }
}

void TestStatusSnapshot::leds_data()
{
    QTest::addColumn<StatusAnswer>("answer");
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<bool>("goodRead");
    QTest::addColumn<qint64>("ageMs"); // since the last good read
    QTest::addColumn<QVector<int>>("leds");
    QTest::addColumn<int>("word");

    const StatusAnswer sat = StatusAnswer::sat();
    // Each LED takes two bits of the word, with the first LED in the lowest bits: 2, 1, 1, 0, 0, 2
    // gives 2 + 4 + 16 + 0 + 0 + 2048 = 2070. The rows state both the list and the word, so a
    // wrong LED can be told from wrong packing.
    QTest::newRow("healthy") << sat << false << true << 0LL << QVector<int>{2, 1, 1, 0, 0, 2} << 2070;
    QTest::newRow("pending") << StatusAnswer::sat().pending(120, 125) << false << true << 0LL
                             << QVector<int>{2, 1, 2, 1, 0, 2} << 2150;
    // With the link down the third LED is 0 even though cupons are pending, and the last goes from
    // 2 to 0; the word is 2 + 4 + 64 = 70.
    QTest::newRow("link down") << StatusAnswer::sat().linkDown().pending(120, 125) << false << true << 0LL
                               << QVector<int>{2, 1, 0, 1, 0, 0} << 70;
    // A blocked state lowers the first LED to 1 and sets the fifth to 1. State 7, which has no
    // text, gives the same LEDs, so an unknown state counts as blocked.
    QTest::newRow("blocked by SEFAZ") << StatusAnswer::sat().operationState("1") << false << true << 0LL
                                      << QVector<int>{1, 1, 1, 0, 1, 2} << 2325;
    QTest::newRow("blocked autonomously") << StatusAnswer::sat().operationState("3").pending(1, 2) << false
                                          << true << 0LL << QVector<int>{1, 1, 0, 1, 1, 2} << 2373;
    QTest::newRow("state 7") << StatusAnswer::sat().operationState("7") << false << true << 0LL
                             << QVector<int>{1, 1, 1, 0, 1, 2} << 2325;
    // Month 13 does not parse as a date, which lowers only the first LED: 2070 - 1 = 2069.
    QTest::newRow("invalid certificate date")
        << StatusAnswer::sat().set(StatusAnswer::CertExpiry, "20281345") << false << true << 0LL
        << QVector<int>{1, 1, 1, 0, 0, 2} << 2069;
    QTest::newRow("MF-e") << StatusAnswer::mfe() << true << true << 0LL << QVector<int>{2, 0, 1, 0, 0, 2}
                          << 2066;
    QTest::newRow("ten minutes old") << sat << false << true << 600000LL << QVector<int>{2, 1, 1, 0, 0, 2}
                                     << 2070;
    // The limit is inclusive: 600000 ms still count, and one millisecond more turns all six LEDs
    // off.
    QTest::newRow("over ten minutes old")
        << sat << false << true << 600001LL << QVector<int>{0, 0, 0, 0, 0, 0} << 0;
    QTest::newRow("no good read") << sat << false << false << 0LL << QVector<int>{0, 0, 0, 0, 0, 0} << 0;
}

void TestStatusSnapshot::leds()
{
    QFETCH(StatusAnswer, answer);
    QFETCH(bool, mfe);
    QFETCH(bool, goodRead);
    QFETCH(qint64, ageMs);
    QFETCH(QVector<int>, leds);
    QFETCH(int, word);

    StatusSnapshot snapshot = goodSnapshot(answer, mfe);
    snapshot.activeRead = goodRead;
    snapshot.led = {2, 2, 2, 2, 2, 2}; // stale values must not survive
    updateLeds(snapshot, kReadTime, kReadTime.addMSecs(ageMs), mfe);
    QCOMPARE(ledsOf(snapshot), leds);
    QCOMPARE(ledWord(snapshot.led), word);
}

void TestStatusSnapshot::bitsSetPair_data()
{
    QTest::addColumn<int>("initial");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("expected");
    // The position is a bit index, not a pair number: at 4 the pair covers bits 4 and 5, so state
    // 1 gives 0x10 and state 2 gives 0x20.
    QTest::newRow("state 1") << 0 << 4 << 1 << 0x10;
    QTest::newRow("state 2") << 0 << 4 << 2 << 0x20;
    QTest::newRow("state 0 clears both") << 0xFF << 4 << 0 << 0xCF;
    QTest::newRow("state 1 clears the upper bit") << 0x20 << 4 << 1 << 0x10;
    QTest::newRow("state 2 clears the lower bit") << 0x10 << 4 << 2 << 0x20;
    QTest::newRow("other state leaves both") << 0x30 << 4 << 3 << 0x30;
    QTest::newRow("negative state leaves both") << 0x10 << 4 << -1 << 0x10;
    // A negative shift count is undefined in C++, so the call must leave the word alone here.
    // State 0 on a word of 3 would reveal a clearing that happened anyway.
    QTest::newRow("negative position ignored") << 0x3 << -2 << 0 << 0x3;
}

void TestStatusSnapshot::bitsSetPair()
{
    QFETCH(int, initial);
    QFETCH(int, position);
    QFETCH(int, state);
    QFETCH(int, expected);
    Bits bits;
    bitsInit(bits);
    QCOMPARE(bits.bits, 0);
    bits.bits = initial;
    ::bitsSetPair(bits, position, state);
    QCOMPARE(bits.bits, expected);
}

void TestStatusSnapshot::statusObjectGroups_data()
{
    QTest::addColumn<StatusAnswer>("answer");
    QTest::addColumn<bool>("transmitList");
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<QStringList>("fiscalKeys");
    QTest::addColumn<int>("linkCode");
    QTest::addColumn<int>("stateCode");

    const QStringList sat{"CNF", "FSC", "ITN", "NNK", "STA"};
    // QJsonObject keeps its keys sorted, so the expected key lists are alphabetical; that puts Mfe
    // between ITN and NNK.
    const QStringList mfe{"CNF", "FSC", "ITN", "Mfe", "NNK", "STA"};
    const QStringList allFiscal{"CMM", "CTE", "CTV", "LTC", "LTF", "LTI", "TTM"};
    const QStringList shortFiscal{"CMM", "CTE", "CTV", "TTM"};
    QTest::newRow("SAT, list values") << StatusAnswer::sat() << true << false << sat << allFiscal << 19 << 14;
    // Without the transmit list flag the keys LTC, LTF and LTI are missing altogether instead of
    // being sent empty.
    QTest::newRow("SAT, no list values")
        << StatusAnswer::sat() << false << false << sat << shortFiscal << 19 << 14;
    QTest::newRow("link down") << StatusAnswer::sat().linkDown() << true << false << sat << allFiscal << 20
                               << 14;
    QTest::newRow("blocked autonomously")
        << StatusAnswer::sat().operationState("3") << true << false << sat << allFiscal << 19 << 17;
    QTest::newRow("state -1") << StatusAnswer::sat().operationState("-1") << true << false << sat << allFiscal
                              << 19 << 11;
    QTest::newRow("MF-e") << StatusAnswer::mfe() << true << true << mfe << allFiscal << 19 << 14;
    // The Mfe group depends on the mode, not on the answer length, so it is present with its start
    // values after 40 fields.
    QTest::newRow("MF-e, 40 fields") << StatusAnswer::mfe().truncate(40) << true << true << mfe << allFiscal
                                     << 19 << 14;
}

void TestStatusSnapshot::statusObjectGroups()
{
    QFETCH(StatusAnswer, answer);
    QFETCH(bool, transmitList);
    QFETCH(bool, mfe);
    QFETCH(QStringList, groups);
    QFETCH(QStringList, fiscalKeys);
    QFETCH(int, linkCode);
    QFETCH(int, stateCode);

    StatusSnapshot snapshot = goodSnapshot(answer, mfe);
    // statusObjectFrom takes no time argument, so the LEDs and their age check must be settled
    // before it packs them.
    updateLeds(snapshot, kReadTime, kReadTime, mfe);
    const QJsonObject config{{"CAT", " "}};
    const QJsonObject status =
        statusObjectFrom(snapshot, QStringLiteral("900004019"), transmitList, config, mfe);

    QCOMPARE(status.keys(), groups);
    QCOMPARE(status.value("FSC").toObject().keys(), fiscalKeys);
    QCOMPARE(status.value("NNK").toObject().keys(),
             (QStringList{"DHC", "DS1", "DS2", "GWY", "IP", "MAC", "MAK", "STT"}));
    QCOMPARE(status.value("ITN").toObject().keys(), (QStringList{"BTL", "DTE", "LEI", "MMT", "MMU", "SWV"}));
    QCOMPARE(status.value("STA").toObject().keys(), (QStringList{"CPS", "LED", "SRE", "SST", "STM"}));
    QCOMPARE(status.value("NNK").toObject().value("STT"), QJsonValue(linkCode));
    QCOMPARE(status.value("STA").toObject().value("SST"), QJsonValue(stateCode));
    QCOMPARE(status.value("STA").toObject().value("LED"), QJsonValue(ledWord(snapshot.led)));
    QCOMPARE(status.value("STA").toObject().value("SRE"), QJsonValue("900004019"));
    QCOMPARE(status.value("CNF").toObject(), config);
    if (mfe) {
        const QJsonObject mfeGroup = status.value("Mfe").toObject();
        QCOMPARE(mfeGroup.keys(),
                 (QStringList{"BTT", "CFE", "CHN", "GPD", "GPP", "GSN", "IMP", "SWP", "VIO"}));
        // A short MF-e answer keeps the values from before: here the start values.
        const bool complete = answer.fieldCount() >= 58;
        QCOMPARE(mfeGroup.value("BTT"), QJsonValue(complete ? 100 : 0));
        QCOMPARE(mfeGroup.value("CHN"), QJsonValue(complete ? "ETHE" : ""));
    }
}

void TestStatusSnapshot::statusMessageErrors()
{
    const QJsonObject status{{"STA", QJsonObject{{"LED", 2070}}}};
    const QJsonObject errors{{"CNT", 2}, {"ER0", QJsonObject{{"IDS", 8}}}, {"ER1", QJsonObject{{"IDS", 5}}}};

    // The count argument decides, not the object: with 0 the two prepared errors are dropped and
    // ERS holds just CNT 0, and -1 gives the same group. With 2 the object goes in as given.
    QCOMPARE(statusMessageFrom("12345678000190", errors, 0, status),
             QStringLiteral(R"({"CNPJ":"12345678000190","ERS":{"CNT":0},"STT":{"STA":{"LED":2070}}})"));
    QCOMPARE(statusMessageFrom("-1", QJsonObject(), -1, status),
             QStringLiteral(R"({"CNPJ":"-1","ERS":{"CNT":0},"STT":{"STA":{"LED":2070}}})"));
    QCOMPARE(statusMessageFrom("12345678000190", errors, 2, status),
             QStringLiteral(R"({"CNPJ":"12345678000190","ERS":{"CNT":2,"ER0":{"IDS":8},"ER1":{"IDS":5}},)"
                            R"("STT":{"STA":{"LED":2070}}})"));
}

void TestStatusSnapshot::statusMessageIsCompactAndKeepsTexts()
{
    // Device texts with quotes, blanks, tabs and line feeds pass through untouched.
    const StatusAnswer answer = StatusAnswer::sat()
                                    .set(StatusAnswer::LanType, "static\n")
                                    .set(StatusAnswer::MemoryTotal, "4 GB")
                                    .set(StatusAnswer::LanDns2, "a \"b\" c")
                                    .set(StatusAnswer::SoftwareVersion, "01.05.00\t beta");
    StatusSnapshot snapshot = goodSnapshot(answer);
    updateLeds(snapshot, kReadTime, kReadTime, false);
    const QJsonObject status =
        statusObjectFrom(snapshot, "900004019", true, QJsonObject{{"CAT", " "}}, false);
    const QString message = statusMessageFrom("12345678000190", QJsonObject(), 0, status);

    QVERIFY(message.startsWith(QStringLiteral(R"({"CNPJ":"12345678000190","ERS":{"CNT":0},"STT":{)")));
    // The writer escapes line feeds and tabs inside texts, so a raw one could only be layout
    // between elements. The checks for a blank after a colon or comma work because no text in this
    // answer holds such a pair.
    QVERIFY(!message.contains('\n'));
    QVERIFY(!message.contains('\t'));
    QVERIFY(!message.contains(": "));
    QVERIFY(!message.contains(", "));
    const QJsonObject parsed = parse(message);
    QCOMPARE(parsed.value("STT").toObject(), status);
    QCOMPARE(parsed.value("STT").toObject().value("NNK").toObject().value("DHC").toString(),
             QString("static\n"));
    QCOMPARE(parsed.value("STT").toObject().value("NNK").toObject().value("DS2").toString(),
             QString("a \"b\" c"));
    QCOMPARE(parsed.value("STT").toObject().value("CNF").toObject().value("CAT").toString(), QString(" "));
}

void TestStatusSnapshot::goldenStatusMessage_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<StatusAnswer>("answer");
    QTest::addColumn<bool>("mfe");
    QTest::newRow("SAT") << "status-message-sat.json" << StatusAnswer::sat().pending(120, 125) << false;
    QTest::newRow("MF-e") << "status-message-mfe.json" << StatusAnswer::mfe() << true;
}

void TestStatusSnapshot::goldenStatusMessage()
{
    QFETCH(QString, fixture);
    QFETCH(StatusAnswer, answer);
    QFETCH(bool, mfe);

    QVERIFY(!loadConfig()); // no settings file: every default
    {
        // The lock ends with this block, so the mutex is no longer held when the refill below
        // stores the serial in the config.
        QMutexLocker lock(&configSaveMutex);
        ServiceConfig.CNPJ = QStringLiteral("12345678000190");
    }
    // Neither refillStatusSnapshot nor buildStatusMessage takes a mode argument, so this global
    // has to be set before both.
    mfeMode = mfe;
    StatusSnapshot snapshot;
    // Unlike the plain fill, the refill also stores the serial in the config and marks the
    // snapshot as a good read.
    QVERIFY(refillStatusSnapshot(snapshot, answer.fields(), kReadTime));
    QVERIFY(snapshot.activeRead);
    QCOMPARE(copyCloudConfig().serial, QStringLiteral("900004019"));
    updateLeds(snapshot, kReadTime, kReadTime, mfe);

    // The message is compared with the stored file character by character, so a changed key, value
    // or spacing fails here. Trimming removes the white space around the file's text.
    QCOMPARE(buildStatusMessage(snapshot, QJsonObject(), 0),
             QString::fromUtf8(testkit::testData(fixture)).trimmed());
}

void TestStatusSnapshot::refillFromShortAnswerKeepsEverything()
{
    StatusSnapshot snapshot;
    // 27 fields are one too few. A rejected answer must leave no trace, neither in the snapshot
    // nor as a serial in the config; the serial check also needs a config with none left over from
    // an earlier test.
    QVERIFY(!refillStatusSnapshot(snapshot, StatusAnswer::sat().truncate(27).fields(), kReadTime));
    QVERIFY(!snapshot.activeRead);
    QVERIFY(snapshot.network.isEmpty());
    QCOMPARE(copyCloudConfig().serial, QString());
}

QTEST_GUILESS_MAIN(TestStatusSnapshot)
#include "tst_statussnapshot.moc"
