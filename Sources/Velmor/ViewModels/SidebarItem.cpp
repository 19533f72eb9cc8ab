/*
 * Maps the sidebar's entries to a title, an icon name and a QML file, and serves them as rows of a
 * flat list model. allCases fixes the order and number of rows, and data() goes through it from a
 * row to an entry before asking the same lookups. A new entry therefore needs a place in allCases
 * as well as a case in each switch.
 */
#include "ViewModels/SidebarItem.h"

#include <iterator>

QString SidebarItem::rawValue(Item item)
{
    switch (item) {
    case tunnels:
        return QStringLiteral("Tunnels");
    case endpoints:
        return QStringLiteral("Permanent URLs");
    case domains:
        return QStringLiteral("Custom Domains");
    case settings:
        return QStringLiteral("Settings");
    }
    // Reached just by a value outside the enum, such as a bad cast from an integer.
    return {};
}

QString SidebarItem::iconName(Item item)
{
    switch (item) {
    case tunnels:
        return QStringLiteral("network-transmit-receive-symbolic");
    case endpoints:
        return QStringLiteral("web-browser-symbolic");
    case domains:
        return QStringLiteral("network-workgroup-symbolic");
    case settings:
        return QStringLiteral("emblem-system-symbolic");
    }
    return {};
}

QString SidebarItem::screenFile(Item item)
{
    switch (item) {
    case tunnels:
        return QStringLiteral("TunnelsView.qml");
    case endpoints:
        return QStringLiteral("EndpointsView.qml");
    case domains:
        return QStringLiteral("CustomDomainsView.qml");
    case settings:
        return QStringLiteral("SettingsView.qml");
    }
    return {};
}

std::optional<SidebarItem::Item> SidebarItem::fromRawValue(const QString &text)
{
    // Searching through rawValue keeps each title spelled in one place: "Settings" gives settings,
    // "settings" gives nullopt.
    for (Item item : allCases)
        if (rawValue(item) == text)
            return item;
    return std::nullopt;
}

SidebarModel::SidebarModel(QObject *parent) : QAbstractListModel(parent) {}

int SidebarModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(std::size(SidebarItem::allCases));
}

QVariant SidebarModel::data(const QModelIndex &index, int role) const
{
    // The row is checked before it indexes the fixed array, which has no bounds check of its own.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const SidebarItem::Item item = SidebarItem::allCases[index.row()];
    switch (role) {
    case ItemRole:
        return int(item);
    case Qt::DisplayRole:
    case TitleRole:
        return SidebarItem::rawValue(item);
    case IconNameRole:
        return SidebarItem::iconName(item);
    }
    return {};
}

QHash<int, QByteArray> SidebarModel::roleNames() const
{
    return {{ItemRole, "item"}, {TitleRole, "title"}, {IconNameRole, "iconName"}};
}
