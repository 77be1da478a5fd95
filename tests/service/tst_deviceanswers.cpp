// Status answers shaped like those of real units, from the simulated device
// through the monitor and the local link to a tray-side client: every good read
// reaches the client as message 12 with its values read as the device meant them.
#include "linkclient.h"
#include "messageid.h"
#include "monitortest.h"
#include "satmanager.h"
#include "satsimulator.h"
#include "servermanager.h"
#include "statussnapshot.h"

#include <QJsonArray>

#include <memory>

using monitortest::setConfig;
using testkit::LinkClient;
using testkit::SatSimulator;
using testkit::StatusAnswer;

namespace {

constexpr int kStatus = toInt(MessageId::ReadSatData);
constexpr int kFailed = toInt(MessageId::FailedToReadSat);

int idOf(const QString& message)
{
    // A message is its number, a bar and the payload: "12|{...}" gives 12. Text that doesn't start
    // with a number gives 0, which is neither of the two ids above.
    return message.section(QLatin1Char('|'), 0, 0).toInt();
}

// The healthy answer's bytes with some fields replaced by raw bytes, as they are.
QByteArray withFields(std::initializer_list<std::pair<int, QByteArray>> replacements)
{
    // Works on bytes, not on QString, so that a lone byte such as 0xE7 gets to the device answer
    // unchanged. split() keeps empty fields, so list index and field number agree; a field number
    // has to lie within the healthy answer.
    QList<QByteArray> fields = monitortest::healthy().text().toUtf8().split('|');
    for (const auto& replacement : replacements)
        fields[replacement.first] = replacement.second;
    return fields.join('|');
}

QByteArray withField(int field, const QByteArray& raw)
{
    return withFields({{field, raw}});
}

// The value at a "/"-separated path of the status message; "MGS" is the
// SEFAZ notice of whichever raised alert carries one.
QJsonValue valueAt(const QJsonObject& message, const QString& path)
{
    if (path == QLatin1String("MGS")) {
        const QJsonObject errors = message.value(QStringLiteral("ERS")).toObject();
        for (auto it = errors.begin(); it != errors.end(); ++it) {
            // toObject() on a value of another kind gives an empty object, so an alert without
            // "INN" ends as undefined and the search goes on.
            const QJsonValue notice =
                it.value().toObject().value(QStringLiteral("INN")).toObject().value(path);
            if (!notice.isUndefined())
                return notice;
        }
        return QJsonValue(QJsonValue::Undefined);
    }
    QJsonValue value = message;
    // A step that doesn't exist gives undefined, and so do the steps after it. The caller thus
    // gets undefined for a wrong path, not a crash.
    for (const QString& step : path.split(QLatin1Char('/')))
        value = value.toObject().value(step);
    return value;
}

} // namespace

// The object with every "CodigoAtivacao" and "CAT" text made empty, at any depth.
static QJsonObject withoutActivationCode(QJsonObject object)
{
    // The object is passed by value, so writing through the iterator leaves the caller's object as
    // it was. Nested objects are replaced by their changed copies; values under these keys that
    // are no text stay as they are.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isObject())
            it.value() = withoutActivationCode(it.value().toObject());
        else if ((it.key() == QLatin1String("CodigoAtivacao") || it.key() == QLatin1String("CAT")) &&
                 it.value().isString())
            it.value() = QString();
    }
    return object;
}

// Qt Test runs init() and cleanup() around every data row, so each answer meets a new device and a
// new link. The answer is scripted into m_device, read by a SatManager local to the test, passed
// by signal to m_link and received by a LinkClient.
class TestDeviceAnswers : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestDeviceAnswers() : DataFolderTest(EnterFolder) {}

