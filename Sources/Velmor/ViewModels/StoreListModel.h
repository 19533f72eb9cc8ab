#pragma once

#include <QAbstractListModel>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ViewModels/PortalStore.h"

#include <functional>
#include <optional>

// A list model over records that the portal store owns, one row per record in the
// store's order, each deletable after a confirmation, with an alert when that fails.
//
// It keeps only the ids of the rows it shows: a change of the store's list becomes the
// row moves, insertions and removals that lead there, so a view keeps the rows (their
// delegates, their scroll position) of ids that stay; the records themselves are always
// read from the store. A row's own state is kept by id and lives as long as the row.
class StoreListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(PortalStore *store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY isEmptyChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    PortalStore *store() const { return m_store; }
    void setStore(PortalStore *store);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    bool isEmpty() const { return m_ids.isEmpty(); }

    Q_INVOKABLE void requestDelete(int row);
    Q_INVOKABLE void cancelDelete(int row);
    Q_INVOKABLE void closeDeleteError(int row);
    // Closes the confirmation and deletes the row's record; a failure leaves its text
    // in the row's delete error. The work goes on when the screen goes away.
    Q_INVOKABLE QFuture<void> confirmDelete(int row);

    bool isConfirmingDelete(int row) const;
    // The text of the row's error alert, or nothing while none is due.
    std::optional<QString> deleteError(int row) const;

signals:
    void storeChanged();
    void isEmptyChanged();

protected:
    // The store's list this model shows: its ids in order, and the connection that calls
    // sync() whenever the store publishes a new one.
    virtual QList<qint64> storeIds(const PortalStore &store) const = 0;
    virtual QMetaObject::Connection watchList(PortalStore &store) = 0;
    // Brings the rows to the store's list (ids may repeat), then reports every row's data
    // as changed.
    void sync();

    template <class T> static QList<qint64> idsOf(const QList<T> &records)
    {
        QList<qint64> ids;
        ids.reserve(records.size());
        for (const T &r : records)
            ids.append(r.id);
        return ids;
    }
    // The store's record shown at a row, or nothing outside the rows.
    template <class T> std::optional<T> recordAt(int row, const QList<T> &records) const
    {
        const int at = storeIndex(row, idsOf(records));
        return at < 0 ? std::nullopt : std::optional<T>(records[at]);
    }

    // The id shown at a row, or -1 outside the rows.
    qint64 idAt(int row) const;
    // Where the record of a row sits in the store's list of these ids: the same index
    // once a sync has finished, a search while one runs. -1 when none.
    int storeIndex(int row, const QList<qint64> &storeIds) const;

    // The deletion of one row's record: the store's operation on a copy of the record
    // taken now, and the text shown when it fails without a text of the store's.
    struct Deletion {
        std::function<QFuture<bool>()> run;
        QString fallback;
    };
    virtual std::optional<Deletion> deletion(int row) = 0;

    // Roles of the two deletion states, reported when they change.
    virtual QList<int> deletionRoles() const = 0;

    // A flag of the row's own, kept by id like the deletion states.
    bool rowFlag(int row) const;
    void setRowFlag(int row, bool value, const QList<int> &roles);

private:
    struct RowState {
        bool confirmingDelete = false;
        std::optional<QString> deleteError;
        bool flag = false;
    };

    int rowOf(qint64 id) const;
    void changeState(int row, const std::function<void(RowState &)> &change, const QList<int> &roles);

    void syncRows(const QList<qint64> &ids);

    QPointer<PortalStore> m_store;
    QMetaObject::Connection m_listConnection;
    QList<qint64> m_ids;
    QHash<qint64, RowState> m_states;
};
