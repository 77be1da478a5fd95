/*
 * Checks the generator of session numbers, whose state is an index that moves on by one with each
 * draw and an offset that stays. The first draw takes both from a text file of two lines, or from
 * the clock when there is no file; later draws go on from memory and write the file anew. The file
 * thus holds the index of the next draw, not of the last. A clock seed cannot be fixed in advance,
 * so the tests rebuild the state for each second the draw may have fallen in.
 */
#include "sessionnumbergenerator.h"
#include "testkit.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

namespace {

// Gives a text that no state can equal when the file cannot be opened, so a missing file is not
// taken for an empty one.
QByteArray stateFile()
{
    QFile file(QString::fromLatin1(kSessionStateFileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A failed check returns from this helper only, and the calling test goes on. The file is closed
// when the helper ends, so a draw made afterwards reads the complete content.
void writeStateFile(const QByteArray& content)
{
    QFile file(QString::fromLatin1(kSessionStateFileName));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The state a clock seeding at second `t` gives.
SessionNumberGenerator clockSeed(quint32 t)
{
    SessionNumberGenerator state;
    state.sequenceIndex = sessionPermute(sessionPermute(t) + 0x682f0161u);
    // Starts from t + 1, so index and offset come from different inputs. The sums wrap at 32 bits,
    // as quint32 arithmetic does.
    state.sequenceOffset = sessionPermute(sessionPermute(t + 1) + 0x46790905u);
    state.stateLoaded = true;
    return state;
}

// True when the file holds the state of a clock seeding between `from` and `to`
// followed by `draws` draws, and `value` is the first of them.
bool matchesClockSeed(quint32 from, quint32 to, int draws, int value)
{
    // Both ends count, since the second may turn between the caller's clock reading and the draw.
    // The file must hold the index already moved on by the draws, while the value belongs to the
    // index before the first of them.
    for (quint32 t = from; t <= to; ++t) {
        const SessionNumberGenerator seeded = clockSeed(t);
        const QByteArray expected = QByteArray::number(seeded.sequenceIndex + quint32(draws)) + '\n' +
                                    QByteArray::number(seeded.sequenceOffset);
        if (stateFile() == expected && sessionNumberAt(seeded.sequenceIndex, seeded.sequenceOffset) == value)
            return true;
    }
    return false;
}

quint32 nowSeconds()
{
    return quint32(QDateTime::currentSecsSinceEpoch());
}

} // namespace

class TestSessionNumberGenerator : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestSessionNumberGenerator() : DataFolderTest(EnterFolder) {}

private slots:
    void permutation_data();
    void permutation();
    void drawsFromStateFile_data();
    void drawsFromStateFile();
    void missingFileSeedsFromClock();
    void reseedBeforeFirstDrawNeverReadsFile();
    void fileReadOnlyOncePerProcess();
    void unwritableFileStillDraws();
};

// Below the prime 2000003 the values follow the square modulo the prime: 100 gives 10000 and
// 1000001 gives 500001. 1000002 has the same remainder, so the upper half takes the prime minus
// it, 2000003 - 500001 = 1500002, and the two do not collide. In the last two rows, from the prime
// up, the input comes back unchanged.
void TestSessionNumberGenerator::permutation_data()
{
    QTest::addColumn<quint32>("x");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("zero") << 0u << 0u;
    QTest::newRow("100") << 100u << 10000u;
    QTest::newRow("last of the first half") << 1000001u << 500001u;
    QTest::newRow("first of the second half") << 1000002u << 1500002u;
    QTest::newRow("last below the prime") << 2000002u << 2000002u;
    QTest::newRow("the prime") << 2000003u << 2000003u;
    QTest::newRow("largest") << 4294967295u << 4294967295u;
}

void TestSessionNumberGenerator::permutation()
{
    QFETCH(quint32, x);
    QFETCH(quint32, expected);
    QCOMPARE(sessionPermute(x), expected);
}

void TestSessionNumberGenerator::drawsFromStateFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QVector<int>>("numbers");
    QTest::addColumn<QByteArray>("afterFirst");
    QTest::newRow("unreadable lines read as zero")
        << QByteArray("x1\n-3") << QVector<int>{469173, 469172, 469169, 469180, 469157} << QByteArray("1\n0");
    QTest::newRow("empty file") << QByteArray() << QVector<int>{469173} << QByteArray("1\n0");
    QTest::newRow("index 100 offset 5")
        << QByteArray("100\n5") << QVector<int>{459680} << QByteArray("101\n5");
    QTest::newRow("carriage returns")
        << QByteArray("100\r\n5\r\n") << QVector<int>{459680} << QByteArray("101\n5");
    QTest::newRow("index wraps") << QByteArray("4294967295\n7")
                                 << QVector<int>{sessionNumberAt(4294967295u, 7)} << QByteArray("0\n7");
    // 4294967296 is one more than 32 bits can hold and reads as 0, while 4294967295 in the row
    // above is still valid and is followed by index 0.
    QTest::newRow("value beyond 32 bits reads as zero")
        << QByteArray("4294967296\n0") << QVector<int>{469173} << QByteArray("1\n0");
}

void TestSessionNumberGenerator::drawsFromStateFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QVector<int>, numbers);
    QFETCH(QByteArray, afterFirst);
    writeStateFile(content);
    for (int i = 0; i < numbers.size(); ++i) {
        QCOMPARE(nextSessionNumber(), numbers.at(i));
        if (i == 0)
            QCOMPARE(stateFile(), afterFirst);
    }
}

