/*
 * Drives XMLParser with small documents held in data tables and compares the results of path
 * look-ups, sibling walks and failed parses. Path look-ups start below the root element, and the
 * tables fix which nodes may stand in front of a match. The log file is part of the expected
 * result: look-ups must add nothing to it, and a failed parse must add exactly one line. Each row
 * starts from an emptied log, so the comparisons can cover the whole file.
 */
#include "servicelog.h"
#include "testkit.h"
#include "xmlparser.h"

#include <QtTest>

using testkit::LogReader;

class TestXmlParser : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestXmlParser() : DataFolderTest(InitFilePaths) {}

private slots:
    void init();

    void valueByPath_data();
    void valueByPath();
    void badXmlEmptiesTheDocument_data();
    void badXmlEmptiesTheDocument();
    void secondParseReplacesTheFirst();
    void siblingWalk_data();
    void siblingWalk();

private:
    // Level and source are joined without a space, so an expected entry reads "[ERR]Xmlparser "
    // followed by the message.
    QStringList logLines() const
    {
        QStringList out;
        const LogReader reader(logFilePath);
        for (const testkit::LogLine& line : reader.lines())
            out.append(line.level + line.source + QLatin1Char(' ') + line.message);
        return out;
    }
};

// Qt Test calls this before every data row, not just once per test function, so a log line found
// in one row cannot stem from an earlier one.
void TestXmlParser::init()
{
    DataFolderTest::init();
    resetLog();
    QFile::remove(logFilePath);
}

void TestXmlParser::valueByPath_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("value");

    const QString nested = "<r><a><b>x</b></a></r>";
    QTest::newRow("nested path") << nested << "a.b" << true << "x";
    QTest::newRow("blanks around path and steps") << nested << "  a .\tb  " << true << "x";
    // The search starts at the children of the root, so this looks for an r inside r and finds
    // none.
    QTest::newRow("first step names the root") << nested << "r.a.b" << false << "";
    QTest::newRow("empty step") << nested << "a..b" << false << "";
    QTest::newRow("empty path") << nested << "" << false << "";
    QTest::newRow("names are case-sensitive") << nested << "A.b" << false << "";
    // Found with an empty value: the first child of a is an element, not text. The return value
    // alone tells this apart from a missing element.
    QTest::newRow("stops at the element") << nested << "a" << true << "";
    QTest::newRow("prefix is part of the name") << "<s:E xmlns:s='u'><s:Body><x>1</x></s:Body></s:E>"
                                                << "s:Body.x" << true << "1";
    QTest::newRow("prefix cannot be left out") << "<s:E xmlns:s='u'><s:Body><x>1</x></s:Body></s:E>"
                                               << "Body.x" << false << "";
    QTest::newRow("later element child") << "<r><x/><a>1</a></r>"
                                         << "a" << true << "1";
    // Other elements in front of a match are skipped, as the row above shows, but a comment or
    // text as the first node makes the look-up fail.
    QTest::newRow("comment before it") << "<r><!-- c --><a>1</a></r>"
                                       << "a" << false << "";
    QTest::newRow("text before it") << "<r>t<a>1</a></r>"
                                    << "a" << false << "";
    // Unlike the text in the row above, white space alone between tags does not block the descent.
    QTest::newRow("white space between tags") << "<r>\n  <a>\n\t<b>1</b>\n</a>\n</r>"
                                              << "a.b" << true << "1";
    QTest::newRow("CDATA as written") << "<r><a><![CDATA[<b x='1'>&amp;</b>]]></a></r>"
                                      << "a" << true << "<b x='1'>&amp;</b>";
    QTest::newRow("entities resolved") << "<r><a>x &amp; y &lt;&#233;</a></r>"
                                       << "a" << true << QString::fromUtf8("x & y <\xc3\xa9");
    QTest::newRow("text kept untrimmed") << "<r><a>  x\n </a></r>"
                                         << "a" << true << "  x\n ";
    QTest::newRow("UTF-8 text and name")
        << QString::fromUtf8("<r><a\xc3\xa7\xc3\xa3o>n\xc3\xa3o</a\xc3\xa7\xc3\xa3o></r>")
        << QString::fromUtf8("a\xc3\xa7\xc3\xa3o") << true << QString::fromUtf8("n\xc3\xa3o");
    // Text counts only when it is the first child, so tail is not returned.
    QTest::newRow("element first, text after") << "<r><a><b>1</b>tail</a></r>"
                                               << "a" << true << "";
}

