#include "jsonserializer.h"

#include <QDate>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QUrl>
#include <QtTest>

#include <limits>

class TestJsonSerializer : public QObject {
    Q_OBJECT
private slots:
    void serialize_data();
    void serialize();
    void everyControlCharacterRoundTrips();
    void appendedStringMatchesEscape_data();
    void appendedStringMatchesEscape();
};

void TestJsonSerializer::serialize_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("expected"); // null: cannot be written

    // QVariantMap sorts its members by key and keeps the last of equal keys, so the order in which
    // a row lists them does not reach the serializer.
    auto map = [](std::initializer_list<std::pair<QString, QVariant>> members) {
        QVariantMap m;
        for (const auto& member : members)
            m.insert(member.first, member.second);
        return QVariant(m);
    };

    // QString compares UTF-16 code units, so capitals come before small letters, and CFe before
    // CNPJ because F is 0x46 and N is 0x4E.
    QTest::newRow("receipt keys sort by code unit")
        << map({{"content", "x"}, {"ID", "1"}, {"CNPJ", "2"}, {"CFe", "3"}})
        << QByteArray(R"({"CFe":"3","CNPJ":"2","ID":"1","content":"x"})");
    QTest::newRow("event keys") << map({{"VAL", "v"}, {"TME", "t"}, {"SRE", "s"}})
                                << QByteArray(R"({"SRE":"s","TME":"t","VAL":"v"})");
    QTest::newRow("quote backslash line feed")
        << QVariant(QStringLiteral("a\"b\\c\nd")) << QByteArray(R"("a\"b\\c\nd")");
    QTest::newRow("carriage return tab backspace form feed")
        << QVariant(QStringLiteral("\r\t\b\f")) << QByteArray(R"("\r\t\b\f")");
    // Controls without a short escape take four lower-case hex digits. The zero character is part
    // of the text and must not cut it short.
    QTest::newRow("other control characters as \\u00XX")
        << QVariant(QString(QChar(0x01)) + QChar(0x1f) + QChar(0x00))
        << QByteArray(R"("\u0001\u001f\u0000")");
    QTest::newRow("slash and DEL unchanged")
        << QVariant(QString("a/b") + QChar(0x7f)) << QByteArray("\"a/b\x7f\"");
    QTest::newRow("non-ASCII as UTF-8")
        << QVariant(QStringLiteral("ação")) << QByteArray("\"a\xc3\xa7\xc3\xa3o\"");
    QTest::newRow("byte array taken as UTF-8")
        << QVariant(QByteArray("\xc3\xa7\"")) << QByteArray("\"\xc3\xa7\\\"\"");
    // GEOMETRIA EOMEOM holds the three letters three times, hence three escapes. Keys follow the
    // same rule as values.
    QTest::newRow("frame end in text and key")
        << map({{"TEOM", "GEOMETRIA EOMEOM"}})
        << QByteArray(R"({"TE\u004FM":"GE\u004FMETRIA E\u004FME\u004FM"})");
    // The escape ends in a small e, so the output reads eOM and needs nothing more. With capital
    // hex digits the same text would spell EOM.
    QTest::newRow("frame end after an escape")
        << QVariant(QString(QChar(0x1e)) + "OM") << QByteArray(R"("\u001eOM")");
    QTest::newRow("frame end across a quote")
        << QVariant(QStringLiteral("E\"OM")) << QByteArray(R"("E\"OM")");
    QTest::newRow("empty text") << QVariant(QString("")) << QByteArray(R"("")");
    QTest::newRow("empty map") << QVariant(QVariantMap()) << QByteArray("{}");
    QTest::newRow("empty hash") << QVariant(QVariantHash()) << QByteArray("{}");
    QTest::newRow("empty list") << QVariant(QVariantList()) << QByteArray("[]");
    QTest::newRow("mixed list") << QVariant(QVariantList{1, "a", true}) << QByteArray(R"([1,"a",true])");
    QTest::newRow("string list") << QVariant(QStringList{"x", "y\""}) << QByteArray(R"(["x","y\""])");
    QTest::newRow("hash") << QVariant(QVariantHash{{"k", QVariantList{false}}})
                          << QByteArray(R"({"k":[false]})");
    QTest::newRow("escaped key") << map({{"a\"\n", 1}}) << QByteArray(R"({"a\"\n":1})");
    // An invalid QVariant does have a JSON form, null. It is not the failure that a null
    // QByteArray stands for.
    QTest::newRow("invalid") << QVariant() << QByteArray("null");
    QTest::newRow("invalid inside list") << QVariant(QVariantList{QVariant()}) << QByteArray("[null]");
    // A whole double keeps a decimal part, which tells it from the integer 100.
    QTest::newRow("double 100") << QVariant(100.0) << QByteArray("100.0");
    QTest::newRow("double 0.1") << QVariant(0.1) << QByteArray("0.1");
    QTest::newRow("double 2.5") << QVariant(2.5) << QByteArray("2.5");
    QTest::newRow("double 1e21") << QVariant(1e21) << QByteArray("1e+21");
    // Six significant digits are kept, so 1234567 is rounded and does not read back exactly.
    QTest::newRow("double 1234567") << QVariant(1234567.0) << QByteArray("1.23457e+06");
    QTest::newRow("double NaN") << QVariant(std::numeric_limits<double>::quiet_NaN()) << QByteArray("null");
    QTest::newRow("double infinity") << QVariant(-std::numeric_limits<double>::infinity())
                                     << QByteArray("null");
    // This value is beyond a signed 64-bit number and beyond what a double holds exactly, so a
    // detour through either type would change the digits.
    QTest::newRow("unsigned 64-bit max")
        << QVariant(std::numeric_limits<quint64>::max()) << QByteArray("18446744073709551615");
    QTest::newRow("signed 64-bit min")
        << QVariant(std::numeric_limits<qint64>::min()) << QByteArray("-9223372036854775808");
    QTest::newRow("int") << QVariant(-5) << QByteArray("-5");
    QTest::newRow("unsigned int") << QVariant(4000000000u) << QByteArray("4000000000");
    QTest::newRow("character") << QVariant(QChar('A')) << QByteArray("65");
    QTest::newRow("date") << QVariant(QDate(2024, 3, 1)) << QByteArray(R"("Fri Mar 1 2024")");
    QTest::newRow("date and time") << QVariant(QDateTime(QDate(2024, 3, 1), QTime(9, 5, 7)))
                                   << QByteArray(R"("Fri Mar 1 09:05:07 2024")");
    QTest::newRow("URL as its text") << QVariant(QUrl("http://h/p?q")) << QByteArray(R"("http://h/p?q")");
    QTest::newRow("point") << QVariant(QPoint(1, 2)) << QByteArray();
    // One member without a JSON form voids the whole result; the good members a and c are not
    // written on their own.
    QTest::newRow("point inside map fails whole")
        << map({{"a", "x"}, {"b", QPoint(1, 2)}, {"c", 1}}) << QByteArray();
    QTest::newRow("point deep inside list")
        << QVariant(QVariantList{1, QVariantList{QPoint()}}) << QByteArray();
}

