// The alert raising from the status message's alert list: which definition each
// code raises and in what order, what an entry adds to it, the time stamp, and
// lists that are short, long or malformed. Stamps use a fixed clock.
#include "alertraising.h"
#include "trayalertcatalogue.h"

#include <QJsonDocument>
#include <QtTest>

using namespace quillmark;

namespace {

// Feeds hand-written JSON to an AlertRaising and checks the messages it emits. The tests enter
// either through evaluateErrorRecords, with a whole status object, or through evaluateErrorRecord,
// with a single entry and no count. init makes a new object with its clock at kNow and gathers
// each emitted message in m_raised. The definitions behind the codes are process-wide and keep
// what the last raise wrote, so they are reset and filled again before each test.
const QDateTime kNow(QDate(2018, 10, 10), QTime(14, 0, 5));

// Text that does not parse gives an empty object, so a typing slip in a literal shows up as an
// alert not raised.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

// A status object whose "ERS" is `errors`.
QJsonObject status(const QJsonObject& errors)
{
    return QJsonObject{{"CNPJ", "12345678000190"}, {"ERS", errors}, {"STT", QJsonObject()}};
}

} // namespace

class TestAlertRaising : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup() { m_raising.reset(); }

    void raisesInListOrder_data();
    void raisesInListOrder();
    void timeText_data();
    void timeText();
    void sefazMessage_data();
    void sefazMessage();
    void blockedDeviceShowsOperationState_data();
    void blockedDeviceShowsOperationState();
    void definitionKeepsLastRaise();
    void emittedCopyIsIndependent();
    void largeCountReadsOnlyPresentEntries();

private:
    GuiConfig m_config;
    // Declared after m_config, which it goes on reading after construction, so it is destroyed
    // first.
    std::unique_ptr<AlertRaising> m_raising;
    QList<ErrMessage> m_raised;
};

void TestAlertRaising::init()
{
    // cleanup has already destroyed the previous AlertRaising, so nothing is using the catalogue
    // or m_config while they are replaced.
    alertCatalogue = {};
    alertTitles.clear();
    m_config = GuiConfig();
    m_raised.clear();
    m_raising = std::make_unique<AlertRaising>(m_config);
    m_raising->setClock([] { return kNow.toMSecsSinceEpoch(); });
    // The receiver is in the same thread, so the lambda runs during the evaluate call. m_raised is
    // complete when that call returns and the tests need no event loop.
    connect(m_raising.get(), &AlertRaising::request_popup_message, this,
            [this](const ErrMessage& message) { m_raised << message; });
    // Must come after the reset above: it fills the definitions that the codes are looked up in.
    m_raising->initAlertParameters();
}

