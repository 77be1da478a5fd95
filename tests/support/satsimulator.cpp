/*
 * Controls a simulated device through small files in a temporary folder, whose path the
 * constructor publishes in an environment variable. The setters replace a file's content, while
 * script() and scriptAnswer() append to a common script, so their lines add up in call order.
 * scriptLines() and journal() read files back and give an empty list when the file cannot be
 * opened. A write that fails marks the running test as failed.
 */
#include "satsimulator.h"

#include <QFile>
#include <QtTest>

namespace testkit {

SatSimulator::SatSimulator()
{
    // The environment belongs to the whole process: a second object would take the variable over,
    // and destroying either one removes it. Keep one alive at a time.
    qputenv("ORVANE_SATSIM_DIR", m_dir.path().toUtf8());
}

SatSimulator::~SatSimulator()
{
    qunsetenv("ORVANE_SATSIM_DIR");
}

void SatSimulator::writeFile(const QString& name, const QByteArray& content, bool append) const
{
    QFile file(m_dir.filePath(name));
    const bool opened = file.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate);
    // qFail() records the failure but does not leave the test function, so the caller carries on.
    if (!opened || file.write(content) != content.size())
        QTest::qFail(qPrintable(QStringLiteral("cannot write ") + file.fileName()), __FILE__, __LINE__);
}

void SatSimulator::setActivationCode(const QByteArray& code)
{
    writeFile(QStringLiteral("activation"), code + '\n');
}

void SatSimulator::setStatus(const QString& answer)
{
    writeFile(QStringLiteral("status"), answer.toUtf8() + '\n');
}

void SatSimulator::setLog(const QByteArray& log)
{
    writeFile(QStringLiteral("log"), log);
}

void SatSimulator::setPending(int count)
{
    writeFile(QStringLiteral("pending"), QByteArray::number(count) + '\n');
}

void SatSimulator::script(const QStringList& lines)
{
    QByteArray text;
    for (const QString& line : lines)
        text += line.toUtf8() + '\n';
    writeFile(QStringLiteral("script"), text, true);
}

void SatSimulator::release(const QString& name)
{
    writeFile(name, QByteArray());
}

QByteArray SatSimulator::escapeScriptBytes(const QByteArray& bytes)
{
    QByteArray escaped;
    for (const char c : bytes) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and break the
        // range checks. A line feed becomes \x0a, the padding supplying the zero, and a backslash
        // becomes \x5c.
        const uchar byte = uchar(c);
        if (byte < 0x20 || byte >= 0x7f || byte == '\\')
            escaped += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            escaped += c;
    }
    return escaped;
}

void SatSimulator::scriptAnswer(const QString& exportName, const QByteArray& answer)
{
    // Escaping keeps a line feed inside the answer from ending the script line early.
    writeFile(QStringLiteral("script"), exportName.toUtf8() + " answer=" + escapeScriptBytes(answer) + '\n',
              true);
}

QStringList SatSimulator::scriptLines() const
{
    QFile file(m_dir.filePath(QStringLiteral("script")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // The line feed at the end of the file leaves an empty last part, which is not a script line.
    lines.removeAll(QString());
    return lines;
}

QVector<SatSimulator::Call> SatSimulator::journal() const
{
    QVector<Call> calls;
    QFile file(m_dir.filePath(QStringLiteral("journal")));
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split('\t');
        Call call;
        call.operation = QString::fromUtf8(fields.value(0));
        call.session = fields.value(1).toInt();
        call.code = QString::fromUtf8(fields.value(2));
        QString configuration = QString::fromUtf8(fields.value(3));
        // Undoes the escapes in one pass, taking each backslash with the character after it. An
        // escaped backslash followed by n therefore gives a backslash and an n, not a line feed. A
        // lone backslash at the end is kept.
        for (int i = 0; i < configuration.size(); ++i) {
            QChar c = configuration.at(i);
            if (c == QLatin1Char('\\') && i + 1 < configuration.size()) {
                const QChar escaped = configuration.at(++i);
                c = escaped == QLatin1Char('n')   ? QChar(QLatin1Char('\n'))
                    : escaped == QLatin1Char('r') ? QChar(QLatin1Char('\r'))
                    : escaped == QLatin1Char('t') ? QChar(QLatin1Char('\t'))
                                                  : escaped;
            }
            call.configuration += c;
        }
        calls << call;
    }
    return calls;
}

QString SatSimulator::noBloquearLibraryPath()
{
    return QStringLiteral(ORVANE_SATSIM_NO_BLOQUEAR);
}

bool SatSimulator::isLibraryLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    // An unreadable map counts as loaded, so a test that expects the library to be gone cannot
    // pass by accident.
    if (!maps.open(QIODevice::ReadOnly))
        return true;
    // The leading slash ties the match to the start of the file name, so a longer name that only
    // ends this way does not count.
    return maps.readAll().contains("/libZorvex.so");
}

} // namespace testkit
