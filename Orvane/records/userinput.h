#pragma once
// Checks on what the user types before it goes to the service: CNPJ and CPF
// with their check digits, IPv4 addresses, and texts that cannot travel in a
// link message field. Free functions without state, for any thread.

#include <QString>

namespace quillmark {

// The whole text is a CNPJ (14 digits, optionally written "00.000.000/0000-00")
// or a CPF (11 digits, optionally "000.000.000-00") whose two check digits are right.
bool isCnpjOrCpf(const QString& text);
// Every decimal digit of `text`, in order.
QString digitsOnly(const QString& text);
// Exactly four dot-separated decimal groups, each 0 to 255, without leading
// zeros (which other readers take for octal).
bool isIpv4Address(const QString& text);
// The text holds the link's frame end "EOM" or a NUL, so it cannot be sent.
bool breaksLinkFrame(const QString& text);
// The shortest new administrator password accepted.
inline constexpr int kMinimumPasswordLength = 8;
// Every character of `text` has a windows-1252 byte (the password digest is
// taken over those bytes).
bool fitsWindows1252(const QString& text);

} // namespace quillmark