void TestAlertRaising::raisesInListOrder_data()
{
    QTest::addColumn<QByteArray>("errors");
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<QStringList>("titles");
    const QString attention = QString::fromUtf8("Atenção");
    QTest::newRow("4 then 5") << QByteArray(R"({"CNT":2,"ER0":{"IDS":4},"ER1":{"IDS":5}})")
                              << QList<int>{4, 5} << QStringList{attention, attention};
    // A count of 2 covers ER0 and ER1, so ER2 stays unread. The codes 5 then 4 also show that the
    // order is that of the list, not of the codes.
    QTest::newRow("entry past the count ignored")
        << QByteArray(R"({"CNT":2,"ER0":{"IDS":5},"ER1":{"IDS":4},"ER2":{"IDS":3}})") << QList<int>{5, 4}
        << QStringList{attention, attention};
    // The count promises ER2, which is absent. It is skipped and no default message is raised for
    // it.
    QTest::newRow("missing entry raises nothing")
        << QByteArray(R"({"CNT":3,"ER0":{"IDS":4},"ER1":{"IDS":5}})") << QList<int>{4, 5}
        << QStringList{attention, attention};
    // The fraction is dropped, not rounded: 1.9 becomes 1, so only ER0 is read.
    QTest::newRow("count 1.9 reads as 1") << QByteArray(R"({"CNT":1.9,"ER0":{"IDS":4},"ER1":{"IDS":5}})")
                                          << QList<int>{4} << QStringList{attention};
    QTest::newRow("code 8 is Cuidado") << QByteArray(R"({"CNT":1,"ER0":{"IDS":8,"INN":{"CPS":9,"LIM":5}}})")
                                       << QList<int>{8} << QStringList{"Cuidado"};
    // Code 1 comes last on purpose: it is raised only if evaluation goes on past the five entries
    // that raise nothing.
    QTest::newRow("9, 16, 0, 17 and -4 raise nothing")
        << QByteArray(R"({"CNT":6,"ER0":{"IDS":9},"ER1":{"IDS":16},"ER2":{"IDS":0},"ER3":{"IDS":17},)"
                      R"("ER4":{"IDS":-4},"ER5":{"IDS":1}})")
        << QList<int>{1} << QStringList{attention};
    QTest::newRow("code 2.7 reads as 2")
        << QByteArray(R"({"CNT":1,"ER0":{"IDS":2.7}})") << QList<int>{2} << QStringList{attention};
    // Numbers written as text are not converted, neither here for the code nor for the count in a
    // later row.
    QTest::newRow("code as text raises nothing")
        << QByteArray(R"({"CNT":1,"ER0":{"IDS":"4"}})") << QList<int>{} << QStringList{};
    QTest::newRow("count 0") << QByteArray(R"({"CNT":0,"ER0":{"IDS":4}})") << QList<int>{} << QStringList{};
    QTest::newRow("negative count") << QByteArray(R"({"CNT":-1,"ER0":{"IDS":4}})") << QList<int>{}
                                    << QStringList{};
    QTest::newRow("count as text") << QByteArray(R"({"CNT":"1","ER0":{"IDS":4}})") << QList<int>{}
                                   << QStringList{};
    // An array in place of the entry costs only that entry; ER1 is still raised.
    QTest::newRow("entry not an object")
        << QByteArray(R"({"CNT":2,"ER0":[4],"ER1":{"IDS":7}})") << QList<int>{7} << QStringList{attention};
    // Codes 1 to 15 without 9, which has a definition but is not raised from the list. As text,
    // ER10 to ER13 sort before ER2, so taking the entries in key order would fail this row.
    QTest::newRow("every code with a definition")
        << QByteArray(R"({"CNT":14,"ER0":{"IDS":1},"ER1":{"IDS":2},"ER2":{"IDS":3},"ER3":{"IDS":4},)"
                      R"("ER4":{"IDS":5},"ER5":{"IDS":6},"ER6":{"IDS":7},"ER7":{"IDS":8},"ER8":{"IDS":10},)"
                      R"("ER9":{"IDS":11},"ER10":{"IDS":12},"ER11":{"IDS":13},"ER12":{"IDS":14},)"
                      R"("ER13":{"IDS":15}})")
        << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}
        << QStringList{attention, attention, attention, attention, attention, attention, attention,
                       "Cuidado", attention, attention, attention, attention, attention, attention};
}

void TestAlertRaising::raisesInListOrder()
{
    QFETCH(QByteArray, errors);
    QFETCH(QList<int>, types);
    QFETCH(QStringList, titles);
    m_raising->evaluateErrorRecords(status(QJsonDocument::fromJson(errors).object()));
    QList<int> raisedTypes;
    QStringList raisedTitles;
    for (const ErrMessage& message : qAsConst(m_raised)) {
        raisedTypes << message.type;
        raisedTitles << message.title;
    }
    QCOMPARE(raisedTypes, types);
    QCOMPARE(raisedTitles, titles);
}

