#include "testkit.h"

#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace testkit {

int scaledTimeout(int ms)
{
    bool ok = false;
    const double factor = qEnvironmentVariable("ORVANE_TEST_TIMEOUT_FACTOR").toDouble(&ok);
    return ok && factor > 0 ? int(ms * factor) : ms;
}

void resetProcessState()
{
    resetLog();
    resetFilePaths();
    resetSessionNumberGenerator();
}

TempDataFolder::TempDataFolder(bool enterIt)
{
    resetProcessState();
    qputenv("ORVANE_COMMON_APPDATA", m_dir.path().toUtf8());
    if (enterIt) {
        m_previousCwd = QDir::currentPath();
        m_entered = QDir::setCurrent(m_dir.path());
    }
}

TempDataFolder::~TempDataFolder()
{
    resetProcessState();
    qunsetenv("ORVANE_COMMON_APPDATA");
    if (m_entered)
        QDir::setCurrent(m_previousCwd);
}

LogReader::LogReader(const QString& path) : m_path(path)
{
    reload();
}

bool LogReader::parse(const QString& raw, LogLine& line)
{
    static const QRegularExpression pattern(QStringLiteral(
        "\\A(\\[[A-Z]+\\])\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\]\\[Service::([^\\]]*)\\]"
        "(\\[DEBUG\\])?(.*)\\z"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(raw);
    if (!match.hasMatch())
        return false;
    line.level = match.captured(1);
    line.time = match.captured(2);
    line.source = match.captured(3);
    line.debug = !match.captured(4).isEmpty();
    line.message = match.captured(5);
    return true;
}

bool LogReader::reload()
{
    m_lines.clear();
    m_raw.clear();
    m_malformed.clear();
    m_banners = 0;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromUtf8(file.readAll());
    m_raw = text.split(QLatin1Char('\n'));
    if (!m_raw.isEmpty() && m_raw.last().isEmpty())
        m_raw.removeLast();
    for (const QString& raw : qAsConst(m_raw)) {
        LogLine line;
        if (raw == QLatin1String("---------Service inicializado: v.00.01.13---------"))
            ++m_banners;
        else if (raw == QLatin1String("---------Service Truncated---------"))
            continue;
        else if (parse(raw, line))
            m_lines.append(line);
        else
            m_malformed.append(raw);
    }
    return true;
}

QStringList LogReader::messages(const QString& level) const
{
    QStringList out;
    for (const LogLine& line : m_lines)
        if (level.isEmpty() || line.level == level)
            out.append(line.message);
    return out;
}

bool LogReader::contains(const QString& level, const QString& message) const
{
    return messages(level).contains(message);
}

} // namespace testkit
