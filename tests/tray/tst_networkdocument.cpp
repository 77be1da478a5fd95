// The network configuration document of link message 3: the exact texts for a SAT
// and an MF-e device against golden files, the value escaping, and the lists and
// values that are refused with nothing to send.
#include "networkdocument.h"
#include "traykit.h"

#include <QXmlStreamReader>
#include <QtTest>

using namespace quillmark;

namespace {

// A static Ethernet set-up; the proxy flag and port arrive as numbers, as the
// scene's form gives them.
QVariantList satList()
{
    // 17 values, the number a SAT document needs. The last, at position 16, becomes the codigo
    // element and holds markup characters and both quotes to exercise the escaping.
    return {"ETHE",
            "IPFIX",
            0,
            "192.168.0.50",
            "255.255.255.0",
            "192.168.0.1",
            "8.8.8.8",
            "8.8.4.4",
            "",
            "",
            "",
            "",
            "",
            3128.0,
            "",
            "",
            "k<&>\"'y"};
}

// 26 values, the number an MF-e document needs. The index i is worked into several of them, such
// as "loja-2" and "apn2.operadora.br", so a list written in the wrong place shows up. The first 17
// positions match the SAT layout, which lets valueText() and refused() use these lists for both
// devices.
QVariantList mfeList(int i)
{
    return {i == 0 ? "ETHE" : "WIFI",
            "DHCP",
            0,
            "",
            "",
            "",
            "",
            "",
            "",
            "",
            "",
            "",
            "",
            0,
            QString("loja-%1").arg(i),
            "WPA-PERSONAL",
            QString("chave-%1<&>").arg(i),
            "OPEN",
            1.0,
            "WEP64",
            QString("k1-%1").arg(i),
            "",
            "",
            "",
            "",
            QString("apn%1.operadora.br").arg(i)};
}

// The element names and texts of one document, read back by an XML parser.
QList<QPair<QString, QString>> readBack(const QString& document)
{
    // A list of pairs keeps the order of the elements and any repeated name, both of which the
    // tests need to see.
    QList<QPair<QString, QString>> elements;
    QXmlStreamReader reader(document);
    reader.readNextStartElement();
    // A wrong root gives an empty list, as a parse error does further down, so the caller's size
    // comparison fails in either case.
    if (reader.name() != QLatin1String("config"))
        return {};
    while (reader.readNextStartElement()) {
        const QString name = reader.name().toString();
        // readElementText() undoes the escaping and moves past the end tag, so the loop goes on
        // with the next sibling and stops at the end of config.
        elements.append({name, reader.readElementText()});
    }
    if (reader.hasError())
        return {};
    return elements;
}

} // namespace

// Each test and each data row gets a new TrayFolder. The log checks rely on it: refused() expects
// exactly one error, and the SAT test expects none.
class TestNetworkDocument : public QObject {
    Q_OBJECT
private slots:
    void init() { m_folder = std::make_unique<traykit::TrayFolder>(); }
    void cleanup() { m_folder.reset(); }

    void satMessageIsFirstListAlone();
    void mfeMessageHasFourDocuments();
    void valueText_data();
    void valueText();
    void refused_data();
    void refused();

private:
    std::unique_ptr<traykit::TrayFolder> m_folder;
};

void TestNetworkDocument::satMessageIsFirstListAlone()
{
    // The other three lists of a SAT form are not read, whatever they hold.
    const QVariantList lists[4] = {satList(), {}, {"EOM"}, {1, 2}};
    QString text;
    QVERIFY(buildNetworkMessage(lists, false, text));
    QCOMPARE(text, QString::fromUtf8(testkit::testData("tray/network-sat.xml")));
    // The bar separates the documents of an MF-e message, so a single document has none. The
    // values in satList() hold none either; on a SAT a bar inside a value would be let through.
    QVERIFY(!text.contains('|'));

    const auto elements = readBack(text);
    QCOMPARE(elements.size(), kNetworkValueCount);
    QCOMPARE(elements.first().first, QString("tipoInter"));
    // The parser gives back the key exactly as satList() holds it, so the escaping loses nothing.
    QCOMPARE(elements.last(), qMakePair(QString("codigo"), QString("k<&>\"'y")));
    QVERIFY(traykit::logMessages("[ERR]").isEmpty());
}

