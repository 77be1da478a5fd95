/*
 * Drives a child process purely through files: the constructor makes three folders in a temporary
 * directory, start() passes their paths as arguments, the setters and pointOfSale() write into the
 * control folder, and journal() parses the log kept there. start() succeeds only once a ready file
 * appears in that folder. The setters need no running process, since they only write files.
 */
#include "integradorsimulator.h"

#include "testkit.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace testkit {

IntegradorSimulator::IntegradorSimulator()
{
    for (const QString& folder : {inputFolder(), outputFolder(), controlFolder()})
        QDir().mkpath(folder);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

IntegradorSimulator::~IntegradorSimulator()
{
    stop();
}

QString IntegradorSimulator::programPath()
{
    return QStringLiteral(ORVANE_INTEGRADOR_PATH);
}

bool IntegradorSimulator::start(const QString& processName)
{
    QString program = programPath();
    if (!processName.isEmpty()) {
        const QString link = m_dir.path() + QLatin1Char('/') + processName;
        // QFile::link() does not overwrite, so a link left by an earlier start under this name has
        // to go first.
        QFile::remove(link);
        if (!QFile::link(program, link))
            return false;
        program = link;
    }
    const QString ready = controlFolder() + QStringLiteral("/ready");
    // A ready file from an earlier run would end the wait below before the new process is up.
    QFile::remove(ready);
    m_process.start(program, {inputFolder(), outputFolder(), controlFolder()});
    if (!m_process.waitForStarted(scaledTimeout(10000)))
        return false;
    return QTest::qWaitFor([&] { return QFile::exists(ready); }, scaledTimeout(10000));
}

void IntegradorSimulator::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(scaledTimeout(5000))) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void IntegradorSimulator::setMode(const QString& mode)
{
    writeFile(controlFolder() + QStringLiteral("/mode"), mode.toUtf8());
}

void IntegradorSimulator::setActivationCode(const QByteArray& code)
{
    writeFile(controlFolder() + QStringLiteral("/activation"), code + '\n');
}

void IntegradorSimulator::setLog(const QByteArray& log)
{
    writeFile(controlFolder() + QStringLiteral("/log"), log);
}

// The counter is padded to six digits, so the first order becomes order-000001.pos and the names
// sort in call order.
void IntegradorSimulator::pointOfSale(const QString& order)
{
    // Written aside and renamed, so the program never reads half an order.
    const QString name = QStringLiteral("/order-%1.pos").arg(++m_orders, 6, 10, QLatin1Char('0'));
    writeFile(controlFolder() + QStringLiteral("/order.tmp"), order.toUtf8() + '\n');
    QFile::rename(controlFolder() + QStringLiteral("/order.tmp"), controlFolder() + name);
}

QVector<IntegradorSimulator::Request> IntegradorSimulator::journal() const
{
    QVector<Request> requests;
    const QList<QByteArray> lines = readFile(controlFolder() + QStringLiteral("/requests.log")).split('\n');
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        // value() gives an empty string for a missing field, so a short line still yields a
        // request, with session 0 rather than the default -1.
        const QStringList f = QString::fromUtf8(line).split(QLatin1Char('\t'));
        Request request;
        request.method = f.value(0);
        request.session = f.value(1).toInt();
        // Skipping empty parts turns an empty field into an empty list instead of a list with one
        // empty name.
        request.parameters = f.value(2).split(QLatin1Char(','), Qt::SkipEmptyParts);
        request.cdata = f.value(3).split(QLatin1Char(','), Qt::SkipEmptyParts);
        request.configuration = f.value(4);
        request.fileMode = f.value(5);
        request.code = f.value(6);
        requests.append(request);
    }
    return requests;
}

} // namespace testkit
