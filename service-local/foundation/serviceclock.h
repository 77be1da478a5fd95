#pragma once
// The service's clock: the local date and time that every time rule of the
// monitor reads (alert thresholds, LED staleness, stored since-times). Tests fix
// or advance it instead of sleeping; any thread may read it.

#include <QDateTime>

// The current local date and time, or the time a test has fixed.
QDateTime nowLocal();

// Fixes the clock at `time` until the next call; an invalid time gives the
// system clock back. Tests only.
void setTestClock(const QDateTime& time);

// Moves a fixed clock on by `ms` milliseconds (fixing it at the system time
// first when it was not fixed). Tests only.
void advanceTestClock(qint64 ms);