void TestNetworkDocument::mfeMessageHasFourDocuments()
{
    const QVariantList lists[4] = {mfeList(0), mfeList(1), mfeList(2), mfeList(3)};
    QString text;
    QVERIFY(buildNetworkMessage(lists, true, text));
    QCOMPARE(text, QString::fromUtf8(testkit::testData("tray/network-mfe.txt")));

    // Splitting is unambiguous because a bar inside an MF-e value is refused, as the "bar on MF-e"
    // row of refused_data() checks.
    const QStringList documents = text.split('|');
    QCOMPARE(documents.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const auto elements = readBack(documents.at(i));
        // The extra element is prioridade, which has no value in the list; the builder puts it
        // after codigo. From there on an element's index is one above its value's position: value
        // 17 is element 18, and value 25 is element 26, the last.
        QCOMPARE(elements.size(), kMfeNetworkValueCount + 1);
        QCOMPARE(elements.at(16), qMakePair(QString("codigo"), QString("chave-%1<&>").arg(i)));
        // The priority is the list's index plus one, so the four documents carry 1 to 4.
        QCOMPARE(elements.at(17), qMakePair(QString("prioridade"), QString::number(i + 1)));
        QCOMPARE(elements.at(18).first, QString("wepAuthType"));
        QCOMPARE(elements.last(), qMakePair(QString("apn"), QString("apn%1.operadora.br").arg(i)));
    }
}

void TestNetworkDocument::valueText_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<QString>("element");

    QTest::newRow("markup characters")
        << QVariant("a&b<c>d") << false << "<codigo>a&amp;b&lt;c&gt;d</codigo>";
    // Text that already looks escaped gets no special treatment: its ampersand is escaped again,
    // so a parser returns the original "&amp;".
    QTest::newRow("entity text kept as text") << QVariant("&amp;") << false << "<codigo>&amp;amp;</codigo>";
    QTest::newRow("quotes unchanged") << QVariant("\"x'") << false << "<codigo>\"x'</codigo>";
    QTest::newRow("empty") << QVariant("") << false << "<codigo></codigo>";
    QTest::newRow("null") << QVariant() << false << "<codigo></codigo>";
    QTest::newRow("whole number") << QVariant(7.0) << false << "<codigo>7</codigo>";
    QTest::newRow("fraction") << QVariant(1.5) << false << "<codigo>1.5</codigo>";
    QTest::newRow("integer") << QVariant(-12) << true << "<codigo>-12</codigo>";
    // These three control characters are legal in XML and pass unchanged; refused_data() has
    // others that are not.
    QTest::newRow("tab, line feed, return")
        << QVariant("a\tb\nc\rd") << false << "<codigo>a\tb\nc\rd</codigo>";
    // The emoji is a surrogate pair in a QString. A complete pair passes, whereas either half
    // alone is refused.
    QTest::newRow("outside Latin-1") << QVariant(QString::fromUtf8("sé€😀")) << true
                                     << QString::fromUtf8("<codigo>sé€😀</codigo>");
    QTest::newRow("bar on SAT") << QVariant("a|b") << false << "<codigo>a|b</codigo>";
    // Only the unbroken, upper-case "EOM" is refused, so neither the split letters nor "eom"
    // count.
    QTest::newRow("EO and M apart") << QVariant("EO M eom") << false << "<codigo>EO M eom</codigo>";
}

void TestNetworkDocument::valueText()
{
    QFETCH(QVariant, value);
    QFETCH(bool, mfe);
    QFETCH(QString, element);

    // The list has 26 values, enough for either device. With mfe false, those after position 16
    // are not written.
    QVariantList list = mfeList(2);
    list[16] = value;
    QString document;
    QVERIFY(buildNetworkXml(list, 2, mfe, document));
    // Checking the neighbours too pins the element's place: seg comes from position 15, and what
    // follows is either the end of the document or prioridade, which is 3 for index 2.
    QVERIFY2(document.contains("<seg>WPA-PERSONAL</seg>" + element + (mfe ? "<prioridade>3<" : "</config>")),
             qPrintable(document));
}

