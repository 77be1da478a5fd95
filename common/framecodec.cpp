#include "framecodec.h"

#include <cstring>

namespace {

const char kStart[] = "SOM";
const char kEnd[] = "EOM";
constexpr int kMarkerSize = 3;

// Offset of the first `marker` in bytes [from, size) of `data`, or -1. memchr
// for the first byte, then a compare: far faster than a byte-wise search.
int findMarker(const char* data, int size, int from, const char* marker)
{
    if (size - from < kMarkerSize)
        return -1;
    const char* at = data + from;
    const char* const last = data + size - kMarkerSize; // last place a marker can start
    while (at <= last) {
        const void* hit = std::memchr(at, marker[0], size_t(last - at) + 1);
        if (!hit)
            return -1;
        at = static_cast<const char*>(hit);
        if (at[1] == marker[1] && at[2] == marker[2])
            return int(at - data);
        ++at;
    }
    return -1;
}

} // namespace

QByteArray FrameCodec::encode(const QString& text)
{
    const QByteArray body = text.toUtf8();
    if (std::memchr(body.constData(), '\0', size_t(body.size())) ||
        findMarker(body.constData(), body.size(), 0, kEnd) >= 0)
        return QByteArray();
    QByteArray frame;
    frame.reserve(body.size() + 2 * kMarkerSize);
    frame.append(kStart, kMarkerSize).append(body).append(kEnd, kMarkerSize);
    return frame;
}

bool FrameCodec::isEncodable(const QString& text)
{
    return !text.contains(QChar(0)) && !text.contains(QLatin1String(kEnd));
}

void FrameCodec::append(const QByteArray& bytes)
{
    compact();
    m_buffer.append(bytes);
}

bool FrameCodec::takeMessage(QString& text)
{
    const int size = m_buffer.size();
    // A marker cut by the end of the buffer starts at most two bytes from it, so
    // the next search resumes there and nothing is scanned twice beyond that.
    const int resume = qMax(m_start, size - (kMarkerSize - 1));
    if (m_som < 0) {
        const int som = findMarker(m_buffer.constData(), size, m_scanFrom, kStart);
        if (som < 0) {
            m_scanFrom = resume;
            return false;
        }
        m_som = som;
        m_scanFrom = som + kMarkerSize;
    }
    const int eom = findMarker(m_buffer.constData(), size, m_scanFrom, kEnd);
    if (eom < 0) {
        m_scanFrom = qMax(m_som + kMarkerSize, resume);
        return false;
    }
    const int bodyStart = m_som + kMarkerSize;
    text = QString::fromUtf8(m_buffer.constData() + bodyStart, eom - bodyStart);
    // The decoder takes a leading byte-order mark for a header and drops it; it
    // is part of the text, as the sender encoded it.
    if (eom - bodyStart >= 3 && std::memcmp(m_buffer.constData() + bodyStart, "\xef\xbb\xbf", 3) == 0)
        text.prepend(QChar(0xFEFF));
    m_start = eom + kMarkerSize;
    m_som = -1;
    m_scanFrom = m_start;
    return true;
}

void FrameCodec::clear()
{
    m_buffer.clear();
    m_start = 0;
    m_som = -1;
    m_scanFrom = 0;
}

void FrameCodec::compact()
{
    // Consumed bytes are dropped once they make up half the buffer: each byte is
    // moved a bounded number of times on average.
    if (m_start == 0 || m_start < m_buffer.size() / 2)
        return;
    m_buffer.remove(0, m_start);
    m_scanFrom -= m_start;
    if (m_som >= 0)
        m_som -= m_start;
    m_start = 0;
}
