#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// A list of rows for a view, each a map from role name to value, identified by one key
// role. Replacing the rows with the same keys in the same order updates them in place,
// so a view keeps its delegates (and their focus) across reloads.
class RowListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that lists the rows")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    RowListModel(QByteArray keyRole, QList<QByteArray> roles, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_rows.size()); }
    const QList<QVariantMap> &rows() const { return m_rows; }
    // One row's value of a role, for tests and scripts.
    Q_INVOKABLE QVariant value(int row, const QString &role) const;
    void setRows(QList<QVariantMap> rows);

signals:
    void countChanged();

private:
    QByteArray m_keyRole;
    QList<QByteArray> m_roles;
    QList<QVariantMap> m_rows;
};
