#pragma once

#include "Models/Endpoint.h"
#include "ViewModels/NewEndpointSheetModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/StoreListModel.h"

#include <QFuture>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QVariantMap>

#include <optional>

// The permanent-URL list: one row per record of the store's `endpoints`, in its order,
// with each row's texts, "Copy URL" and the deletion.
class EndpointsModel : public StoreListModel {
    Q_OBJECT
    QML_ELEMENT
    // The screen's fixed texts (and the empty state's icon) by name: title, emptyIcon,
    // emptyTitle, emptyDescription, add, refresh, copyURL, deleteMenu, deleteTitle,
    // deleteMessage, deleteButton, deleteErrorTitle, temporary, temporaryTooltip.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    // The row colours by name: green, orange, red.
    Q_PROPERTY(QVariantMap colors READ colors CONSTANT)

public:
    enum Role {
        EndpointIdRole = Qt::UserRole + 1,
        HostnameRole,
        NotesRole,
        TemporaryRole,
        ConnectedRole,
        ConnectionTooltipRole,
        ConnectionCountTextRole,
        ConfirmingDeleteRole,
        DeleteErrorRole, // text, empty while no alert is due
    };

    explicit EndpointsModel(QObject *parent = nullptr);
    explicit EndpointsModel(PortalStore &store, QObject *parent = nullptr);

    static QVariantMap texts();
    static QVariantMap colors();

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row's record, or nothing outside the rows.
    std::optional<Endpoint> endpointAt(int row) const;

    // "Copy URL": the clipboard holds exactly the row's address and nothing else.
    Q_INVOKABLE void copyURL(int row) const;
    Q_INVOKABLE QFuture<void> refresh();
    // A fresh model of the new permanent-URL sheet for one presentation, owned by QML.
    Q_INVOKABLE NewEndpointSheetModel *makeNewEndpointSheet() const;
    // The hostname of the store's record with this id; empty when there is none.
    Q_INVOKABLE QString hostnameFor(qint64 endpointId) const;

    // Texts of a row.
    static QString urlText(const QString &hostname);
    static QString connectionTooltip(std::optional<bool> connected);
    static QString connectionCountText(std::optional<qint64> count);
    static QString temporaryWord();
    static QString temporaryTooltip();
    static QString deleteFallbackText();

protected:
    std::optional<Deletion> deletion(int row) override;
    QList<qint64> storeIds(const PortalStore &store) const override { return idsOf(store.endpoints()); }
    QMetaObject::Connection watchList(PortalStore &store) override
    {
        return connect(&store, &PortalStore::endpointsChanged, this, &EndpointsModel::sync);
    }
    QList<int> deletionRoles() const override { return {ConfirmingDeleteRole, DeleteErrorRole}; }

};
