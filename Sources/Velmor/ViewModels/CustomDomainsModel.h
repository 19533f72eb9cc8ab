#pragma once

#include "Models/CustomDomain.h"
#include "ViewModels/NewCustomDomainSheetModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/StoreListModel.h"

#include <QColor>
#include <QFuture>
#include <QPointer>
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
    Q_PROPERTY(PortalStore *store READ store WRITE setStore NOTIFY storeChanged)
    // The screen's fixed texts (and the empty state's icon) by name: title, emptyIcon, emptyTitle, emptyDescription, footer, add,
    // refresh, deleteMenu, deleteMessage, deleteButton, deleteErrorTitle.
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

    PortalStore *store() const { return m_store; }
    static QVariantMap texts();
    static QVariantMap colors();

    // A fresh model of the new custom-domain sheet for one presentation, owned by QML.
    Q_INVOKABLE NewCustomDomainSheetModel *makeNewDomainSheet() const;
    void setStore(PortalStore *store);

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

signals:
    void storeChanged();

protected:
    std::optional<Deletion> deletion(int row) override;
    PortalStore *deletingStore() const override { return m_store; }
    QList<int> deletionRoles() const override { return {ConfirmingDeleteRole, DeleteErrorRole}; }

private:
    void sync();

    QPointer<PortalStore> m_store;
    QMetaObject::Connection m_listConnection;
};
