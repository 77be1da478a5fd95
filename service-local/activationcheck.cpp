#include "activationcheck.h"

#include <QSet>
#include <QStringList>

namespace {

const QSet<int>& activationRejectionCodes()
{
    // Built once, thread-safely, at the first use; only read afterwards.
    static const QSet<int> codes{10001, 12001, 14001, 15001, 16001};
    return codes;
}

} // namespace

bool isActivationAccepted(const QString& answer)
{
    const QStringList parts = answer.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (parts.size() < 3)
        return true;
    // Text that is no number reads as 0, which is no rejection code.
    return !activationRejectionCodes().contains(parts.at(1).toInt());
}
