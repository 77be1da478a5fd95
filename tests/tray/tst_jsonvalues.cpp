// The tray's JSON readers (truncation toward zero, saturation at the int range,
// defaults only for absent keys) and its date re-formatting.
#include "jsonvalues.h"

#include <QJsonDocument>
#include <QtTest>

#include <climits>

using namespace quillmark;

// Feeds the tray's JSON readers and date converters from tables and compares each result. Every
// readers row is one small JSON object that goes through the int, text and bool reader in turn, so
// a row shows how the same value looks to all three. Every dates row goes through both converters,
// which agree on a readable date and differ in what they return for an unreadable one.
class TestJsonValues : public QObject {
    Q_OBJECT
private slots:
    void readers_data();
    void readers();
    void dates_data();
    void dates();
};

void TestJsonValues::readers_data()
{
    // The columns hold the object's text and what each reader must return for its member "k".
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("asInt");
    QTest::addColumn<QString>("asString");
    QTest::addColumn<bool>("asBool");
    // Defaults: int 77, text "dflt", bool true.
    QTest::newRow("absent") << QByteArray("{}") << 77 << "dflt" << true;
    // The fraction is cut, not rounded: 2.9 gives 2 and -2.9 gives -2. The text reader gives an
    // empty text for a number, not its digits.
    QTest::newRow("2.9") << QByteArray("{\"k\":2.9}") << 2 << "" << true;
    QTest::newRow("-2.9") << QByteArray("{\"k\":-2.9}") << -2 << "" << true;
    // The bool follows the truncated number: 0.7 becomes 0 and so reads as false.
    QTest::newRow("0.7") << QByteArray("{\"k\":0.7}") << 0 << "" << false;
    QTest::newRow("2") << QByteArray("{\"k\":2}") << 2 << "" << true;
    QTest::newRow("0") << QByteArray("{\"k\":0}") << 0 << "" << false;
    // Digits inside a string are not converted, so the int is 0, not 5.
    QTest::newRow("string 5") << QByteArray("{\"k\":\"5\"}") << 0 << "5" << false;
    // Even a JSON true reads as false, because the bool reader expects a number.
    QTest::newRow("true") << QByteArray("{\"k\":true}") << 0 << "" << false;
    QTest::newRow("null") << QByteArray("{\"k\":null}") << 0 << "" << false;
    QTest::newRow("object") << QByteArray("{\"k\":{}}") << 0 << "" << false;
    QTest::newRow("empty string") << QByteArray("{\"k\":\"\"}") << 0 << "" << false;
    QTest::newRow("above int") << QByteArray("{\"k\":1e12}") << INT_MAX << "" << true;
    QTest::newRow("below int") << QByteArray("{\"k\":-1e12}") << INT_MIN << "" << true;
    QTest::newRow("int max") << QByteArray("{\"k\":2147483647}") << INT_MAX << "" << true;
    // One above the largest int. A JSON number held as a double represents it exactly, so this row
    // tests the limit itself and not a rounding effect.
    QTest::newRow("int max + 1") << QByteArray("{\"k\":2147483648}") << INT_MAX << "" << true;
    QTest::newRow("int min") << QByteArray("{\"k\":-2147483648}") << INT_MIN << "" << true;
    QTest::newRow("huge") << QByteArray("{\"k\":1e308}") << INT_MAX << "" << true;
}

void TestJsonValues::readers()
{
    QFETCH(QByteArray, json);
    QFETCH(int, asInt);
    QFETCH(QString, asString);
    QFETCH(bool, asBool);
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    const QString key = QStringLiteral("k");
    // The three defaults differ from the 0, empty text and false given for a member of the wrong
    // type, so the table can tell an absent key from an unsuitable value.
    QCOMPARE(jsonInt(key, 77, object), asInt);
    QCOMPARE(jsonString(key, QStringLiteral("dflt"), object), asString);
    QCOMPARE(jsonBool(key, true, object), asBool);
}

void TestJsonValues::dates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("reformatted");
    QTest::addColumn<QString>("orZero");
    const QString stampIn = QStringLiteral("yyyy/MM/dd-hh:mm:ss");
    const QString stampOut = QStringLiteral("dd/MM/yyyy-hh:mm:ss");
    const QString compact = QStringLiteral("yyyyMMddhhmmss");
    const QString zero = QStringLiteral("00/00/0000-00:00:00");
    QTest::newRow("stamp") << "2018/10/10-13:45:00" << stampIn << stampOut << "10/10/2018-13:45:00"
                           << "10/10/2018-13:45:00";
    // The text holds a real time but not in the input format. One converter hands it back
    // unchanged, the other returns the zero stamp.
    QTest::newRow("stamp without separators")
        << "20181010134500" << stampIn << stampOut << "20181010134500" << zero;
    QTest::newRow("compact") << "20181010134500" << compact << stampOut << "10/10/2018-13:45:00"
                             << "10/10/2018-13:45:00";
    QTest::newRow("compact, one digit") << "0" << compact << stampOut << "0" << zero;
    QTest::newRow("empty") << "" << compact << stampOut << "" << zero;
    // The shape fits but February has no 30th, so it counts as unreadable. The zero text keeps its
    // time part even though the output format has none.
    QTest::newRow("no such day") << "2018/02/30"
                                 << "yyyy/MM/dd"
                                 << "dd/MM/yyyy"
                                 << "2018/02/30" << zero;
    QTest::newRow("date") << "2028/03/01"
                          << "yyyy/MM/dd"
                          << "dd/MM/yyyy"
                          << "01/03/2028"
                          << "01/03/2028";
}

void TestJsonValues::dates()
{
    QFETCH(QString, text);
    QFETCH(QString, in);
    QFETCH(QString, out);
    QFETCH(QString, reformatted);
    QFETCH(QString, orZero);
    // Both converters get the same input, so a row shows the pair of fallbacks side by side.
    QCOMPARE(reformatDate(text, in, out), reformatted);
    QCOMPARE(reformatDateOrZero(text, in, out), orZero);
}

QTEST_MAIN(TestJsonValues)
#include "tst_jsonvalues.moc"
