// The link's frame codec: cutting on raw bytes whatever the reads look like, the
// cap on unframed bytes, and the texts it refuses to send.
#include "framecodec.h"
#include "messageid.h"

#include <QtTest>

namespace {

// Feeds `parts` one after another and collects every message cut.
QStringList cut(FrameCodec& codec, const QList<QByteArray>& parts)
{
    // The codec belongs to the caller, so a partial frame left by the last part stays in it, and a
    // later call goes on from there or reads pendingBytes().
    QStringList messages;
    for (const QByteArray& part : parts) {
        codec.append(part);
        QString text;
        // One read can complete several frames, so the codec is drained before the next append;
        // taking one message per part would leave finished frames behind and spoil the
        // pendingBytes() checks.
        while (codec.takeMessage(text))
            messages << text;
    }
    return messages;
}

} // namespace

class TestFrameCodec : public QObject {
    Q_OBJECT

private slots:
    // QTest pairs slots by name: the rows of cutsStreams_data() are built first, then
    // cutsStreams() runs once per row. Renaming one slot without the other breaks the pair.
    void cutsStreams_data();
    void cutsStreams();
    void cutsAtEverySplitPosition();
    void survivesByteByByteFeeding();
    void capsUnframedBytes_data();
    void capsUnframedBytes();
    void completeFramesDoNotCountTowardsTheCap();
    void clearDropsAPartialFrame();
    void encodes_data();
    void encodes();
    void parsesMessageTexts_data();
    void parsesMessageTexts();
};

void TestFrameCodec::cutsStreams_data()
{
    // Column names and types must match the QFETCH lines of the test slot, which look them up by
    // name at run time.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("pending");

    QTest::newRow("two frames in one read")
        << QByteArray("SOM5|senhaEOMSOM9| EOM") << QStringList{"5|senha", "9| "} << 0;
    QTest::newRow("bytes before the first SOM dropped with the frame")
        << QByteArray("GET / HTTP/1.1\r\n\r\nSOM4| EOM") << QStringList{"4| "} << 0;
    QTest::newRow("bytes between frames skipped")
        << QByteArray("SOM1|aEOMxyzSOM2|bEOM") << QStringList{"1|a", "2|b"} << 0;
    QTest::newRow("empty frame") << QByteArray("SOMEOM") << QStringList{""} << 0;
    // Once a frame is open only EOM ends it; a second SOM neither restarts nor splits it.
    QTest::newRow("SOM inside a frame is text") << QByteArray("SOM1|aSOMbEOM") << QStringList{"1|aSOMb"} << 0;
    QTest::newRow("lower-case markers are text")
        << QByteArray("SOM1|som eomEOM") << QStringList{"1|som eom"} << 0;
    // The count includes the opening marker: "SOM2|b" is 6 bytes.
    QTest::newRow("incomplete frame kept") << QByteArray("SOM1|aEOMSOM2|b") << QStringList{"1|a"} << 6;
    // A false start must not swallow the real marker: in "EOEEOM" the first "EO" fails at the next
    // E, the text keeps "EOE", and the following EOM closes the frame.
    QTest::newRow("markers behind partial ones")
        << QByteArray("SSOSOM1|EOEEOMSOSOM2|SOEOM") << QStringList{"1|EOE", "2|SO"} << 0;
    QTest::newRow("EOM before any SOM is not a frame")
        << QByteArray("EOMSOM3|xEOM") << QStringList{"3|x"} << 0;
    QTest::newRow("multi-byte UTF-8")
        << QString("SOM89|ção € 😀EOM").toUtf8() << QStringList{QString("89|ção € 😀")} << 0;
    // Each mark is the three bytes EF BB BF and must come out as one U+FEFF, so a decoder that
    // strips a leading mark fails here. The S after the last escape also ends it; a hexadecimal
    // digit there would be read as part of the escape.
    QTest::newRow("leading byte-order marks are text") << QByteArray("SOM\xef\xbb\xbf\xef\xbb\xbfSOEOM")
                                                       << QStringList{QString(2, QChar(0xFEFF)) + "SO"} << 0;
}

