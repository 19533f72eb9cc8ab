/*
 * Turns a store's list of ids into row changes that views can follow, and runs the confirmed
 * deletion of a row. A new store or a published list leads through sync() to syncRows(), which
 * edits m_ids step by step and then drops the state of ids that are gone. Row state is changed
 * through changeState(), which looks it up by id, so it follows a record when rows move.
 * confirmDelete() reports a failure the same way, once the store's operation has finished.
 */
#include "ViewModels/StoreListModel.h"

#include "Support/Async.h"
#include "ViewModels/StoreFailure.h"

void StoreListModel::setStore(PortalStore *store)
{
    if (store == m_store)
        return;
    disconnect(m_listConnection);
    m_store = store;
    if (store)
        m_listConnection = watchList(*store);
    // Rows are brought up to date before storeChanged, so its listeners already see the new
    // store's list, or no rows for a null store.
    sync();
    emit storeChanged();
}

void StoreListModel::sync()
{
    syncRows(m_store ? storeIds(*m_store) : QList<qint64>());
}

int StoreListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_ids.size());
}

qint64 StoreListModel::idAt(int row) const
{
    return row >= 0 && row < m_ids.size() ? m_ids[row] : -1;
}

int StoreListModel::rowOf(qint64 id) const
{
    return int(m_ids.indexOf(id));
}

int StoreListModel::storeIndex(int row, const QList<qint64> &storeIds) const
{
    if (row < 0 || row >= m_ids.size())
        return -1;
    const qint64 id = m_ids[row];
    // The same index is tried first, which matters for repeated ids: with ids 7, 7, row 1 gives 1,
    // where a plain search would give 0.
    if (row < storeIds.size() && storeIds[row] == id)
        return row;
    return int(storeIds.indexOf(id));
}

void StoreListModel::syncRows(const QList<qint64> &ids)
{
    const bool wasEmpty = isEmpty();

    // Drop the rows whose id the new list holds fewer times than the rows do.
    QHash<qint64, int> wanted;
    // Counting handles repeats. With rows 1, 2, 2, 3 and new ids 3, 2, 4, row 1 and the second 2
    // are removed, leaving 2, 3. The next loop moves 3 to the front and inserts 4, giving 3, 2, 4.
    for (qint64 id : ids)
        ++wanted[id];
    for (qsizetype row = 0; row < m_ids.size();) {
        int &left = wanted[m_ids[row]];
        if (left > 0) {
            --left;
            ++row;
            continue;
        }
        beginRemoveRows(QModelIndex(), int(row), int(row));
        m_ids.removeAt(row);
        endRemoveRows();
    }

    // What is left is a part of the new list: move each id into place or insert it.
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (i < m_ids.size() && m_ids[i] == ids[i])
            continue;
        // Rows before i are already final, so the search starts behind i. A hit thus moves
        // upwards, where Qt's destination row is simply the final index.
        const qsizetype from = m_ids.indexOf(ids[i], i + 1);
        if (from > i) {
            beginMoveRows(QModelIndex(), int(from), int(from), QModelIndex(), int(i));
            m_ids.move(from, i);
            endMoveRows();
        } else {
            beginInsertRows(QModelIndex(), int(i), int(i));
            m_ids.insert(i, ids[i]);
            endInsertRows();
        }
    }

    m_states.removeIf([this](const auto &it) { return !m_ids.contains(it.key()); });
    // Even with the same ids in the same order, the records behind them may have changed, so the
    // whole range is reported. An empty list has no valid index to report.
    if (!m_ids.isEmpty())
        emit dataChanged(index(0), index(int(m_ids.size()) - 1));
    if (wasEmpty != isEmpty())
        emit isEmptyChanged();
}

void StoreListModel::changeState(int row, const std::function<void(RowState &)> &change, const QList<int> &roles)
{
    if (row < 0 || row >= m_ids.size())
        return;
    // The first change to a row creates its default state here; the copy below lets the result be
    // compared afterwards.
    RowState &state = m_states[m_ids[row]];
    const RowState before = state;
    change(state);
    // Views call back while they react to a change; an unchanged state stays quiet.
    if (state.confirmingDelete != before.confirmingDelete || state.deleteError != before.deleteError
        || state.flag != before.flag)
        emit dataChanged(index(row), index(row), roles);
}

bool StoreListModel::isConfirmingDelete(int row) const
{
    // Outside the rows idAt() gives -1, and value() then answers with a default state without
    // storing one.
    return m_states.value(idAt(row)).confirmingDelete;
}

std::optional<QString> StoreListModel::deleteError(int row) const
{
    return m_states.value(idAt(row)).deleteError;
}

bool StoreListModel::rowFlag(int row) const
{
    return m_states.value(idAt(row)).flag;
}

void StoreListModel::setRowFlag(int row, bool value, const QList<int> &roles)
{
    changeState(row, [value](RowState &s) { s.flag = value; }, roles);
}

void StoreListModel::requestDelete(int row)
{
    changeState(row, [](RowState &s) { s.confirmingDelete = true; }, deletionRoles());
}

void StoreListModel::cancelDelete(int row)
{
    changeState(row, [](RowState &s) { s.confirmingDelete = false; }, deletionRoles());
}

void StoreListModel::closeDeleteError(int row)
{
    changeState(row, [](RowState &s) { s.deleteError.reset(); }, deletionRoles());
}

QFuture<void> StoreListModel::confirmDelete(int row)
{
    PortalStore *store = m_store;
    auto job = deletion(row);
    if (!job || !store)
        return QtFuture::makeReadyFuture();
    cancelDelete(row);
    // The watch must exist before run(), or a failure recorded early would be missed. The id is
    // kept instead of the row, since rows can shift before the result arrives.
    const auto failure = watchStoreFailure(*store);
    const qint64 id = idAt(row);
    return Async::then(this, job->run(), [this, failure, id, fallback = job->fallback](bool deleted) {
        if (deleted)
            return;
        // The row may have left the list meanwhile; its state went with it.
        const QString text = failure->text(fallback);
        // rowOf() gives -1 for an id no longer shown, which changeState() ignores.
        changeState(rowOf(id), [&text](RowState &s) { s.deleteError = text; }, deletionRoles());
    });
}