void TestXmlParser::valueByPath()
{
    QFETCH(QString, xml);
    QFETCH(QString, path);
    QFETCH(bool, found);
    QFETCH(QString, value);

    XMLParser parser;
    QVERIFY(parser.parse(xml));
    QCOMPARE(parser.elementByPath(path) != nullptr, found);
    // The old content makes the rows that find nothing prove that a failed look-up clears the
    // output, since they expect an empty value.
    QString out = QStringLiteral("stale");
    QCOMPARE(parser.valueByPath(path, out), found);
    QCOMPARE(out, value);
    QCOMPARE(logLines(), QStringList()); // look-ups never log
}

void TestXmlParser::badXmlEmptiesTheDocument_data()
{
    QTest::addColumn<QString>("xml");
    QTest::newRow("empty") << "";
    QTest::newRow("not XML") << "Nenhum erro";
    QTest::newRow("unclosed") << "<r><a>1</a>";
    QTest::newRow("mismatched") << "<r><a>1</b></r>";
    QTest::newRow("attribute without quotes") << "<r a=1/>";
}

void TestXmlParser::badXmlEmptiesTheDocument()
{
    QFETCH(QString, xml);
    XMLParser parser;
    // A good document goes in first, so the checks below show that a failed parse drops it and
    // does not leave it readable. This parse must log nothing, as the log is then expected to hold
    // one line.
    QVERIFY(parser.parse("<r><a>1</a></r>"));
    QVERIFY(!parser.parse(xml));
    QCOMPARE(logLines(), QStringList{"[ERR]Xmlparser XMLParser error: Failed to parse XML!"});
    QVERIFY(!parser.rootElement());
    QString out;
    QVERIFY(!parser.valueByPath("a", out));
}

void TestXmlParser::secondParseReplacesTheFirst()
{
    XMLParser parser;
    QVERIFY(parser.parse("<r><a>1</a></r>"));
    QVERIFY(parser.parse("<q><b>2</b></q>"));
    QString out;
    QVERIFY(!parser.valueByPath("a", out));
    QVERIFY(parser.valueByPath("b", out));
    QCOMPARE(out, QString("2"));
    // The first child of the root is the element b, so the root itself has no text; the 2 inside b
    // is not gathered up.
    QCOMPARE(XMLParser::elementText(parser.rootElement()), QString());
}

void TestXmlParser::siblingWalk_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("texts");

    // The walk passes over d and goes on: 1, 2, then 3.
    QTest::newRow("others between") << "<r><c>1</c><c>2</c><d>x</d><c>3</c></r>"
                                    << "c" << QStringList{"1", "2", "3"};
    QTest::newRow("name trimmed") << "<r><d/><c>1</c><c>2</c></r>"
                                  << " c\n"
                                  << QStringList{"1", "2"};
    // A comment between siblings stops the walk, so the second c is never reached, whereas another
    // element in between would be skipped.
    QTest::newRow("comment ends it") << "<r><c>1</c><!-- x --><c>2</c></r>"
                                     << "c" << QStringList{"1"};
    QTest::newRow("text ends it") << "<r><c>1</c>x<c>2</c></r>"
                                  << "c" << QStringList{"1"};
    QTest::newRow("none") << "<r><d>1</d></r>"
                          << "c" << QStringList();
    // The name trims to nothing, which matches no element instead of matching every one.
    QTest::newRow("empty name") << "<r><c>1</c></r>"
                                << " " << QStringList();
}

void TestXmlParser::siblingWalk()
{
    QFETCH(QString, xml);
    QFETCH(QString, name);
    QFETCH(QStringList, texts);

    XMLParser parser;
    QVERIFY(parser.parse(xml));
    QStringList seen;
    // The same untrimmed name goes to both calls, so each has to trim it for the " c\n" row to
    // pass.
    for (tinyxml2::XMLElement* e = XMLParser::firstChildNamed(parser.rootElement(), name); e;
         e = XMLParser::nextSiblingNamed(e, name))
        seen.append(XMLParser::elementText(e));
    QCOMPARE(seen, texts);
}

QTEST_GUILESS_MAIN(TestXmlParser)
#include "tst_xmlparser.moc"
