#pragma once
// The local link's framing, for both programs: a frame is "SOM", the message
// text in UTF-8 and "EOM", back to back with no length or escaping. Decoding
// works on the raw bytes, so a character split across reads survives, and each
// byte is scanned once however the stream is cut. One codec per connection;
// not shared between threads.

#include <QByteArray>
#include <QString>

class FrameCodec {
public:
    // Bytes a peer may send without completing a frame before the connection is
    // given up; inbound messages are far below this.
    static constexpr int kMaxUnframedBytes = 1024 * 1024;

    // The frame for `text`; empty when the text holds "EOM" or a NUL, which would
    // cut the frame short at the other end (a frame is never empty).
    static QByteArray encode(const QString& text);
    static bool isEncodable(const QString& text);

    // Appends received bytes.
    void append(const QByteArray& bytes);
    // Takes the next complete message text: the bytes between the first "SOM" and
    // the first "EOM" behind it, decoded alone; bytes before that "SOM" go with
    // it. False when no complete frame is held.
    bool takeMessage(QString& text);
    // True when, after every complete frame has been taken, more than
    // kMaxUnframedBytes are still held.
    bool overflowed() const { return pendingBytes() > kMaxUnframedBytes; }
    // Bytes held since the last complete frame.
    int pendingBytes() const { return m_buffer.size() - m_start; }
    // Drops everything held, for a new connection.
    void clear();

private:
    void compact();

    QByteArray m_buffer;
    int m_start = 0;    // first byte not yet consumed by a frame
    int m_som = -1;     // "SOM" of the frame being completed, or -1
    int m_scanFrom = 0; // where the search for the next marker resumes
};
