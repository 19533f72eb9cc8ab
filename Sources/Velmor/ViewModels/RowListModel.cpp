/*
 * Stores rows as maps and looks up their values by role name. Each replacement compares the key
 * values row by row: the same keys in the same order lead to an in-place update, anything else to
 * a full reset.
 */
#include "ViewModels/RowListModel.h"

RowListModel::RowListModel(QByteArray keyRole, QList<QByteArray> roles, QObject *parent)
    : QAbstractListModel(parent), m_keyRole(std::move(keyRole)), m_roles(std::move(roles))
{
}

int RowListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : count(); }

QVariant RowListModel::data(const QModelIndex &index, int role) const
{
    // Qt::UserRole + 1 maps to 0, matching roleNames(). Built-in roles such as Qt::DisplayRole
    // come out negative and yield an empty value.
    const int at = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() >= m_rows.size() || at < 0 || at >= m_roles.size())
        return {};
    return m_rows[index.row()].value(QString::fromLatin1(m_roles[at]));
}

QHash<int, QByteArray> RowListModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, m_roles[i]);
    return names;
}

QVariant RowListModel::value(int row, const QString &role) const
{
    return row >= 0 && row < m_rows.size() ? m_rows[row].value(role) : QVariant();
}

void RowListModel::setRows(QList<QVariantMap> rows)
{
    const QString key = QString::fromLatin1(m_keyRole);
    bool sameKeys = rows.size() == m_rows.size();
    // Differing sizes skip the loop altogether, which keeps m_rows[i] within range.
    for (qsizetype i = 0; sameKeys && i < rows.size(); ++i)
        sameKeys = rows[i].value(key) == m_rows[i].value(key);
    if (sameKeys) {
        // Two empty lists also leave here, so the last row's index below is never -1.
        if (rows == m_rows)
            return;
        m_rows = std::move(rows);
        // Without a role list this tells views that any role of any row may have changed.
        emit dataChanged(index(0), index(count() - 1));
        return;
    }
    const int before = count();
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    if (count() != before)
        emit countChanged();
}
