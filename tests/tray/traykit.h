#pragma once
// Test kit of the tray program's tests: its log file read back, and a folder
// that holds the data folder and is the working directory (where the log goes).

#include "monitorlog.h"
#include "testkit.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QtTest>

#include <memory>

namespace traykit {

inline const QString kBanner = QStringLiteral("---------Monitor inicializado: v.00.01.13---------");
inline const QString kTruncationMark = QStringLiteral("---------Monitor Truncated---------");

// One line of monitor_log.txt: "<level>[yyyy-MM-dd hh:mm:ss]<message>".
struct LogLine {
    QString level;
    QString time;
    QString message;
};

inline bool parseLogLine(const QString& raw, LogLine& line)
{
    static const QRegularExpression form(
        QStringLiteral("\\A(\\[[A-Z]+\\])?\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\](.*)\\z"));
    const QRegularExpressionMatch match = form.match(raw);
    if (!match.hasMatch())
        return false;
    line = LogLine{match.captured(1), match.captured(2), match.captured(3)};
    return true;
}

// The lines of the log in the working directory, without their line feeds.
inline QStringList logRawLines()
{
    QString text = QString::fromUtf8(testkit::readFile(QStringLiteral("monitor_log.txt")));
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// The messages of the log lines at `level` ("" for any).
inline QStringList logMessages(const QString& level = QString())
{
    QStringList messages;
    for (const QString& raw : logRawLines()) {
        LogLine line;
        if (parseLogLine(raw, line) && (level.isEmpty() || line.level == level))
            messages << line.message;
    }
    return messages;
}

// A fresh common application-data folder with its "Quillmark" data folder, entered
// as the working directory; the tray log starts again in it.
class TrayFolder {
public:
    TrayFolder() : m_data(std::make_unique<testkit::TempDataFolder>(true))
    {
        QDir().mkpath(m_data->dataFolder());
        quillmark::resetLog();
    }
    ~TrayFolder() { quillmark::resetLog(); }

    QString dataFolder() const { return m_data->dataFolder(); }
    QString appData() const { return m_data->appData(); }
    QString portFile() const { return dataFolder() + QStringLiteral("settingsSocket.ini"); }
    // Replaced whole, as the service does, so a client reading it meanwhile never
    // sees half of it.
    void writePortFile(const QByteArray& content) const
    {
        QSaveFile file(portFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
        QVERIFY(file.commit());
    }
    void writePort(int port) const { writePortFile(QByteArray::number(port)); }

private:
    std::unique_ptr<testkit::TempDataFolder> m_data;
};

} // namespace traykit
