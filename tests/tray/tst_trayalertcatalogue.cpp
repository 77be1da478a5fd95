// The tray's alert catalogue against its golden copy (tests/data/tray/), the
// title table and its lookup, the definition chosen per alert code, and the
// alert record's travel through a queued signal.
#include "testkit.h"
#include "trayalertcatalogue.h"

#include <QSignalSpy>
#include <QtTest>

using namespace quillmark;

namespace {

// The golden file's lines without the comment line.
QStringList goldenLines(const QString& name)
{
    QStringList lines;
    const QStringList all = QString::fromUtf8(testkit::testData(name)).split(QLatin1Char('\n'));
    for (const QString& line : all) {
        // Dropping empty lines also removes the one that split leaves after a final newline. A
        // definition or title line begins with its number, so the '#' test cannot swallow one.
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            lines << line;
    }
    return lines;
}

// One definition in the golden file's layout.
QString goldenLine(const ErrMessage& d)
{
    // The order here must match the file's columns. flagB, paintTarget, timeText and params are
    // not part of the layout, so a change in them goes unnoticed here; definitionsStartClean()
    // checks those.
    return QStringList{QString::number(d.type),
                       d.title,
                       d.text,
                       d.tableText,
                       d.shortText,
                       d.paintFunction,
                       d.restoreFunction,
                       QString::number(d.paintIndex),
                       QString::number(d.icon),
                       QString::number(d.balloonMs),
                       QString::number(d.level),
                       QString::number(d.priority),
                       QString::number(d.tableCategory),
                       d.flagA ? "true" : "false",
                       d.adviceMap.values().join(" | ")}
        .join(QLatin1Char('\t'));
}

// The sender of a queued copy.
class Sender : public QObject {
    Q_OBJECT
signals:
    // The message is passed by value, and a queued connection stores a copy of it until the
    // receiver's event loop delivers it.
    void alert(quillmark::ErrMessage message);
};

} // namespace

class TestAlertCatalogue : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests, which then share one global catalogue. A test that edits an
    // entry has to rebuild the catalogue afterwards, as queuedCopyIsIndependent() does.
    void initTestCase() { initAlertCatalogue(); }

    void definitionsMatchGolden();
    void titlesMatchGolden();
    void definitionsStartClean();
    void adviceKeysCountFromOne();
    void alertTitle_data();
    void alertTitle();
    void definitionPerCode_data();
    void definitionPerCode();
    void buildingTwiceChangesNothing();
    void queuedCopyIsIndependent();
};

void TestAlertCatalogue::definitionsMatchGolden()
{
    const QStringList golden = goldenLines("tray/alert-catalogue.tsv");
    // Checked before the loop because golden.at(i) needs a line for each index; a mismatch ends
    // the test here.
    QCOMPARE(golden.size(), kAlertDefinitionCount);
    // Definitions are matched by position, so reordering the catalogue fails even if the contents
    // stay the same.
    for (int i = 0; i < kAlertDefinitionCount; ++i)
        QCOMPARE(goldenLine(alertCatalogue[size_t(i)]), golden.at(i));
}

void TestAlertCatalogue::titlesMatchGolden()
{
    QStringList actual;
    for (auto it = alertTitles.cbegin(); it != alertTitles.cend(); ++it)
        actual << QString::number(it.key()) + '\t' + it.value();
    // Comparing the whole lists catches missing and extra titles as well as changed ones, and
    // requires the file to follow the table's iteration order.
    QCOMPARE(actual, goldenLines("tray/alert-titles.tsv"));
}

void TestAlertCatalogue::definitionsStartClean()
{
    for (const ErrMessage& d : alertCatalogue) {
        QVERIFY(d.flagB);
        QCOMPARE(d.paintTarget, nullptr);
        QVERIFY(d.timeText.isEmpty());
        QVERIFY(d.params.isEmpty());
    }
    // Building the definitions must leave no advice lines behind in the scratch list.
    QVERIFY(adviceScratchLines().isEmpty());
}

void TestAlertCatalogue::adviceKeysCountFromOne()
{
    for (const ErrMessage& d : alertCatalogue) {
        QStringList expected;
        for (int i = 1; i <= d.adviceMap.size(); ++i)
            expected << QString::number(i);
        // List comparison is sensitive to order. String keys sorted as text come out in counting
        // order up to nine entries, since "10" sorts before "2".
        QCOMPARE(d.adviceMap.keys(), expected);
    }
    QCOMPARE(alertDefinition(2)->adviceMap.keys(), (QStringList{"1", "2", "3", "4"}));
}

