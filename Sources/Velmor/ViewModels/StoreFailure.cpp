#include "ViewModels/StoreFailure.h"

#include "ViewModels/PortalStore.h"

StoreFailureWatch::StoreFailureWatch(PortalStore &store) : m_store(store)
{
    // The store sets lastError and emits before it hands back the failed result, so the
    // latest text seen by then is the operation's own. Clearing (another operation
    // starting meanwhile) does not take it away.
    m_connection = QObject::connect(&store, &PortalStore::lastErrorChanged, &store, [this] {
        if (m_store.lastError())
            m_recorded = m_store.lastError();
    });
}

StoreFailureWatch::~StoreFailureWatch()
{
    QObject::disconnect(m_connection);
}

QString StoreFailureWatch::text(const QString &fallback) const
{
    return m_recorded && !m_recorded->isEmpty() ? *m_recorded : fallback;
}
