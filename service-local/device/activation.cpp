#include "activation.h"

#include <QStringList>

#include <algorithm>

bool isActivationAccepted(const QString& answer)
{
    const QStringList parts = answer.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (parts.size() < 3)
        return true;
    // Text that is no number reads as 0, which is no rejection code.
    const int code = parts.at(1).toInt();
    return std::find(kActivationRejectionCodes.begin(), kActivationRejectionCodes.end(), code) ==
           kActivationRejectionCodes.end();
}