// The stamp is the raise time, "&&", then one of three endings: the start time, nothing when a
// timed alert has no readable start, or " - " when the alert takes no start at all.
void TestAlertRaising::timeText_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("timeText");
    QTest::addColumn<QVariantMap>("params");
    QTest::newRow("code 2 with its start")
        << QByteArray(R"({"IDS":2,"INN":{"INT":"2018/10/10-13:45:00"}})")
        << "10-10-2018 14:00:05&&10-10-2018 13:45:00" << QVariantMap{{"INT", "2018/10/10-13:45:00"}};
    // The INT parameter is set even without INN, as an empty text, so a start from an earlier
    // raise cannot linger.
    QTest::newRow("code 2 without INN")
        << QByteArray(R"({"IDS":2})") << "10-10-2018 14:00:05&&" << QVariantMap{{"INT", ""}};
    // The date is in another format than "yyyy/MM/dd-hh:mm:ss", so the stamp has no start, yet the
    // parameter keeps the text as received.
    QTest::newRow("code 15, unreadable start")
        << QByteArray(R"({"IDS":15,"INN":{"INT":"10/10/2018 13:45"}})") << "10-10-2018 14:00:05&&"
        << QVariantMap{{"INT", "10/10/2018 13:45"}};
    // A number under INT counts as an empty text, unlike the unreadable text above. TME does not
    // reach the parameters.
    QTest::newRow("code 7, start not a text") << QByteArray(R"({"IDS":7,"INN":{"INT":20181010,"TME":12}})")
                                              << "10-10-2018 14:00:05&&" << QVariantMap{{"INT", ""}};
    // For codes without a start INT is ignored altogether: it changes neither the stamp nor the
    // parameters.
    QTest::newRow("code 1 takes no start") << QByteArray(R"({"IDS":1,"INN":{"INT":"2018/10/10-13:45:00"}})")
                                           << "10-10-2018 14:00:05&& - " << QVariantMap();
    QTest::newRow("code 6 takes no start")
        << QByteArray(R"({"IDS":6,"INN":{"MGS":"Aviso","INT":"2018/10/10-13:45:00"}})")
        << "10-10-2018 14:00:05&& - " << QVariantMap();
}

void TestAlertRaising::timeText()
{
    QFETCH(QByteArray, entry);
    QFETCH(QString, timeText);
    QFETCH(QVariantMap, params);
    m_raising->evaluateErrorRecord(QJsonDocument::fromJson(entry).object());
    // Checked before first(), which must not be called on an empty list.
    QCOMPARE(m_raised.size(), 1);
    QCOMPARE(m_raised.first().timeText, timeText);
    QCOMPARE(m_raised.first().params, params);
}

void TestAlertRaising::sefazMessage_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("message");
    QTest::newRow("under MGS, as the service writes it")
        << QByteArray(R"({"IDS":6,"INN":{"MGS":"Mensagem da SEFAZ: <b>teste</b>"}})")
        << "Mensagem da SEFAZ: <b>teste</b>";
    QTest::newRow("under MSG") << QByteArray(R"({"IDS":6,"INN":{"MSG":"Aviso antigo"}})") << "Aviso antigo";
    QTest::newRow("MGS wins over MSG")
        << QByteArray(R"({"IDS":6,"INN":{"MGS":"novo","MSG":"antigo"}})") << "novo";
    // A value of the wrong type counts as absent, so the fallback to MSG still applies.
    QTest::newRow("MGS not a text, MSG read")
        << QByteArray(R"({"IDS":6,"INN":{"MGS":5,"MSG":"antigo"}})") << "antigo";
    QTest::newRow("neither") << QByteArray(R"({"IDS":6})") << "";
}

void TestAlertRaising::sefazMessage()
{
    QFETCH(QByteArray, entry);
    QFETCH(QString, message);
    m_raising->evaluateErrorRecord(QJsonDocument::fromJson(entry).object());
    QCOMPARE(m_raised.size(), 1);
    // Comparing the whole map checks that the definition's own advice under "1" survives and that
    // "Mensagem" is present even when its text is empty.
    const QMap<QString, QString> expected{{"1", QString::fromUtf8("Ligue para o suporte em caso de dúvida")},
                                          {"Mensagem", message}};
    QCOMPARE(m_raised.first().adviceMap, expected);
}

void TestAlertRaising::blockedDeviceShowsOperationState_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("SAT") << 10 << QString::fromUtf8("Bloqueado pela Sefaz")
                         << "SAT Bloqueado\nEstado: Bloqueado pela Sefaz";
    QTest::newRow("MF-e") << 11 << QString::fromUtf8("Bloqueado Autonomamente")
                          << "MFE Bloqueado\nEstado: Bloqueado Autonomamente";
    QTest::newRow("state not known yet") << 10 << QString() << "SAT Bloqueado\nEstado: ";
}