void TestNetworkDocument::refused_data()
{
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<int>("list");     // which of the four lists is bad
    QTest::addColumn<int>("length");   // its length
    QTest::addColumn<int>("position"); // the bad value's position, -1 for none
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("logged");

    const QString shortList = "list %1 holds %2 values, %3 needed";
    QTest::newRow("SAT list of 16") << false << 0 << 16 << -1 << "" << shortList.arg(0).arg(16).arg(17);
    QTest::newRow("SAT empty list") << false << 0 << 0 << -1 << "" << shortList.arg(0).arg(0).arg(17);
    // 17 values would do for a SAT but are too few for an MF-e, so the needed length depends on
    // the device.
    QTest::newRow("MF-e list of 17") << true << 2 << 17 << -1 << "" << shortList.arg(2).arg(17).arg(26);
    QTest::newRow("MF-e last list of 25") << true << 3 << 25 << -1 << "" << shortList.arg(3).arg(25).arg(26);
    QTest::newRow("bar on MF-e") << true << 1 << 26 << 20 << "ab|cd"
                                 << "value 20 of list 1 holds \"|\"";
    // The marker is found anywhere inside a value, not only when it is the whole value.
    QTest::newRow("EOM") << false << 0 << 17 << 16 << "xEOMx"
                         << "value 16 of list 0 holds \"EOM\"";
    // The last value of the last list, so the check has to run through all four lists.
    QTest::newRow("EOM on MF-e") << true << 3 << 26 << 25 << "EOM"
                                 << "value 25 of list 3 holds \"EOM\"";
    const QString forbidden = "value %1 of list %2 holds a character an XML document cannot carry";
    // The NUL is added as a QChar because a string literal would end at it.
    QTest::newRow("NUL") << false << 0 << 17 << 9 << QString("ab") + QChar(0) + "c"
                         << forbidden.arg(9).arg(0);
    QTest::newRow("U+0001") << false << 0 << 17 << 0 << QString("\x01") << forbidden.arg(0).arg(0);
    QTest::newRow("vertical tab") << true << 0 << 26 << 12 << QString("a\x0b") << forbidden.arg(12).arg(0);
    QTest::newRow("U+001F") << false << 0 << 17 << 16 << QString("\x1f") << forbidden.arg(16).arg(0);
    QTest::newRow("U+FFFE") << false << 0 << 17 << 16 << QString(QChar(0xFFFE)) << forbidden.arg(16).arg(0);
    QTest::newRow("lone high surrogate")
        << false << 0 << 17 << 16 << QString(QChar(0xD800)) + "x" << forbidden.arg(16).arg(0);
    QTest::newRow("lone low surrogate")
        << true << 2 << 26 << 3 << QString(QChar(0xDC00)) << forbidden.arg(3).arg(2);
}

// The last check looks for the value only if it is longer than two characters and the expected
// text does not contain it. "ab|cd" and "xEOMx" are looked for; "EOM" is not, since the message
// itself names it.
void TestNetworkDocument::refused()
{
    QFETCH(bool, mfe);
    QFETCH(int, list);
    QFETCH(int, length);
    QFETCH(int, position);
    QFETCH(QString, value);
    QFETCH(QString, logged);

    QVariantList lists[4] = {mfeList(0), mfeList(1), mfeList(2), mfeList(3)};
    // Cutting comes before the bad value is set, so a row's position must be below its length. A
    // SAT row with length 17 can use positions 0 to 16.
    while (lists[list].size() > length)
        lists[list].removeLast();
    if (position >= 0)
        lists[list][position] = value;

    // A refusal must leave the output as it was, even when the bad value sits in the last list.
    QString text = "untouched";
    QVERIFY(!buildNetworkMessage(lists, mfe, text));
    QCOMPARE(text, QString("untouched"));
    const QStringList errors = traykit::logMessages("[ERR]");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Network configuration not sent: "), qPrintable(errors.first()));
    QVERIFY2(errors.first().contains(logged), qPrintable(errors.first()));
    // The value itself (often a key or a password) never reaches the log.
    if (value.size() > 2 && !logged.contains(value))
        QVERIFY(!errors.first().contains(value));
}

QTEST_GUILESS_MAIN(TestNetworkDocument)
#include "tst_networkdocument.moc"