void TestFrameCodec::cutsStreams()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, messages);
    QFETCH(int, pending);
    FrameCodec codec;
    QCOMPARE(cut(codec, {stream}), messages);
    QCOMPARE(codec.pendingBytes(), pending);
}

void TestFrameCodec::cutsAtEverySplitPosition()
{
    // Every pair of cut points, so both markers and every multi-byte character
    // (2, 3 and 4 bytes) are split in every place, alone and together.
    const QByteArray stream = QString("xxSOM1|çãEOMSOM12|€😀|aEOMzSOM2| EOM").toUtf8();
    const QStringList expected{QString("1|çã"), QString("12|€😀|a"), QString("2| ")};
    // Both bounds are inclusive and j starts at i, so empty parts are fed too: i = j gives an
    // empty middle, and i = j = 0 puts the whole stream in the last part.
    for (int i = 0; i <= stream.size(); ++i) {
        for (int j = i; j <= stream.size(); ++j) {
            FrameCodec codec;
            const QStringList got = cut(codec, {stream.left(i), stream.mid(i, j - i), stream.mid(j)});
            // QFAIL instead of QCOMPARE, so that a failure names the two cut positions.
            if (got != expected)
                QFAIL(qPrintable(QStringLiteral("cut at %1 and %2: %3").arg(i).arg(j).arg(got.join(" / "))));
            QCOMPARE(codec.pendingBytes(), 0);
        }
    }
}

void TestFrameCodec::survivesByteByByteFeeding()
{
    QByteArray stream;
    QStringList expected;
    for (int i = 0; i < 200; ++i) {
        const QString text = QStringLiteral("89|{\"CUPOM_KEY\":\"ção %1\"}").arg(i);
        // The noise holds no SOM, so it must vanish between frames, while the two-byte characters
        // in the text arrive split across appends.
        stream += "noise" + FrameCodec::encode(text);
        expected << text;
    }
    FrameCodec codec;
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    QCOMPARE(cut(codec, bytes), expected);
}

void TestFrameCodec::capsUnframedBytes_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("extra");
    QTest::addColumn<bool>("overflowed");

    // The cap is inclusive and counts the marker: 3 + (cap - 3) is exactly the cap and passes; one
    // byte more overflows.
    QTest::newRow("open frame at the cap") << QByteArray("SOM") << FrameCodec::kMaxUnframedBytes - 3 << false;
    QTest::newRow("open frame past the cap")
        << QByteArray("SOM") << FrameCodec::kMaxUnframedBytes - 2 << true;
    QTest::newRow("no SOM at all past the cap") << QByteArray("x") << FrameCodec::kMaxUnframedBytes << true;
}

void TestFrameCodec::capsUnframedBytes()
{
    QFETCH(QByteArray, head);
    QFETCH(int, extra);
    QFETCH(bool, overflowed);
    FrameCodec codec;
    // The complete frame in front is cut first, so its 9 bytes must not count; only `head` stays
    // pending.
    QVERIFY(cut(codec, {QByteArray("SOM1|aEOM"), head}).size() == 1);
    // In 1 KiB reads, as a socket delivers them.
    const QByteArray chunk(1024, 'a');
    // The last read is trimmed: with 10 bytes left, 10 are fed and `left` drops to -1014, which
    // ends the loop.
    for (int left = extra; left > 0; left -= chunk.size())
        QVERIFY(cut(codec, {chunk.left(qMin(left, chunk.size()))}).isEmpty());
    QCOMPARE(codec.overflowed(), overflowed);
}

void TestFrameCodec::completeFramesDoNotCountTowardsTheCap()
{
    // 2 MiB of complete frames in one read, then a small partial one.
    const QByteArray frame = FrameCodec::encode(QStringLiteral("89|") + QString(1000, QLatin1Char('c')));
    QByteArray stream;
    // The stream ends at no less than twice the cap, so a codec that counted whole frames against
    // it would overflow.
    while (stream.size() < 2 * FrameCodec::kMaxUnframedBytes)
        stream += frame;
    // Exact, since the stream holds nothing but whole copies of the frame at this point.
    const int frames = stream.size() / frame.size();
    stream += "SOM89|";
    FrameCodec codec;
    QCOMPARE(cut(codec, {stream}).size(), frames);
    QVERIFY(!codec.overflowed());
    QCOMPARE(codec.pendingBytes(), 6);
}

