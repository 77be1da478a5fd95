#include "validator.h"

#include <QStringList>

const QSet<int>& rejectionCodes()
{
    // Built once, thread-safely, at the first use from any thread; only read afterwards.
    static const QSet<int> codes{10001, 12001, 14001, 15001, 16001};
    return codes;
}

bool isActivationAccepted(const QString& answer)
{
    const QStringList parts = answer.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (parts.size() < 3)
        return true;
    // Text that is no number reads as 0, which is no rejection code.
    return !rejectionCodes().contains(parts.at(1).toInt());
}