void TestAlertRaising::blockedDeviceShowsOperationState()
{
    QFETCH(int, code);
    QFETCH(QString, state);
    QFETCH(QString, text);
    // Set after the AlertRaising was built, so the state has to be read at the time of the raise,
    // not copied at construction.
    m_config.operationState = state;
    // In these entries MSG is a number and must leave the text alone; the state shown comes from
    // the configuration.
    QJsonObject entry{{"IDS", code}, {"INN", QJsonObject{{"INT", "2018/10/10-13:45:00"}, {"MSG", 15}}}};
    m_raising->evaluateErrorRecord(entry);
    QCOMPARE(m_raised.size(), 1);
    QCOMPARE(m_raised.first().text, text);
    QCOMPARE(m_raised.first().timeText, QStringLiteral("10-10-2018 14:00:05&&10-10-2018 13:45:00"));
}

// A raise writes into the shared definition. The second one, a minute later and without a start,
// must clear the 13:45:00 left by the first, leaving "10-10-2018 14:01:05&&".
void TestAlertRaising::definitionKeepsLastRaise()
{
    m_raising->evaluateErrorRecord(json(R"({"IDS":3,"INN":{"INT":"2018/10/10-13:45:00"}})"));
    m_raising->setClock([] { return kNow.addSecs(60).toMSecsSinceEpoch(); });
    m_raising->evaluateErrorRecord(json(R"({"IDS":3})"));
    QCOMPARE(alertDefinition(3)->timeText, QStringLiteral("10-10-2018 14:01:05&&"));
    QCOMPARE(alertDefinition(3)->params.value("INT").toString(), QString());
    // The read-failure alerts raised by the status view never carry a start.
    m_raising->raiseAlert(*alertDefinition(9));
    QCOMPARE(m_raised.last().timeText, QStringLiteral("10-10-2018 14:01:05&& - "));
    QCOMPARE(m_raised.last().type, 9);
}

// Both raises write to definition 6. The first message must still say "primeira" afterwards, while
// the definition holds the later text.
void TestAlertRaising::emittedCopyIsIndependent()
{
    m_raising->evaluateErrorRecord(json(R"({"IDS":6,"INN":{"MGS":"primeira"}})"));
    m_raising->evaluateErrorRecord(json(R"({"IDS":6,"INN":{"MGS":"segunda"}})"));
    QCOMPARE(m_raised.size(), 2);
    QCOMPARE(m_raised.at(0).adviceMap.value("Mensagem"), QStringLiteral("primeira"));
    QCOMPARE(m_raised.at(1).adviceMap.value("Mensagem"), QStringLiteral("segunda"));
    QCOMPARE(alertDefinition(6)->adviceMap.value("Mensagem"), QStringLiteral("segunda"));
}

void TestAlertRaising::largeCountReadsOnlyPresentEntries()
{
    // Entries are found by their index whatever the count says; the count still bounds them.
    m_raising->evaluateErrorRecords(status(json(
        R"({"CNT":2147483647,"ER7":{"IDS":5},"ER01":{"IDS":2},"ER3":{"IDS":4},"ERX":{"IDS":3},"ER-1":{"IDS":1}})")));
    QCOMPARE(m_raised.size(), 2);
    QCOMPARE(m_raised.at(0).type, 4);
    QCOMPARE(m_raised.at(1).type, 5);
    m_raised.clear();
    // A count far beyond the int range still acts as a large bound and does not turn into zero.
    m_raising->evaluateErrorRecords(status(json(R"({"CNT":1e300,"ER0":{"IDS":4}})")));
    QCOMPARE(m_raised.size(), 1);
    m_raised.clear();
    // A count of 5 covers indexes 0 to 4: ER4 is the last one read and ER5 falls outside.
    m_raising->evaluateErrorRecords(status(json(R"({"CNT":5,"ER4":{"IDS":4},"ER5":{"IDS":5}})")));
    QCOMPARE(m_raised.size(), 1);
    m_raised.clear();
    // An "ERS" of the wrong type and a missing one both act as an empty list.
    m_raising->evaluateErrorRecords(QJsonObject{{"ERS", "not an object"}});
    m_raising->evaluateErrorRecords(QJsonObject());
    QVERIFY(m_raised.isEmpty());
}

QTEST_GUILESS_MAIN(TestAlertRaising)
#include "tst_alertraising.moc"
