/*
 * Supplies the base constructor and an answer slot that ignores its arguments.
 */
#include "communicator.h"

Communicator::Communicator(QObject* parent) : QObject(parent) {}

void Communicator::crossSignalResponseAcquired(QString xmlvalue, int direction, QString filepath)
{
    Q_UNUSED(xmlvalue)
    Q_UNUSED(direction)
    Q_UNUSED(filepath)
}