private slots:
    void init()
    {
        DataFolderTest::init();
        monitortest::prepareProcess();
        setConfig(&ServiceConfigRecord::UserBound, 1);
        setConfig(&ServiceConfigRecord::AlertSEFAZMessageActive, 1);
        {
            // The configuration is changed under its mutex, and the block lets go of it before the
            // link is started.
            QMutexLocker locker(&configSaveMutex);
            ServiceConfig.cnpjValid = true;
        }
        m_device = std::make_unique<SatSimulator>();
        m_device->setActivationCode(monitortest::kActivationCode);
        m_link = std::make_unique<ServerManager>();
        // A client can connect only once the link has published its port, so init() waits for
        // that. If the wait fails, Qt Test doesn't run the test body for this row.
        m_link->runManager();
        QVERIFY(
            QTest::qWaitFor([] { return LinkClient::publishedPort() > 0; }, testkit::scaledTimeout(5000)));
    }
    void cleanup()
    {
        // Taken down in the reverse order of init(): the link, then the device, and the base class
        // last.
        m_link.reset();
        m_device.reset();
        DataFolderTest::cleanup();
    }

    void statusAnswer_data();
    void statusAnswer();

private:
    std::unique_ptr<SatSimulator> m_device;
    std::unique_ptr<ServerManager> m_link;
};