void TestJsonSerializer::serialize()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, expected);
    const QByteArray out = jsonSerialize(value);
    QCOMPARE(out, expected);
    // QByteArray compares null and empty as equal, so the comparison above cannot tell a failure
    // from empty output.
    QCOMPARE(out.isNull(), expected.isNull());
}

// Every control character and the characters that need escaping come back
// from a strict JSON reader as the same text.
void TestJsonSerializer::everyControlCharacterRoundTrips()
{
    QString text;
    for (ushort c = 0; c < 0x20; ++c)
        text += QChar(c);
    text += QStringLiteral("\"\\/ çã€ EOM GEOMETRIA");
    const QByteArray out = jsonSerialize(QVariantMap{{QStringLiteral("k\x01"), text}});
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(out, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.object().value(QStringLiteral("k\x01")).toString(), text);
    // char may be signed, which would make the bytes of UTF-8 text negative and fail the
    // comparison; hence the cast.
    for (char c : out)
        QVERIFY2(uchar(c) >= 0x20, out.constData());
    QVERIFY2(!out.contains("EOM"), out.constData());
}


void TestJsonSerializer::appendedStringMatchesEscape_data()
{
    QTest::addColumn<QString>("text");

    // Long texts, so that whole blocks of plain text go over at once; what
    // needs escaping falls on and beside the blocks' edges.
    const QString plain = QString::fromLatin1(QByteArray(300, 'x').toBase64());
    // 300 bytes give 400 characters of eHh4 repeated, a text without E, O or M and with nothing to
    // escape.
    QTest::newRow("plain document") << plain;
    // The offsets lie around 16 and 32 and at both ends of the text. A surrogate pair inserted at
    // 15 has its halves at 15 and 16, so it straddles an edge; 0xdc00 alone is half a pair and has
    // no proper UTF-8 form.
    for (const int at : {0, 1, 15, 16, 17, 31, 32, 33, int(plain.size()) - 2, int(plain.size()) - 1}) {
        for (const QString& special : {QStringLiteral("\""), QStringLiteral("\\"), QStringLiteral("\n"),
                                       QString(QChar(0x1f)), QStringLiteral("EOM"), QStringLiteral("ç€"),
                                       QString(QChar(0xd83d)) + QChar(0xde00), QString(QChar(0xdc00))}) {
            QString text = plain;
            text.insert(at, special);
            QTest::addRow("U+%04X at %d", special.at(0).unicode(), at) << text;
        }
    }
    QTest::newRow("EOM over and over") << QStringLiteral("EOM").repeated(40);
    // Here an O follows an E or precedes an M, but no single O does both, so nothing may be
    // escaped.
    QTest::newRow("O without E and M") << QStringLiteral("OOOOEOOOOMOOOOEOOOMOOOOO").repeated(4);
    QTest::newRow("all non-ASCII") << QStringLiteral("ação€").repeated(20);
}

// Escaping straight into UTF-8 gives the bytes of the text escaped, then encoded.
void TestJsonSerializer::appendedStringMatchesEscape()
{
    QFETCH(QString, text);
    // The prefix shows that the text is appended and that what the array already holds stays.
    QByteArray out("prefix");
    appendJsonString(out, text);
    QCOMPARE(out, "prefix" + jsonEscape(text).toUtf8());
}

QTEST_GUILESS_MAIN(TestJsonSerializer)
#include "tst_jsonserializer.moc"
