/*
 * Draws session numbers by scrambling a counter and an offset held in one shared state. The first
 * draw fills that state from the file, or from the clock when the file cannot be opened; each draw
 * scrambles the current index, moves it on, saves the new position and reduces the result to six
 * digits. Two draws can give the same number, since the modulus maps many scrambled values to one.
 */
#include "sessionnumbergenerator.h"

#include "util.h"

#include <QDateTime>
#include <QFile>

namespace {

constexpr quint32 kPrime = 2000003;
constexpr quint32 kHalfPrime = kPrime / 2;
constexpr quint32 kIndexSeedAddend = 0x682f0161;
constexpr quint32 kOffsetSeedAddend = 0x46790905;
constexpr quint32 kOutputMask = 0x5bf03635;
constexpr int kSessionModulus = 1000000;

SessionNumberGenerator generator;

// An unsigned 32-bit decimal number; anything else reads as 0.
quint32 parseStateLine(QByteArray line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        return 0;
    quint64 value = 0;
    for (const char c : qAsConst(line)) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + quint64(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the line is:
        // "4294967295" is kept, "4294967296" gives 0.
        if (value > 0xffffffffULL)
            return 0;
    }
    return quint32(value);
}

void seed(quint32 base, quint32 offsetSeed)
{
    generator.sequenceIndex = sessionPermute(sessionPermute(base) + kIndexSeedAddend);
    generator.sequenceOffset = sessionPermute(sessionPermute(offsetSeed) + kOffsetSeedAddend);
}

void seedFromClock()
{
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    seed(now, now + 1);
    // Keeps the next draw from loading the file over this seeding.
    generator.stateLoaded = true;
}

void loadState()
{
    QFile file(QString::fromLatin1(kSessionStateFileName));
    if (!file.open(QIODevice::ReadOnly)) {
        seedFromClock();
        return;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    // A missing line comes back from value() as an empty array and reads as 0.
    generator.sequenceIndex = parseStateLine(lines.value(0));
    generator.sequenceOffset = parseStateLine(lines.value(1));
    generator.stateLoaded = true;
}

quint32 step()
{
    const quint32 value =
        sessionPermute((sessionPermute(generator.sequenceIndex) + generator.sequenceOffset) ^ kOutputMask);
    ++generator.sequenceIndex;
    return value;
}

} // namespace

// One-to-one because the prime leaves 3 when divided by 4: x and kPrime - x share a square, and
// negating the residue for the upper half tells them apart. 1500 squared is 2250000, giving
// 249997; 1998503 has the same residue and gives 1750006.
quint32 sessionPermute(quint32 x)
{
    if (x >= kPrime)
        return x;
    const quint32 residue = quint32((quint64(x) * quint64(x)) % kPrime);
    return x <= kHalfPrime ? residue : kPrime - residue;
}

int sessionNumberAt(quint32 index, quint32 offset)
{
    // Must stay the same formula as in step(), or it no longer foretells the draws.
    return int(sessionPermute((sessionPermute(index) + offset) ^ kOutputMask) % kSessionModulus);
}

int nextSessionNumber()
{
    if (!generator.stateLoaded)
        loadState();
    // Advances before the write, so the file holds the next index and a restart does not repeat
    // this draw.
    const quint32 value = step();
    // The draw counts even when the file cannot be written; the next one tries again.
    writeFileAtomic(QString::fromLatin1(kSessionStateFileName),
                    QByteArray::number(generator.sequenceIndex) + '\n' +
                        QByteArray::number(generator.sequenceOffset));
    return int(value % kSessionModulus);
}

void reseedFromClock()
{
    seedFromClock();
}

SessionNumberGenerator sessionNumberState()
{
    return generator;
}

void resetSessionNumberGenerator()
{
    generator = SessionNumberGenerator();
}