void TestDeviceAnswers::statusAnswer_data()
{
    QTest::addColumn<QByteArray>("answer"); // the bytes the device library hands over
    QTest::addColumn<int>("id");            // 12 for a good read, 13 for a failed one
    QTest::addColumn<QVariantMap>("expected");

    using F = StatusAnswer;
    // Short names for paths that many rows check: operation state, LED bits, link status and
    // network type.
    const QString sst = QStringLiteral("STT/STA/SST");
    const QString led = QStringLiteral("STT/STA/LED");
    const QString link = QStringLiteral("STT/NNK/STT");
    const QString dhc = QStringLiteral("STT/NNK/DHC");

    // Texts holding the link's frame end.
    QTest::newRow("SEFAZ notice holding EOM") << withField(F::SefazMessage, "GEOMETRIA: EOM") << kStatus
                                              << QVariantMap{{"MGS", "GEOMETRIA: EOM"}, {sst, 14}};
    // Here the three letters end the value, where the row above has them in the middle of a word.
    QTest::newRow("device text holding EOM")
        << withField(F::LanType, "GEOM") << kStatus << QVariantMap{{dhc, "GEOM"}};

    // Numbers and enumerated values padded with blanks.
    QTest::newRow("operation state with leading blank")
        << withField(F::OperationState, " 1") << kStatus
        << QVariantMap{{sst, 15}, {led, 1 + 4 + 16 + 256 + 2048}};
    // State 1 gives 15 and state 3 gives 17, while the healthy answer gives 14. A padded number
    // that failed to parse would not reach these values.
    QTest::newRow("operation state with line end")
        << withField(F::OperationState, "3\r\n") << kStatus << QVariantMap{{sst, 17}};
    // With the network down the LED sum falls from the healthy 2070 (2 + 4 + 16 + 2048) to 6, so
    // 16 and 2048 go out.
    QTest::newRow("link status with trailing blank")
        << withField(F::LanStatus, "NAO_CONECTADO ") << kStatus << QVariantMap{{link, 20}, {led, 2 + 4}};
    // Blanks go from the ends only; the one inside "112 MB" stays.
    QTest::newRow("battery and memory padded")
        << withFields({{F::BatteryLevel, " MEDIO "}, {F::MemoryUsed, "112 MB\t"}}) << kStatus
        << QVariantMap{{"STT/ITN/BTL", "MEDIO"}, {"STT/ITN/MMU", "112 MB"}};

    // Texts in the ANSI code page, and the same in UTF-8.
    QTest::newRow("windows-1252 texts") << withFields({{F::SefazMessage, "Aten\xe7\xe3o: \x93"
                                                                         "certificado\x94"},
                                                       {F::LanType, "EST\xc1TICO"}})
                                        << kStatus
                                        << QVariantMap{{"MGS", QString::fromUtf8("Atenção: “certificado”")},
                                                       {dhc, QString::fromUtf8("ESTÁTICO")}};
    // Read as windows-1252, the bytes C3 A7 would become two characters instead of one ç. The
    // expected text shows that valid UTF-8 is read as UTF-8.
    QTest::newRow("UTF-8 texts") << withFields({{F::SefazMessage, "Aten\xc3\xa7\xc3\xa3o"},
                                                {F::LanType, "EST\xc3\x81TICO"}})
                                 << kStatus
                                 << QVariantMap{{"MGS", QString::fromUtf8("Atenção")},
                                                {dhc, QString::fromUtf8("ESTÁTICO")}};

    // Receipt keys in their receipt form.
    const QByteArray first = "CFe" + testkit::accessKey(120).toLatin1();
    // The count of pending receipts includes both ends: 120 to 125 is 125 - 120 + 1 = 6. The
    // prefix must not disturb that, and the key is shown with it.
    const QByteArray last = "CFe" + testkit::accessKey(125).toLatin1();
    QTest::newRow("list keys with CFe prefix")
        << withFields({{F::ListFirst, first}, {F::ListLast, last}}) << kStatus
        << QVariantMap{{"STT/STA/CPS", 6}, {"STT/FSC/LTI", QString::fromLatin1(first)}};

    // Certificate dates with a time.
    QTest::newRow("certificate dates with time")
        << withFields({{F::CertIssued, "20230301101500"}, {F::CertExpiry, "20280301235959"}}) << kStatus
        << QVariantMap{{"STT/FSC/CTE", "2023/03/01"}, {"STT/FSC/CTV", "2028/03/01"}, {led, 2070}};

    // Variants read well already.
    QTest::newRow("healthy") << monitortest::healthy().text().toUtf8() << kStatus
                             << QVariantMap{{led, 2070}, {link, 19}, {sst, 14}};
    QTest::newRow("memory 4 GB") << withField(F::MemoryTotal, "4 GB") << kStatus
                                 << QVariantMap{{"STT/ITN/MMT", "4 GB"}};
    // Memory sizes are passed on as text, with no unit added or converted.
    QTest::newRow("memory in bytes") << withField(F::MemoryTotal, "4294967296") << kStatus
                                     << QVariantMap{{"STT/ITN/MMT", "4294967296"}};
    // Free text such as the network type keeps its line feed, unlike the padded numbers and
    // enumerated values above.
    QTest::newRow("network type with line feed")
        << withField(F::LanType, "static\n") << kStatus << QVariantMap{{dhc, "static\n"}};
    QTest::newRow("firmware 0.06") << withField(F::SoftwareVersion, "0.06") << kStatus
                                   << QVariantMap{{"STT/ITN/SWV", "0.06"}};
    // "0.06" and "00.06" have to stay apart, so a version can't go through a number on its way.
    QTest::newRow("firmware 00.06") << withField(F::SoftwareVersion, "00.06") << kStatus
                                    << QVariantMap{{"STT/ITN/SWV", "00.06"}};
    QTest::newRow("firmware 01.00.00")
        << withField(F::SoftwareVersion, "01.00.00") << kStatus << QVariantMap{{"STT/ITN/SWV", "01.00.00"}};
    // An expired or unreadable certificate lights LED 0 as a blocked device would.
    QTest::newRow("empty dates") << withFields({{F::CertExpiry, ""}, {F::LastReceiptTime, ""}}) << kStatus
                                 << QVariantMap{{"STT/FSC/CTV", "    /  /"},
                                                {"STT/FSC/TTM", "    /  /  -  :  :"},
                                                {led, 2069}};
    // The digits are cut into 4, 2 and 2 without a check that they form a date. The LED sum 2069
    // is 1 + 4 + 16 + 2048: against the healthy 2070, bit 0 has taken the place of bit 1.
    QTest::newRow("zero dates") << withField(F::CertExpiry, "00000000") << kStatus
                                << QVariantMap{{"STT/FSC/CTV", "0000/00/00"}, {led, 2069}};
    // The line end comes after the last field and must spoil neither that field nor the sum.
    QTest::newRow("answer ending with a line end") << monitortest::healthy().text().toUtf8() + "\r\n"
                                                   << kStatus << QVariantMap{{sst, 14}, {led, 2070}};
    // Field numbers start at 0, so setting number 28 makes 29 fields. Extra fields at the end do
    // no harm, here or with 60.
    QTest::newRow("29 fields") << monitortest::healthy().set(28, QStringLiteral("x")).text().toUtf8()
                               << kStatus << QVariantMap{{sst, 14}};
    QTest::newRow("60 fields") << monitortest::healthy().set(59, QString()).text().toUtf8() << kStatus
                               << QVariantMap{{sst, 14}};
    // Too few fields make the whole read a failed one, even though those present are good. Failed
    // rows expect no values, because the test body stops after checking the id.
    QTest::newRow("27 fields") << monitortest::healthy().truncate(27).text().toUtf8() << kFailed
                               << QVariantMap();
    QTest::newRow("error answer") << QByteArray("{session}|10098|SAT em processamento||") << kFailed
                                  << QVariantMap();
    // The number of fields is right here, but an answer without a serial is still a failed read.
    QTest::newRow("empty serial") << withField(F::Serial, "") << kFailed << QVariantMap();
}

