/*
 * Serves a list of gadget values to QML by reading their properties through the type's
 * meta-object. The constructor derives each role number from a property index, and data() reverses
 * that sum to find the property again. New values replace the old ones as a whole, in a model
 * reset.
 */
#include "ViewModels/RecordListModel.h"

#include <QMetaProperty>

namespace {
constexpr int recordRole = Qt::UserRole;
}

RecordListModel::RecordListModel(const QMetaObject &recordType, QObject *parent)
    : QAbstractListModel(parent), m_type(recordType)
{
    m_roles.insert(recordRole, "record");
    // Starting at the offset leaves out inherited properties. Property index 2 gets recordRole +
    // 3, since recordRole itself stands for the whole value.
    for (int i = m_type.propertyOffset(); i < m_type.propertyCount(); ++i)
        m_roles.insert(recordRole + 1 + i, m_type.property(i).name());
}

void RecordListModel::setValues(QList<QVariant> values)
{
    // Compared before the move below overwrites the old list; the signal waits until the reset has
    // ended, so listeners read the new count.
    const bool countChanges = values.size() != m_values.size();
    beginResetModel();
    m_values = std::move(values);
    endResetModel();
    if (countChanges)
        emit countChanged();
}

QVariant RecordListModel::get(int row) const
{
    return (row >= 0 && row < m_values.size()) ? m_values.at(row) : QVariant();
}

int RecordListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_values.size());
}

QVariant RecordListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_values.size())
        return {};
    const QVariant &value = m_values.at(index.row());
    if (role == recordRole)
        return value;
    const int property = role - recordRole - 1;
    if (property < m_type.propertyOffset() || property >= m_type.propertyCount())
        return {};
    // Reads straight from the stored bytes without a type check, so the values must be of the type
    // that m_type describes.
    return m_type.property(property).readOnGadget(value.constData());
}

QHash<int, QByteArray> RecordListModel::roleNames() const
{
    return m_roles;
}
