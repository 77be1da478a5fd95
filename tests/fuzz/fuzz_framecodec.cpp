// Fuzz target: the link's frame codec. However the bytes are cut into reads,
// the same messages come out, and every message that can be sent comes back
// unchanged through the encoder.
#include "framecodec.h"

#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

QStringList takeAll(FrameCodec& codec)
{
    QStringList messages;
    QString text;
    while (codec.takeMessage(text))
        messages << text;
    return messages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets the read size of the cut stream.
    const int chunk = 1 + data[0] % 17;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, int(size - 1));

    FrameCodec whole;
    whole.append(bytes);
    const QStringList expected = takeAll(whole);

    FrameCodec cut;
    QStringList got;
    for (int at = 0; at < bytes.size(); at += chunk) {
        cut.append(bytes.mid(at, chunk));
        got += takeAll(cut);
    }
    check(got == expected, "messages depend on how the stream is cut");
    check(cut.pendingBytes() == whole.pendingBytes(), "pending bytes depend on the cut");
    check(whole.pendingBytes() <= bytes.size(), "more pending than received");

    for (const QString& message : expected) {
        check(!message.contains(QLatin1String("EOM")), "a message holds its end marker");
        const QByteArray frame = FrameCodec::encode(message);
        check(frame.isEmpty() == !FrameCodec::isEncodable(message), "encode and isEncodable disagree");
        if (frame.isEmpty())
            continue;
        FrameCodec back;
        back.append(frame);
        QString text;
        check(back.takeMessage(text) && text == message, "an encoded message does not come back");
        check(back.pendingBytes() == 0, "an encoded message leaves bytes behind");
    }
    return 0;
}