void TestDeviceAnswers::statusAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, id);
    QFETCH(QVariantMap, expected);

    LinkClient client;
    QVERIFY(client.connectToService());
    QVERIFY(client.waitForMessages(2)); // greeting and configuration
    // The script has to be in place before the manager starts to poll, or the device would give
    // another answer.
    m_device->scriptAnswer(QStringLiteral("ConsultarStatusOperacional"), answer);

    SatManager manager;
    // This connection is the only way from the monitor to the client in this test, so it is made
    // before the first poll.
    connect(&manager, &SatManager::request_server_write, m_link.get(), &ServerManager::write);
    manager.setupInterface();
    QVERIFY(monitortest::startAndHoldPoll(manager));
    // The clock is moved on by 61 seconds and onTimeout() called by hand, so the test needs no
    // real waiting. The timer is stopped right after, so that it starts no further poll.
    advanceTestClock(61000);
    manager.onTimeout();
    manager.statusTimer()->stop();
    monitortest::deliverAnswers(manager);

    // Looks for either id, so a read that ends the wrong way fails at once on the id and not by
    // running out of time. Until one of them arrives the text is empty.
    auto deviceMessage = [&client] {
        for (const QString& message : client.messages()) {
            if (idOf(message) == kStatus || idOf(message) == kFailed)
                return message;
        }
        return QString();
    };
    QVERIFY(QTest::qWaitFor([&] { return !deviceMessage().isEmpty(); }, testkit::scaledTimeout(5000)));
    const QString message = deviceMessage();
    QCOMPARE(idOf(message), id);
    QVERIFY(m_device->scriptLines().isEmpty()); // the device gave the scripted answer
    if (id != kStatus)
        return;

    // Takes everything after the first bar, including bars inside the payload: "12|a|b" gives
    // "a|b".
    const QString payload = message.section(QLatin1Char('|'), 1);
    QJsonParseError error;
    const QJsonObject status = QJsonDocument::fromJson(payload.toUtf8(), &error).object();
    // A payload that doesn't parse gives an empty object; checking the error first names the true
    // cause.
    QCOMPARE(error.error, QJsonParseError::NoError);
    // The link carries the very status the monitor built, which is also what it publishes, but for the
    // activation code: a connection without a password check gets it empty.
    QCOMPARE(status, withoutActivationCode(monitortest::jsonObject(manager.lastStatusJson())));
    // Bytes decoded in the wrong code page often turn into this character. The whole payload is
    // searched, so fields not listed in the row are covered too.
    QVERIFY2(!payload.contains(QChar::ReplacementCharacter), qPrintable(payload));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QJsonValue actual = valueAt(status, it.key());
        if (it.value().userType() == QMetaType::Int) {
            // toInt() on a missing value gives 0, so the kind is checked first and the path
            // reported.
            QVERIFY2(actual.isDouble(), qPrintable(it.key()));
            QCOMPARE(actual.toInt(), it.value().toInt());
        } else {
            // A missing value reads as empty text. No text expected in the table is empty, so a
            // missing one can't pass.
            QCOMPARE(actual.toString(), it.value().toString());
        }
    }
}

QTEST_GUILESS_MAIN(TestDeviceAnswers)
#include "tst_deviceanswers.moc"
