/*
 * Keeps the folder text and the receiver pointer for the derived watchers.
 */
#include "directorynotifier.h"

DirectoryNotifier::DirectoryNotifier(const QByteArray& folder, NotifierReceiver* receiver, QObject* parent)
    : QObject(parent), m_folderText(folder), m_receiver(receiver)
{
}
