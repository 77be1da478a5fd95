// The QML bridge's receipt list: the service's receipt updates and the scene's
// receipt table.
#include "mainwindowhandler.h"

#include "monitorlog.h"
#include "servicefiles.h"

namespace quillmark {

void MainWindowHandler::onCupomStatusUpdate(QString json)
{
    // An update replaces the receipt's entry whole. Once the scene has shown the
    // table, the table follows the updates: a burst of them refreshes it once.
    const CupomStatus entry = cupomStatusFromUpdate(json);
    m_cupomMap.remove(entry.key);
    m_cupomMap.insert(entry.key, entry);
    LOG_INF("Got status %d for %s", entry.state, toCString(entry.key).constData());
    if (m_cupomTableShown && !m_cupomRefreshTimer.isActive())
        m_cupomRefreshTimer.start();
}

void MainWindowHandler::onCupomUIUpdate()
{
    m_cupomTableShown = true;
    m_cupomRefreshTimer.stop();
    LOG_INF("Current cupom count is %d", int(m_cupomMap.size()));
    if (m_cupomMap.isEmpty()) {
        invokeScene(m_cupomManager, "setTableEmpty", Qt::QueuedConnection);
        return;
    }
    const CupomTable table = cupomTable(m_cupomMap);
    invokeScene(m_cupomManager, "setTableContent", Qt::QueuedConnection,
                {QVariant(table.all), QVariant(table.processing), QVariant(table.processed)});
}

} // namespace quillmark
