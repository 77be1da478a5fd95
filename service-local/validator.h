#pragma once
// The device's alert conditions and the activation-code test that both
// communicators apply to every device answer (in the device thread).

#include <QSet>
#include <QString>

// The answer codes with which the device rejects the activation code: status
// query, network configuration, software update, log extraction and block.
const QSet<int>& rejectionCodes();

// False when the answer, split at "|" with empty parts kept, has at least three
// parts and its part 1 (the answer code) is one of the rejection codes.
bool isActivationAccepted(const QString& answer);
