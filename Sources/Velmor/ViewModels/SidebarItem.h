#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The four fixed places of the main window's sidebar, in sidebar order.
class SidebarItem {
    Q_GADGET

public:
    enum Item { tunnels, endpoints, domains, settings };
    Q_ENUM(Item)

    static constexpr Item allCases[] = {tunnels, endpoints, domains, settings};

    // The row title, which is also the item's identity.
    static QString rawValue(Item item);
    // The icon of the row, a name from the desktop's icon theme.
    static QString iconName(Item item);
    // The QML file of the item's detail screen.
    static QString screenFile(Item item);
    // Exactly one of the four titles, letter case included; nothing otherwise.
    static std::optional<Item> fromRawValue(const QString &text);
};

// The sidebar rows for a list view: roles "item", "title" and "iconName".
class SidebarModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT

public:
    enum Role { ItemRole = Qt::UserRole + 1, TitleRole, IconNameRole };

    explicit SidebarModel(QObject *parent = nullptr);
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};