void TestAlertCatalogue::alertTitle_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("title");
    QTest::newRow("11, the number of unknown texts") << 11 << QString::fromUtf8("Atenção");
    QTest::newRow("21, a recovery text") << 21 << QString::fromUtf8("Atenção");
    QTest::newRow("-1") << -1 << QString::fromUtf8("Atenção");
    // Key 0 shares the title of key 8, although alertDefinition() has no entry for 0.
    QTest::newRow("0 as 8") << 0 << QString::fromUtf8("SAT não comunica com a SEFAZ há muito tempo");
    QTest::newRow("8") << 8 << QString::fromUtf8("SAT não comunica com a SEFAZ há muito tempo");
    QTest::newRow("10, the tray's own wording") << 10 << QString::fromUtf8("Quillmark não consegue ler SAT");
    QTest::newRow("15, an operation state") << 15 << QString::fromUtf8("Bloqueado pela Sefaz");
    QTest::newRow("38, the last key") << 38 << QString::fromUtf8("Quillmark não consegue ler MFE");
    // One past the last key, so the lookup falls back to the general title, as it does for 11, 21
    // and -1.
    QTest::newRow("39") << 39 << QString::fromUtf8("Atenção");
}

void TestAlertCatalogue::alertTitle()
{
    QFETCH(int, key);
    QFETCH(QString, title);
    // The namespace is needed: inside this class the plain name finds the test slot, which hides
    // the function under test.
    QCOMPARE(quillmark::alertTitle(key), title);
}

void TestAlertCatalogue::definitionPerCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("balloonMs");
    QTest::newRow("1") << 1 << QString::fromUtf8("Atenção") << 2 << 7000;
    QTest::newRow("4") << 4 << QString::fromUtf8("Atenção") << 2 << 6000;
    QTest::newRow("8 is Cuidado") << 8 << QString::fromUtf8("Cuidado") << 3 << 10000;
    QTest::newRow("9") << 9 << QString::fromUtf8("Atenção") << 2 << 7;
    QTest::newRow("10") << 10 << QString::fromUtf8("Atenção") << 3 << 10000;
    QTest::newRow("11") << 11 << QString::fromUtf8("Atenção") << 3 << 10000;
    QTest::newRow("16") << 16 << QString::fromUtf8("Atenção") << 2 << 7;
}

void TestAlertCatalogue::definitionPerCode()
{
    QFETCH(int, code);
    QFETCH(QString, title);
    QFETCH(int, icon);
    QFETCH(int, balloonMs);
    const ErrMessage* d = alertDefinition(code);
    // The lookup returns null for an unknown code, so this must come before the pointer is used.
    QVERIFY(d);
    QCOMPARE(d->type, code);
    QCOMPARE(d->title, title);
    QCOMPARE(d->icon, icon);
    QCOMPARE(d->balloonMs, balloonMs);
    // Unknown codes give null, not a fallback as with titles: 0 is not read as 8, 17 lies past the
    // last code, and -8 does not lose its sign.
    QVERIFY(!alertDefinition(0));
    QVERIFY(!alertDefinition(17));
    QVERIFY(!alertDefinition(-8));

    // The two type-8 definitions differ in the title alone.
    ErrMessage forced = alertCuponsForcedDefinition();
    QCOMPARE(forced.title, QString::fromUtf8("Forçando Envio"));
    // forced is a local copy, so giving it the other title leaves the catalogue alone. With the
    // titles equal, the two golden lines must match in the remaining columns.
    forced.title = alertDefinition(8)->title;
    QCOMPARE(goldenLine(forced), goldenLine(*alertDefinition(8)));
}

void TestAlertCatalogue::buildingTwiceChangesNothing()
{
    // Kept as text, so the rebuild cannot change it. A build that appended to the old advice would
    // lengthen this line.
    const QString before = goldenLine(alertCatalogue[5]);
    initAlertCatalogue();
    QCOMPARE(goldenLine(alertCatalogue[5]), before);
    QCOMPARE(alertTitles.size(), 27);
}

void TestAlertCatalogue::queuedCopyIsIndependent()
{
    registerErrMessageType();
    // The lookup uses the name without its namespace, although the signal spells it
    // quillmark::ErrMessage.
    QVERIFY(QMetaType::type("ErrMessage") != QMetaType::UnknownType);
    Sender sender;
    QList<ErrMessage> received;
    // Declared after the list it fills, so it is destroyed first and its connection ends while the
    // list still exists.
    QObject receiver;
    connect(
        &sender, &Sender::alert, &receiver, [&](const ErrMessage& m) { received << m; },
        Qt::QueuedConnection);

    // A reference to the live entry, not a copy, so the edits after the emit would show in the
    // received message if it shared the entry's data.
    ErrMessage& definition = *alertDefinition(4);
    definition.params.insert("INT", "2024/01/15-10:30:00");
    // Nothing is delivered yet: the two edits below happen while the copy waits in the queue.
    emit sender.alert(definition);
    definition.params.insert("INT", "changed");
    definition.shortText = "changed";
    // Runs the event loop until the queued call arrives, or fails after the timeout.
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.first().params.value("INT").toString(), QStringLiteral("2024/01/15-10:30:00"));
    QCOMPARE(received.first().shortText, QStringLiteral("Pouca bateria"));
    // Rebuilds the shared catalogue after the edits to definition 4.
    initAlertCatalogue();
}

// Queued delivery needs an application object, which this main creates without requiring a
// display.
QTEST_GUILESS_MAIN(TestAlertCatalogue)
#include "tst_trayalertcatalogue.moc"
