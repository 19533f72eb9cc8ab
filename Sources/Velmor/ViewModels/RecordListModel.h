#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QMetaObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

// A list of one Q_GADGET record type for QML list views: one role per property of the
// record (named as the property) and "record", the whole value. Replaced wholesale when
// its owner's list changes.
class RecordListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("lists come from the store")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit RecordListModel(const QMetaObject &recordType, QObject *parent = nullptr);

    template <class T> void setRecords(const QList<T> &records)
    {
        QList<QVariant> values;
        values.reserve(records.size());
        for (const T &record : records)
            values.append(QVariant::fromValue(record));
        setValues(std::move(values));
    }

    int count() const { return int(m_values.size()); }
    // The record at row, or undefined outside the list.
    Q_INVOKABLE QVariant get(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    void setValues(QList<QVariant> values);

    const QMetaObject &m_type;
    QList<QVariant> m_values;
    QHash<int, QByteArray> m_roles;
};