void TestSessionNumberGenerator::missingFileSeedsFromClock()
{
    const quint32 before = nowSeconds();
    const int value = nextSessionNumber();
    const quint32 after = nowSeconds();
    QVERIFY(value >= 0 && value <= 999999);
    QVERIFY2(matchesClockSeed(before, after, 1, value), stateFile().constData());
}

void TestSessionNumberGenerator::reseedBeforeFirstDrawNeverReadsFile()
{
    writeStateFile("100\n5");
    const quint32 before = nowSeconds();
    // The file would have given 459680. After the reseed the draw ignores it and writes the
    // clock's state over it.
    reseedFromClock();
    const int value = nextSessionNumber();
    const quint32 after = nowSeconds();
    QVERIFY2(matchesClockSeed(before, after, 1, value), stateFile().constData());
}

void TestSessionNumberGenerator::fileReadOnlyOncePerProcess()
{
    writeStateFile("100\n5");
    QCOMPARE(nextSessionNumber(), 459680);
    // Another writer changes the file: the generator goes on from its memory.
    writeStateFile("0\n0");
    QCOMPARE(nextSessionNumber(), sessionNumberAt(101, 5));
    QCOMPARE(stateFile(), QByteArray("102\n5"));
}

void TestSessionNumberGenerator::unwritableFileStillDraws()
{
    // A folder in the file's place can be neither read nor replaced.
    QVERIFY(QDir().mkdir(QString::fromLatin1(kSessionStateFileName)));
    // The seed is unknown here, so the checks lean on the state itself. The copy taken after the
    // first draw already points at the second number, and one index back gives the first.
    const int first = nextSessionNumber();
    const SessionNumberGenerator state = sessionNumberState();
    QVERIFY(state.stateLoaded);
    QCOMPARE(nextSessionNumber(), sessionNumberAt(state.sequenceIndex, state.sequenceOffset));
    QCOMPARE(sessionNumberAt(state.sequenceIndex - 1, state.sequenceOffset), first);
    // The index moves on in memory even though it could not be saved, so numbers do not repeat
    // within the process.
    QCOMPARE(sessionNumberState().sequenceIndex, state.sequenceIndex + 1);
}

QTEST_GUILESS_MAIN(TestSessionNumberGenerator)
#include "tst_sessionnumbergenerator.moc"
