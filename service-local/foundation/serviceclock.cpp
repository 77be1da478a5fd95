#include "serviceclock.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

// Guards the fixed time only; held for a copy, with no other lock taken.
QMutex clockMutex;
QDateTime fixedTime;

} // namespace

QDateTime nowLocal()
{
    QMutexLocker lock(&clockMutex);
    return fixedTime.isValid() ? fixedTime : QDateTime::currentDateTime();
}

void setTestClock(const QDateTime& time)
{
    QMutexLocker lock(&clockMutex);
    fixedTime = time;
}

void advanceTestClock(qint64 ms)
{
    QMutexLocker lock(&clockMutex);
    if (!fixedTime.isValid())
        fixedTime = QDateTime::currentDateTime();
    fixedTime = fixedTime.addMSecs(ms);
}
