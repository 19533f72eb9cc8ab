#pragma once

#include "Models/CustomDomain.h"
#include "ViewModels/NewCustomDomainSheetModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/StoreListModel.h"

#include <QColor>
#include <QFuture>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// The custom-domain list: one row per record of the store's `customDomains`, in its
// order, each with its status, its DNS instructions while expanded, and the deletion.
// A refresh that keeps a domain's id keeps its row expanded.
class CustomDomainsModel : public StoreListModel {
    Q_OBJECT
    QML_ELEMENT
    // The screen's fixed texts (and the empty state's icon) by name: title, emptyIcon,
    // emptyTitle, emptyDescription, footer, add, refresh, deleteMenu, deleteMessage,
    // deleteButton, deleteErrorTitle.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    // The row colours by name: green, orange, red.
    Q_PROPERTY(QVariantMap colors READ colors CONSTANT)

public:
    enum Role {
        DomainIdRole = Qt::UserRole + 1,
        DomainRole,
        CaptionRole,
        StatusIconRole,
        StatusColorRole,
        ExpandedRole,
        InstructionsTitleRole, // empty when the record has no instructions to show
        InstructionValuesRole,
        DeleteTitleRole,
        ConfirmingDeleteRole,
        DeleteErrorRole, // text, empty while no alert is due
    };

    // The DNS record the user creates at the registrar.
    struct Instructions {
        QString title;
        QStringList values;
        bool operator==(const Instructions &) const = default;
    };

    explicit CustomDomainsModel(QObject *parent = nullptr);
    explicit CustomDomainsModel(PortalStore &store, QObject *parent = nullptr);

    static QVariantMap texts();
    static QVariantMap colors();

    // A fresh model of the new custom-domain sheet for one presentation, owned by QML.
    Q_INVOKABLE NewCustomDomainSheetModel *makeNewDomainSheet() const;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    std::optional<CustomDomain> domainAt(int row) const;

    bool isExpanded(int row) const { return rowFlag(row); }
    Q_INVOKABLE void toggleExpanded(int row);
    Q_INVOKABLE QFuture<void> refresh();

    // Texts and looks of a row.
    static QString caption(const CustomDomain &domain);
    static QString statusIconName(const QString &status);
    static QColor statusColor(const QString &status);
    static std::optional<Instructions> instructions(const CustomDomain &domain);
    static QString deleteTitle(const QString &domainName);
    static QString deleteFallbackText(const QString &domainName);

protected:
    std::optional<Deletion> deletion(int row) override;
    QList<qint64> storeIds(const PortalStore &store) const override { return idsOf(store.customDomains()); }
    QMetaObject::Connection watchList(PortalStore &store) override
    {
        return connect(&store, &PortalStore::customDomainsChanged, this, &CustomDomainsModel::sync);
    }
    QList<int> deletionRoles() const override { return {ConfirmingDeleteRole, DeleteErrorRole}; }

};