void TestFrameCodec::clearDropsAPartialFrame()
{
    FrameCodec codec;
    QVERIFY(cut(codec, {QByteArray("SOM1|12345")}).isEmpty());
    codec.clear();
    QCOMPARE(codec.pendingBytes(), 0);
    // With the opening SOM gone, "678EOM" is skipped as noise; a surviving partial would have
    // given "1|12345678" first.
    QCOMPARE(cut(codec, {QByteArray("678EOMSOM10|abcEOM")}), QStringList{"10|abc"});
}

void TestFrameCodec::encodes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("plain") << QString("200| ") << QByteArray("SOM200| EOM");
    QTest::newRow("UTF-8") << QString("800|MFE não é suportado nesse ambiente")
                           << QString("SOM800|MFE não é suportado nesse ambienteEOM").toUtf8();
    QTest::newRow("SOM in the text") << QString("5|SOMx") << QByteArray("SOM5|SOMxEOM");
    QTest::newRow("lower-case eom") << QString("5|eom") << QByteArray("SOM5|eomEOM");
    // Sent as it is, this text would be cut at its own EOM: the receiver would get "5|abc" and
    // lose "def". An empty result stands for refusal.
    QTest::newRow("EOM in the text refused") << QString("5|abcEOMdef") << QByteArray();
    QTest::newRow("EOM at the end refused") << QString("5|EOM") << QByteArray();
    // The NUL is added as a QChar because a string literal converted to QString ends at its first
    // NUL.
    QTest::newRow("NUL refused") << QString("5|a") + QChar(0) + QString("b") << QByteArray();
}

void TestFrameCodec::encodes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, frame);
    QCOMPARE(FrameCodec::encode(text), frame);
    // An accepted text always yields at least the six marker bytes, so an empty frame can only
    // mean refusal, and both functions must agree on it.
    QCOMPARE(FrameCodec::isEncodable(text), !frame.isEmpty());
    if (!frame.isEmpty()) {
        FrameCodec codec;
        QCOMPARE(cut(codec, {frame}), QStringList{text});
    }
}

void TestFrameCodec::parsesMessageTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("payload");

    QTest::newRow("id and payload") << QString("1|12345678000195") << int(MessageParse::Ok) << 1
                                    << QString("12345678000195");
    QTest::newRow("empty payload") << QString("9|") << int(MessageParse::Ok) << 9 << QString();
    // Only the first separator splits; later ones belong to the payload.
    QTest::newRow("payload holding |")
        << QString("20|1&a|b&c") << int(MessageParse::Ok) << 20 << QString("1&a|b&c");
    QTest::newRow("no separator") << QString("12345") << int(MessageParse::NoSeparator) << -1 << QString();
    QTest::newRow("id not a number") << QString("abc|x") << int(MessageParse::BadId) << -1 << QString();
    QTest::newRow("empty id") << QString("|x") << int(MessageParse::BadId) << -1 << QString();
    // Ids are decimal only: a conversion that detects the base would accept this as 16.
    QTest::newRow("hexadecimal id") << QString("0x10|x") << int(MessageParse::BadId) << -1 << QString();
}

void TestFrameCodec::parsesMessageTexts()
{
    QFETCH(QString, text);
    QFETCH(int, result);
    QFETCH(int, id);
    QFETCH(QString, payload);
    // Failing rows expect -1 and an empty payload, the values set here, so a failed parse must not
    // leave a half-read result in them.
    int gotId = -1;
    QString gotPayload;
    QCOMPARE(int(parseMessage(text, gotId, gotPayload)), result);
    QCOMPARE(gotId, id);
    QCOMPARE(gotPayload, payload);
    // Composing must give back the exact text, which also shows that no character was lost in the
    // split.
    if (result == int(MessageParse::Ok))
        QCOMPARE(composeMessage(id, payload), text);
}

// Runs without a GUI application, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFrameCodec)
#include "tst_framecodec.moc"
