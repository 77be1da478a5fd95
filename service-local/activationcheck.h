#pragma once
// The activation-code test that both communicators apply to every device answer,
// in the device thread. It belongs with the alert conditions' module (the
// validator) and moves there when that module joins the service.

#include <QString>

// False when the answer, split at "|" with empty parts kept, has at least three
// parts and its part 1 (the answer code) is one with which the device rejects the
// activation code: 10001, 12001, 14001, 15001 or 16001 (status query, network
// configuration, software update, log extraction, block).
bool isActivationAccepted(const QString& answer);
