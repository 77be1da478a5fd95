/*
 * Checks typed text and answers yes or no without changing it; digitsOnly is the helper that
 * strips punctuation. isCnpjOrCpf first matches the written form and only then computes check
 * digits, because the digit functions index fixed positions and need the full count. The compiled
 * patterns and weight tables are function statics, built on first use.
 */
#include "userinput.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>

namespace quillmark {

namespace {

// The check digit over `digits` with `weights` (modulus 11).
int checkDigit(const QString& digits, const QVector<int>& weights)
{
    // Needs at least as many digits as weights. A sum of 162 leaves 8 and gives 3; a rest of 0 or
    // 1 would give 11 or 10, which is no single digit, so it becomes 0.
    int sum = 0;
    for (int i = 0; i < weights.size(); ++i)
        sum += digits.at(i).digitValue() * weights.at(i);
    const int rest = sum % 11;
    return rest < 2 ? 0 : 11 - rest;
}

bool cnpjDigitsRight(const QString& digits)
{
    static const QVector<int> first{5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    // One weight more than the first table, since the second check digit also covers the first
    // one.
    static const QVector<int> second{6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    return checkDigit(digits, first) == digits.at(12).digitValue() &&
           checkDigit(digits, second) == digits.at(13).digitValue();
}

bool cpfDigitsRight(const QString& digits)
{
    static const QVector<int> first{10, 9, 8, 7, 6, 5, 4, 3, 2};
    static const QVector<int> second{11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
    return checkDigit(digits, first) == digits.at(9).digitValue() &&
           checkDigit(digits, second) == digits.at(10).digitValue();
}

} // namespace

bool isCnpjOrCpf(const QString& text)
{
    // Each separator is optional by itself, so partly punctuated numbers match too. \z, unlike $,
    // does not let a trailing line feed through.
    static const QRegularExpression cnpj(
        QStringLiteral("\\A[0-9]{2}\\.?[0-9]{3}\\.?[0-9]{3}/?[0-9]{4}-?[0-9]{2}\\z"));
    static const QRegularExpression cpf(QStringLiteral("\\A[0-9]{3}\\.?[0-9]{3}\\.?[0-9]{3}-?[0-9]{2}\\z"));
    if (cnpj.match(text).hasMatch())
        return cnpjDigitsRight(digitsOnly(text));
    if (cpf.match(text).hasMatch())
        return cpfDigitsRight(digitsOnly(text));
    return false;
}

QString digitsOnly(const QString& text)
{
    QString digits;
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    }
    return digits;
}

bool isIpv4Address(const QString& text)
{
    static const QRegularExpression group(QStringLiteral("\\A(?:0|[1-9][0-9]{0,2})\\z"));
    const QStringList groups = text.split(QLatin1Char('.'));
    if (groups.size() != 4)
        return false;
    // split keeps empty parts, so "1..2.3" has four groups and fails on the empty one. The pattern
    // allows three digits at most, which keeps toInt from overflowing.
    for (const QString& part : groups) {
        if (!group.match(part).hasMatch() || part.toInt() > 255)
            return false;
    }
    return true;
}

bool breaksLinkFrame(const QString& text)
{
    return text.contains(QLatin1String("EOM")) || text.contains(QChar(0));
}

bool fitsWindows1252(const QString& text)
{
    // If Qt has no such codec, every text is refused.
    const QTextCodec* codec = QTextCodec::codecForName("windows-1252");
    return codec && codec->canEncode(text);
}

} // namespace quillmark
