#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class PortalStore;

// The text a screen shows after a store operation reports failure: what the store
// recorded while that operation ran, else the screen's own fallback; never an older
// failure's text, and not lost when another operation clears the store's lastError
// before the result reaches the screen. Start one right before the operation and keep
// it until the result arrives.
class StoreFailureWatch {
public:
    explicit StoreFailureWatch(PortalStore &store);
    ~StoreFailureWatch();
    StoreFailureWatch(const StoreFailureWatch &) = delete;
    StoreFailureWatch &operator=(const StoreFailureWatch &) = delete;

    QString text(const QString &fallback) const;

private:
    PortalStore &m_store;
    std::optional<QString> m_recorded;
    QMetaObject::Connection m_connection;
};

// A watch shared with the continuation that reads it.
inline std::shared_ptr<StoreFailureWatch> watchStoreFailure(PortalStore &store)
{
    return std::make_shared<StoreFailureWatch>(store);
}
