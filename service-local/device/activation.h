#pragma once
// The activation-code test both communicators apply to every device answer, in
// the device thread: the answer codes by which the device rejects the activation
// code it was given.

#include <QString>

#include <array>

// The device answer codes that reject the activation code: status, network
// configuration, software update, log extraction and block.
inline constexpr std::array<int, 5> kActivationRejectionCodes{10001, 12001, 14001, 15001, 16001};

// False when the answer, split at "|" with empty parts kept, has at least three
// parts and its part 1 (the answer code) is one of the rejection codes.
bool isActivationAccepted(const QString& answer);
